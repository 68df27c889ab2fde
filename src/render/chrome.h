// The public page chrome: the visitor's admin state, the footer links to the
// announcements and community pages, the announcements of the navigation bar,
// and the removal of console links from the public top navigation. Works on
// the request's own record; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/http.h"
#include "render/page_data.h"

namespace tq::render {

void attachFrontendAuth(const Request* req, TemplateData* d);
void attachPublicSiteAnnouncements(TemplateData* d);

// The announcements link after every "help" link, or first when there is none.
std::vector<FooterNavLink> injectAnnouncementsFooterLink(const std::vector<FooterNavLink>& links,
                                                         const std::string& lang);
// The community link at the end, when the community page is visible and no link
// has the stem "community" or the URL "/community".
std::vector<FooterNavLink> injectCommunityFooterLink(const std::vector<FooterNavLink>& links,
                                                     const std::string& lang);

}  // namespace tq::render
