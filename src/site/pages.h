// The public pages besides documents: the home page and the list of visible
// sections, the not-found page, robots.txt and sitemap.xml, and the search
// page with its JSON API. Handlers answer every method alike; none reads a
// request body. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/http.h"
#include "render/tpl/value.h"

namespace tq::site {

// "/": a redirect (302) into the configured default section when that folder
// exists, else "home.html" with the visible sections.
void HandleHome(const Request& req, Response& res);

// The sections a visitor sees, in display order: maps with "slug", "alias",
// "icon", "icon_color", "sort_order", "doc_count", "last_indexed_at" (and
// "visible", "index_status" for sections with a `directories` row). Merges
// the folders on disk, the display settings and the `directories` table.
// Empty without a published configuration.
std::vector<tpl::ValueMap> listVisibleDirectories();

// Whether a value of the `visible` column means shown: an integer 1, a
// float whose integer part is 1, or the text "1", "true" or "yes" (trimmed,
// any case).
bool directoryRowVisible(const DBValue& v);

// "404.html" with status 404 in the visitor's language.
void NotFoundHandler(const Request& req, Response& res);

// "/robots.txt" and "/sitemap.xml" (HEAD: headers only).
void RobotsTxtHandler(const Request& req, Response& res);
void SitemapXMLHandler(const Request& req, Response& res);

// The search parameters of a request: `q` trimmed, `page` a decimal
// integer, 1 when absent, not a number, below 1 or out of range.
struct SearchQuery {
  std::string text;
  int64_t page = 1;
};
SearchQuery ParseSearchQuery(const Request& req);

// "/search" ("search.html") and "/api/search" (the JSON envelope). A query
// beyond the bounds of engine::CheckSearchQuery is answered 400: the page
// with the reason in the visitor's language, the API with the error text.
void HandleSearchPage(const Request& req, Response& res);
void HandleSearchAPI(const Request& req, Response& res);

}  // namespace tq::site
