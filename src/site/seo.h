// Search-engine metadata of document pages and the crawler files: canonical
// paths and absolute URLs, keywords, the HTML language tag, dates,
// breadcrumbs and the JSON-LD blocks (TechArticle, BreadcrumbList, WebPage),
// and the two base-URL rules of the document pages and of robots.txt and
// sitemap.xml. Forwarded headers count only with app.trust_forwarded_host.
// Pure apart from reading the published configuration and, for the
// breadcrumbs, the folders' index files; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "render/page_data.h"

namespace tq::site {

// Fills the metadata of a document page: title, description, SiteURL,
// CurrentPath (the canonical path, not escaped), FullURL and CanonicalURL
// (the base URL and the escaped canonical path, SitePathHref), OGType,
// LangTag, Keywords, the published and updated dates, Breadcrumbs and
// JSONLDScripts. Times are Unix seconds; one below 1 is missing. A null
// record is ignored.
void applyDocumentPageSEO(render::TemplateData* d, const Request& req, std::string_view slug,
                          std::string_view rel_path, std::string_view title, int64_t published,
                          std::string_view description, int64_t updated);

// The base URL of a document page: scheme ("https" on TLS, else a trusted
// X-Forwarded-Proto, else "http"), "://", the host (the first item of a
// trusted X-Forwarded-Host, else the Host header, each only when it is a
// plain host), trailing "/" removed. Without a usable host: the configured
// site address, else "http://localhost".
std::string resolveRequestBaseURL(const Request& req);

// The base URL of robots.txt and sitemap.xml: a trusted X-Forwarded-Proto
// (first item) wins over the connection; the whole trusted X-Forwarded-Host,
// else the Host header, each only when it is a plain host. Without a usable
// host: the configured site address, else "http://localhost".
std::string publicSiteBaseURL(const Request& req);

// "zh-CN" for empty, "cn", "zh", "zh-cn", "zh_cn", "zh-hans"; "en" for "en",
// "en-gb", "en-us", "en_us" (trimmed, any case); else the code unchanged.
std::string langToHTMLTag(std::string_view code);

// The canonical document path: "/" + slug + "/" + relative path, cleaned.
std::string CanonicalDocPath(std::string_view slug, std::string_view rel_path);

// Title, slug, the folders of the relative path, site name, product name,
// "documentation", "docs": trimmed, empty ones and repeats dropped, joined by ",".
std::string buildDocKeywords(std::string_view title, std::string_view slug,
                             std::string_view rel_path, std::string_view site_name,
                             std::string_view product_name);

// Home, the section, each folder of the relative path and the document
// itself (when the title is not empty); maps with "name", "url", "current"
// ("1" for the document) and "position" ("1", "2", ...). The URLs are the
// base URL and an escaped path (SitePathHref): the section and each folder
// link to the document that stands for them, else to their listing
// (FolderHref, read from the published document root).
std::vector<render::TextMap> buildDocBreadcrumbs(std::string_view base_url, std::string_view slug,
                                                 std::string_view rel_path, std::string_view title,
                                                 std::string_view lang);

struct JSONLDInput {
  std::string title, description, full_url, base_url, author, site_name;
  std::string published_iso, updated_iso, lang_tag;
  std::vector<render::TextMap> breadcrumbs;
};

// Up to three compact JSON texts with keys in byte order and "<", ">", "&"
// escaped, fit to stand inside a script element.
std::vector<std::string> buildDocJSONLDScripts(const JSONLDInput& in);

// Replaces in one pass & < > " ' by &amp; &lt; &gt; &quot; &apos;.
std::string xmlEscapeSEO(std::string_view s);

// The local date "2024-03-05" and the UTC time "2024-03-05T10:00:00Z".
std::string LocalDate(int64_t unix_seconds);
std::string UTCISOTime(int64_t unix_seconds);

}  // namespace tq::site
