/*
 * Fills the public chrome of a page's TemplateData. attachFrontendAuth clears the admin fields and
 * lets the admin_shell hook set them. It then calls attachPublicSiteAnnouncements, which adds the
 * announcements and community footer links and fetches the navigation announcements through the
 * page hooks. Finally it strips console links from the top navigation. The footer helpers return
 * new vectors and leave their input as it is.
 */
#include "render/chrome.h"

#include "core/strutil.h"
#include "render/i18n.h"

namespace tq::render {

namespace {

// The most announcements asked of the nav_announcements hook for one page.
constexpr int kNavAnnouncementLimit = 10;

std::string LabelOr(const std::string& lang, const char* key, const char* fallback) {
  std::string t = GetI18n().TLang(lang, key);
  // TLang returns the key itself when no pack has it, so an empty text and the key both mean the
  // label is missing.
  if (t.empty() || t == key) return fallback;
  return t;
}

bool IsConsoleURL(const std::string& url) {
  // Trimmed and lowered first: " /ADMIN/users" counts as a console URL, "/administrator" does not.
  std::string u = AsciiLower(TrimSpace(url));
  return u == "/admin" || StartsWith(u, "/admin/");
}

}  // namespace

std::vector<FooterNavLink> injectAnnouncementsFooterLink(const std::vector<FooterNavLink>& links,
                                                         const std::string& lang) {
  FooterNavLink a{"announcements", LabelOr(lang, "footer.link_announcements", "Announcements"),
                  "/announcements", false};
  std::vector<FooterNavLink> out;
  bool placed = false;
  for (const FooterNavLink& l : links) {
    out.push_back(l);
    // Each "help" link gets its own copy of the announcements link right after it.
    if (l.Stem == "help") {
      out.push_back(a);
      placed = true;
    }
  }
  if (!placed) out.insert(out.begin(), a);
  return out;
}

std::vector<FooterNavLink> injectCommunityFooterLink(const std::vector<FooterNavLink>& links,
                                                     const std::string& lang) {
  std::shared_ptr<const PageHooks> hooks = GetPageHooks();
  // Without a hook, or when the hook says the page is hidden, the links come back unchanged.
  if (!hooks->community_page_visible || !hooks->community_page_visible()) return links;
  for (const FooterNavLink& l : links) {
    if (l.Stem == "community" || l.URL == "/community") return links;
  }
  std::vector<FooterNavLink> out = links;
  out.push_back({"community", LabelOr(lang, "footer.link_community", "Community"), "/community",
                 false});
  return out;
}

void attachPublicSiteAnnouncements(TemplateData* d) {
  if (d == nullptr) return;
  // Announcements go in first, so the community link is appended after them.
  d->FooterNavLinks =
      injectCommunityFooterLink(injectAnnouncementsFooterLink(d->FooterNavLinks, d->Lang), d->Lang);
  std::shared_ptr<const PageHooks> hooks = GetPageHooks();
  if (!hooks->nav_announcements) return;
  Result<std::vector<NavPublicAnnouncement>> list = hooks->nav_announcements(kNavAnnouncementLimit);
  // A failed or empty fetch leaves the record's existing announcements untouched.
  if (!list.ok() || list->empty()) return;
  std::vector<NavPublicAnnouncement> out;
  for (const NavPublicAnnouncement& a : *list) {
    std::string title(TrimSpace(a.Title));
    // Blank titles are dropped, and kept titles are stored trimmed.
    if (title.empty()) continue;
    out.push_back({a.ID, title, a.NavTextColor});
  }
  d->NavPublicAnnouncements = std::move(out);
}

void attachFrontendAuth(const Request* req, TemplateData* d) {
  if (d == nullptr) return;
  std::shared_ptr<const PageHooks> hooks = GetPageHooks();
  // Reset before the hook runs, so a record reused from elsewhere never keeps an old admin state.
  d->IsAdmin = false;
  d->AdminUsername.clear();
  if (hooks->admin_shell) hooks->admin_shell(req, d);
  attachPublicSiteAnnouncements(d);
  if (d->TopNavLinks.empty()) return;
  std::vector<TopNavLink> kept;
  for (const TopNavLink& l : d->TopNavLinks) {
    if (IsConsoleURL(l.URL)) continue;
    TopNavLink copy = l;
    // Children are rebuilt from only the non-console entries; a parent with a console URL is
    // dropped with all its children.
    copy.Children.clear();
    for (const TopNavChild& c : l.Children) {
      if (!IsConsoleURL(c.URL)) copy.Children.push_back(c);
    }
    kept.push_back(std::move(copy));
  }
  d->TopNavLinks = std::move(kept);
}

}  // namespace tq::render
