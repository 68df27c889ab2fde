// robots.txt and sitemap.xml: fixed formats with absolute URLs from the request.
#include "core/strutil.h"
#include "render/page_data.h"
#include "site/folder_listing.h"
#include "site/pages.h"
#include "site/seo.h"
#include "site/services.h"
#include "site/site_pages.h"

namespace tq::site {

namespace {

// Both crawler files answer 200; a HEAD request gets only the Content-Type header and no body,
// although the caller has already built one.
void WriteCrawlerFile(const Request& req, Response& res, std::string body, const char* type) {
  res.status = 200;
  if (req.method == "HEAD") {
    SetHeader(res, "Content-Type", type);
    return;
  }
  SetBody(res, std::move(body), type);
}

// True only when the page hooks carry a community visibility callback and it returns true; without
// that callback "/community" stays out of the sitemap.
bool CommunityVisible() {
  std::shared_ptr<const render::PageHooks> hooks = render::GetPageHooks();
  return hooks->community_page_visible && hooks->community_page_visible();
}

}  // namespace

void RobotsTxtHandler(const Request& req, Response& res) {
  // The Sitemap line must be an absolute URL, so it is built from the public base URL of this
  // request: a base B gives "Sitemap: B/sitemap.xml".
  std::string body =
      "# Tolvanic\n"
      "User-agent: *\n"
      "Allow: /\n"
      "Disallow: /admin\n"
      "Disallow: /api/\n"
      "Disallow: /install\n"
      "Disallow: /data/\n"
      "Disallow: /cache/\n"
      "\n"
      "Sitemap: " +
      publicSiteBaseURL(req) + "/sitemap.xml\n";
  WriteCrawlerFile(req, res, std::move(body), "text/plain; charset=utf-8");
}

void SitemapXMLHandler(const Request& req, Response& res) {
  const std::string base = publicSiteBaseURL(req);
  // Entries keep a fixed order: the three fixed routes, each editable page stem that has a route,
  // the community page when visible, then each visible directory.
  std::vector<std::string> paths = {"/", "/search", "/announcements"};
  for (const std::string& stem : AllEditablePublicPageStems()) {
    std::string route = PublicPageRoutePath(stem);
    if (!route.empty()) paths.push_back(std::move(route));
  }
  if (CommunityVisible()) paths.push_back("/community");
  for (const tpl::ValueMap& dir : listVisibleDirectories()) {
    auto it = dir.find("slug");
    if (it == dir.end()) continue;
    // Slashes are trimmed from both ends so "/docs/" and "docs" give the same "/docs" entry; a
    // slug that is empty after trimming is skipped.
    std::string_view slug = TrimSpace(it->second.ToText());
    while (!slug.empty() && slug.front() == '/') slug.remove_prefix(1);
    while (!slug.empty() && slug.back() == '/') slug.remove_suffix(1);
    if (!slug.empty()) paths.push_back(SitePathHref("/" + std::string(slug)));
  }
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const std::string& p : paths) {
    body += "  <url><loc>";
    // Each location is the base plus the path, XML-escaped so that characters such as "&" do not
    // break the document.
    body += xmlEscapeSEO(base + p);
    body += "</loc></url>\n";
  }
  body += "</urlset>\n";
  WriteCrawlerFile(req, res, std::move(body), "application/xml; charset=utf-8");
}

}  // namespace tq::site
