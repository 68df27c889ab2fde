// The console's editors of the public site's own pages: "/admin/site-pages"
// (site-page texts per language, the footer navigation, custom pages and the
// privacy-compliance settings) and "/admin/announcements" (list, write,
// publish and delete announcements). A GET shows the editor; a POST performs
// one form action and redirects back with a confirmation flag (303), or shows
// the editor again with the error. The stores belong to the public site;
// these pages hold no state. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "render/page_data.h"

namespace tq::admin {

// Form bodies of these editors beyond this are refused as a failed request.
inline constexpr size_t kMaxEditorFormBody = 1024 * 1024;

// The page and content language an editor request selects: `page` (query,
// else on a POST the form) when it names a site page (a custom stem in lower
// case), else "about"; `content_lang` (query, then form) in normal form when
// it is an installed language pack, else the console language.
struct SitePageSelection {
  std::string Stem;
  std::string Lang;
};
SitePageSelection parseAdminSitePageQuery(const Request& req);

// The footer entries of the navigation form, one per editable stem: the
// fields "nav_enabled_<stem>" ("1" is on), "nav_label_<stem>", "nav_url_<stem>"
// and "nav_sort_<stem>" (an integer; else (position + 1) * 10).
std::vector<render::SitePageNavItem> parseAdminSitePagesNavForm(const Request& req);

// The public address of the page, "?lang=<lang>" appended when given.
std::string adminSitePagePreviewURL(std::string_view stem, std::string_view lang);

// The content languages offered: the installed packs, then "zh-cn" and "en"
// when missing; maps with "code" and "label".
std::vector<render::TextMap> adminSitePageLangOptions();

// "/admin/site-pages", any method ("admin_site_pages.html").
void renderAdminSitePages(const Request& req, Response& res);
// "/admin/announcements", GET and POST ("admin_announcements.html").
void renderAdminAnnouncements(const Request& req, Response& res);

}  // namespace tq::admin
