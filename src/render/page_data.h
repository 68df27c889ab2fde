// The page record every HTML template receives (TemplateData), its builders
// for the site-wide part, and the hooks through which higher modules (site
// pages, compliance, announcements, admin sessions, IM settings) contribute to
// it. A record belongs to one request; the builders read shared state through
// its owners' locks and are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/http.h"
#include "core/status.h"
#include "render/tpl/value.h"

namespace tq::render {

using TextMap = std::map<std::string, std::string>;

struct FooterNavLink {
  std::string Stem;
  std::string Label;
  std::string URL;
  bool External = false;
  bool operator==(const FooterNavLink&) const = default;
};

struct NavPublicAnnouncement {
  int64_t ID = 0;
  std::string Title;
  std::string NavTextColor;
  bool operator==(const NavPublicAnnouncement&) const = default;
};

struct SitePageNavItem {
  std::string Stem;
  bool Enabled = false;
  std::string Label;
  std::string URL;
  int64_t Sort = 0;
  bool operator==(const SitePageNavItem&) const = default;
};

struct LangSwitcherOption {
  std::string Folder;
  std::string Label;
  std::string FlagIconURL;
  std::string URL;
  bool Active = false;
  bool operator==(const LangSwitcherOption&) const = default;
};

// The compliance notices as public pages show them.
struct CompliancePublicView {
  bool ShowFooter = false;
  bool ShowCookieConsent = false;
  std::string GDPRLink;
  std::string CCPALink;
  std::string CookieTitle;
  std::string CookieBody;
};

struct TemplateData {
  std::string Title;
  std::string SiteName;
  std::string SiteURL;
  std::string SiteDescription;
  std::string Description;
  std::string Keywords;
  std::string ProductName;
  std::string ProductDisplay;
  std::string ProductLabel;
  std::string BrandTeam;
  std::string BrandURL;
  std::string ProductDetailURL;
  std::string BrandHost;
  std::string GeneratorMeta;
  std::string CopyrightMeta;
  std::string FooterProduct;
  bool FooterShowDevVersion = false;
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
  bool ShowComplianceAdmin = false;
  bool ComplianceEnabled = false;
  std::string ComplianceGDPRTitle;
  std::string ComplianceGDPRBody;
  std::string ComplianceCCPATitle;
  std::string ComplianceCCPABody;
  std::vector<FooterNavLink> FooterNavLinks;
  std::vector<NavPublicAnnouncement> NavPublicAnnouncements;
  std::string PageBodyHTML;  // trusted HTML
  std::string CustomHeadHTML;  // trusted HTML
  std::string CustomFooterHTML;  // trusted HTML
  bool ShowCustomFooterEmbed = false;
  std::string AdminSitePageStem;
  std::string AdminSitePageLang;
  TextMap AdminSitePageValues;
  bool AdminSitePageHasOverlay = false;
  std::string AdminSitePagePreviewURL;
  std::vector<TextMap> AdminSitePageLangOptions;
  std::vector<SitePageNavItem> AdminSitePageNav;
  TextMap AdminSitePageNavDefault;
  bool AdminSitePageIsCustom = false;
  std::vector<TextMap> AdminSitePageCustomTabs;
  std::string Version;
  std::string EditionName;
  std::string ProductCode;
  std::string AdminBrandTitle;
  int Year = 0;
  std::string LogoType;
  std::string LogoText;
  std::string LogoURL;
  std::string LogoIcon;
  std::string LogoIconColor;
  std::string LogoIconShape;
  int LogoIconSize = 0;
  int LogoFontSize = 0;
  std::string LogoTextColor;
  std::string FaviconHref;
  std::string FaviconType;
  std::string FaviconURL;
  bool FaviconCustom = false;
  std::string Lang;
  std::string LangTag;
  bool LangSwitcherShow = false;
  std::string LangSwitcherCurrent;
  std::string LangSwitcherCurrentLabel;
  std::string LangSwitcherCurrentFlagIconURL;
  std::string LangSwitcherCookieName;
  std::vector<LangSwitcherOption> LangSwitcherOptions;
  std::string FrontendTplDir;
  std::string AdminTplDir;
  std::string StaticDir;
  std::string ContentHTML;  // trusted HTML
  std::string NavHTML;      // trusted HTML
  // When set, the NavHTML the template sees (trusted HTML), shared with its
  // owner instead of copied; NavHTML itself is then not used.
  std::shared_ptr<const std::string> SharedNavHTML;
  // The same for ContentHTML.
  std::shared_ptr<const std::string> SharedContentHTML;
  std::string TocHTML;      // trusted HTML
  std::vector<TopNavLink> TopNavLinks;
  std::string AdminActive;
  bool IsAdmin = false;
  std::string AdminUsername;
  std::vector<tpl::ValueMap> Directories;
  // When not null, the Directories the template sees (a list of maps, shared
  // with its owner); Directories itself is then not used.
  tpl::Value SharedDirectories;
  std::vector<tpl::ValueMap> Documents;
  std::string CurrentDir;
  std::string CurrentPath;
  std::string PrevDocURL;
  std::string PrevDocTitle;
  std::string NextDocURL;
  std::string NextDocTitle;
  std::string CanonicalURL;
  std::string FullURL;
  std::string OGType;
  std::string PublishedAt;
  std::string PublishedAtISO;
  std::string UpdatedAt;
  std::string UpdatedAtISO;
  std::string AuthorName;
  int64_t ViewCount = 0;
  int64_t LikeCount = 0;
  bool IsLiked = false;
  bool HasDocSummary = false;
  bool ShowArticleLead = false;
  bool ShareBarEnabled = false;
  std::map<std::string, bool> SharePlatforms;
  std::vector<TextMap> Breadcrumbs;
  std::vector<std::string> JSONLDScripts;  // trusted script
  std::string Query;
  std::vector<tpl::ValueMap> Results;
  std::string Error;
  std::string Message;
  std::string ErrorPath;
  std::string CurrentPage;
  tpl::ValueMap Extra;
  // Field by field; the shared texts by identity (a changed text is a new one).
  bool operator==(const TemplateData&) const = default;
};

// The record as the template engine sees it: a map keyed by the field names;
// the trusted fields carry the trusted kinds.
tpl::Value ToValue(const TemplateData& d);
// The same, taking the large HTML fields over instead of copying them.
tpl::Value ToValue(TemplateData&& d);

// What higher modules contribute to page records. Start-up installs them; each
// empty hook stands for "nothing": no footer links, no compliance notices, no
// signed-in admin, no announcements, no community page.
struct PageHooks {
  std::function<std::vector<FooterNavLink>(const std::string& lang)> footer_nav_links;
  std::function<CompliancePublicView()> compliance_view;
  std::function<void(const Request* req, TemplateData* d)> admin_shell;
  std::function<Result<std::vector<NavPublicAnnouncement>>(int limit)> nav_announcements;
  std::function<bool()> community_page_visible;
};
void SetPageHooks(PageHooks hooks);
// The installed hooks (a shared immutable copy).
std::shared_ptr<const PageHooks> GetPageHooks();

// The site-wide fields in the default language.
TemplateData BaseTemplateData();
// The same in the request's language, with its footer links and switcher.
TemplateData BaseTemplateDataFromRequest(const Request& req);
// Logo and favicon fields from the app section.
void ApplyLogoFields(TemplateData* d, const Config* cfg);
// The administrator's head and footer HTML (validated when saved).
void ApplyCustomEmbeds(TemplateData* d, const Config* cfg);
// An empty Lang becomes the default language; LangTag its HTML form.
void ensureHTMLLangTag(TemplateData* d);
// The record's Lang when set, else the default language.
std::string langFromData(const TemplateData* d);

// "Copyright (c) YEAR BRAND TEAM · PRODUCT VARIANT", the copyright meta text.
std::string GetCopyrightMeta(const std::string& variant);

}  // namespace tq::render
