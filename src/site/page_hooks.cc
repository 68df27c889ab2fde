// The page-record hooks through which the public site fills the chrome of
// every page.
#include "render/page_data.h"
#include "site/announcements.h"
#include "site/compliance.h"
#include "site/site_pages.h"

namespace tq::site {

// Installs the public site's page hooks: it copies the current hooks, replaces the footer links,
// compliance view and announcement list with site functions, and installs the copy. Hooks it does
// not set keep their earlier values. A failed announcement listing passes its status through;
// otherwise each summary becomes an item of ID, title and text colour.
void InstallSitePageHooks() {
  render::PageHooks hooks = *render::GetPageHooks();
  hooks.footer_nav_links = [](const std::string& lang) { return ResolveFooterNavLinks(lang); };
  hooks.compliance_view = [] { return CompliancePublicViewForTemplate(); };
  hooks.nav_announcements = [](int limit) -> Result<std::vector<render::NavPublicAnnouncement>> {
    Result<std::vector<AnnouncementSummary>> list = ListAnnouncementsNav(limit);
    if (!list.ok()) return list.status();
    std::vector<render::NavPublicAnnouncement> out;
    for (const AnnouncementSummary& a : *list) out.push_back({a.ID, a.Title, a.NavTextColor});
    return out;
  };
  render::SetPageHooks(std::move(hooks));
}

}  // namespace tq::site
