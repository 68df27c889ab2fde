#include "render/page_data.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "core/favicon_state.h"
#include "core/langcode.h"
#include "core/product.h"
#include "core/site_identity.h"
#include "core/site_settings.h"
#include "core/strutil.h"
#include "render/i18n.h"
#include "render/lang_switcher.h"

namespace tq::render {

using tpl::Value;
using tpl::ValueList;
using tpl::ValueMap;

namespace {

std::shared_mutex g_hooks_mu;
std::shared_ptr<const PageHooks> g_hooks = std::make_shared<const PageHooks>();

Value Texts(const TextMap& m) {
  ValueMap out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return Value(std::move(out));
}

template <typename T, typename F>
Value ListOf(const std::vector<T>& items, F convert) {
  ValueList out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(convert(item));
  return Value(std::move(out));
}

Value Maps(const std::vector<ValueMap>& maps) {
  return ListOf(maps, [](const ValueMap& m) { return Value(m); });
}

Value TextMaps(const std::vector<TextMap>& maps) { return ListOf(maps, Texts); }

Value TopNav(const TopNavLink& l) {
  ValueMap m{{"Text", l.Text}, {"URL", l.URL}, {"Icon", l.Icon}, {"Order", l.Order},
             {"Visible", l.Visible}, {"Target", l.Target}};
  m.emplace("Children", ListOf(l.Children, [](const TopNavChild& c) {
              return Value(ValueMap{{"Text", c.Text}, {"URL", c.URL}, {"Order", c.Order},
                                    {"Visible", c.Visible}, {"Target", c.Target}});
            }));
  return Value(std::move(m));
}

int CurrentYear() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

int ClampSize(int64_t v, int def, int lo, int hi) {
  if (v <= 0) return def;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

}  // namespace

namespace {

ValueMap ToValueMap(const TemplateData& d) {
  ValueMap m;
  auto put = [&m](const char* name, Value v) { m.emplace(name, std::move(v)); };
  put("Title", d.Title);
  put("SiteName", d.SiteName);
  put("SiteURL", d.SiteURL);
  put("SiteDescription", d.SiteDescription);
  put("Description", d.Description);
  put("Keywords", d.Keywords);
  put("ProductName", d.ProductName);
  put("ProductDisplay", d.ProductDisplay);
  put("ProductLabel", d.ProductLabel);
  put("BrandTeam", d.BrandTeam);
  put("BrandURL", d.BrandURL);
  put("ProductDetailURL", d.ProductDetailURL);
  put("BrandHost", d.BrandHost);
  put("GeneratorMeta", d.GeneratorMeta);
  put("CopyrightMeta", d.CopyrightMeta);
  put("FooterProduct", d.FooterProduct);
  put("FooterShowDevVersion", d.FooterShowDevVersion);
  put("ShowComplianceFooter", d.ShowComplianceFooter);
  put("ShowCookieConsent", d.ShowCookieConsent);
  put("ComplianceGDPRLink", d.ComplianceGDPRLink);
  put("ComplianceCCPALink", d.ComplianceCCPALink);
  put("CookieConsentTitle", d.CookieConsentTitle);
  put("CookieConsentBody", d.CookieConsentBody);
  put("ShowComplianceAdmin", d.ShowComplianceAdmin);
  put("ComplianceEnabled", d.ComplianceEnabled);
  put("ComplianceGDPRTitle", d.ComplianceGDPRTitle);
  put("ComplianceGDPRBody", d.ComplianceGDPRBody);
  put("ComplianceCCPATitle", d.ComplianceCCPATitle);
  put("ComplianceCCPABody", d.ComplianceCCPABody);
  put("FooterNavLinks", ListOf(d.FooterNavLinks, [](const FooterNavLink& l) {
        return Value(ValueMap{{"Stem", l.Stem}, {"Label", l.Label}, {"URL", l.URL},
                              {"External", l.External}});
      }));
  put("NavPublicAnnouncements", ListOf(d.NavPublicAnnouncements, [](const NavPublicAnnouncement& a) {
        return Value(ValueMap{{"ID", a.ID}, {"Title", a.Title}, {"NavTextColor", a.NavTextColor}});
      }));
  put("PageBodyHTML", Value::HTML(d.PageBodyHTML));
  put("CustomHeadHTML", Value::HTML(d.CustomHeadHTML));
  put("CustomFooterHTML", Value::HTML(d.CustomFooterHTML));
  put("ShowCustomFooterEmbed", d.ShowCustomFooterEmbed);
  put("AdminSitePageStem", d.AdminSitePageStem);
  put("AdminSitePageLang", d.AdminSitePageLang);
  put("AdminSitePageValues", Texts(d.AdminSitePageValues));
  put("AdminSitePageHasOverlay", d.AdminSitePageHasOverlay);
  put("AdminSitePagePreviewURL", d.AdminSitePagePreviewURL);
  put("AdminSitePageLangOptions", TextMaps(d.AdminSitePageLangOptions));
  put("AdminSitePageNav", ListOf(d.AdminSitePageNav, [](const SitePageNavItem& i) {
        return Value(ValueMap{{"Stem", i.Stem}, {"Enabled", i.Enabled}, {"Label", i.Label},
                              {"URL", i.URL}, {"Sort", i.Sort}});
      }));
  put("AdminSitePageNavDefault", Texts(d.AdminSitePageNavDefault));
  put("AdminSitePageIsCustom", d.AdminSitePageIsCustom);
  put("AdminSitePageCustomTabs", TextMaps(d.AdminSitePageCustomTabs));
  put("Version", d.Version);
  put("EditionName", d.EditionName);
  put("ProductCode", d.ProductCode);
  put("AdminBrandTitle", d.AdminBrandTitle);
  put("Year", d.Year);
  put("LogoType", d.LogoType);
  put("LogoText", d.LogoText);
  put("LogoURL", d.LogoURL);
  put("LogoIcon", d.LogoIcon);
  put("LogoIconColor", d.LogoIconColor);
  put("LogoIconShape", d.LogoIconShape);
  put("LogoIconSize", d.LogoIconSize);
  put("LogoFontSize", d.LogoFontSize);
  put("LogoTextColor", d.LogoTextColor);
  put("FaviconHref", d.FaviconHref);
  put("FaviconType", d.FaviconType);
  put("FaviconURL", d.FaviconURL);
  put("FaviconCustom", d.FaviconCustom);
  put("Lang", d.Lang);
  put("LangTag", d.LangTag);
  put("LangSwitcherShow", d.LangSwitcherShow);
  put("LangSwitcherCurrent", d.LangSwitcherCurrent);
  put("LangSwitcherCurrentLabel", d.LangSwitcherCurrentLabel);
  put("LangSwitcherCurrentFlagIconURL", d.LangSwitcherCurrentFlagIconURL);
  put("LangSwitcherCookieName", d.LangSwitcherCookieName);
  put("LangSwitcherOptions", ListOf(d.LangSwitcherOptions, [](const LangSwitcherOption& o) {
        return Value(ValueMap{{"Folder", o.Folder}, {"Label", o.Label},
                              {"FlagIconURL", o.FlagIconURL}, {"URL", o.URL}, {"Active", o.Active}});
      }));
  put("FrontendTplDir", d.FrontendTplDir);
  put("AdminTplDir", d.AdminTplDir);
  put("StaticDir", d.StaticDir);
  put("ContentHTML", Value::HTML(d.ContentHTML));
  put("NavHTML", d.SharedNavHTML != nullptr ? Value::HTML(d.SharedNavHTML) : Value::HTML(d.NavHTML));
  put("TocHTML", Value::HTML(d.TocHTML));
  put("TopNavLinks", ListOf(d.TopNavLinks, TopNav));
  put("AdminActive", d.AdminActive);
  put("IsAdmin", d.IsAdmin);
  put("AdminUsername", d.AdminUsername);
  put("Directories", Maps(d.Directories));
  put("Documents", Maps(d.Documents));
  put("CurrentDir", d.CurrentDir);
  put("CurrentPath", d.CurrentPath);
  put("PrevDocURL", d.PrevDocURL);
  put("PrevDocTitle", d.PrevDocTitle);
  put("NextDocURL", d.NextDocURL);
  put("NextDocTitle", d.NextDocTitle);
  put("CanonicalURL", d.CanonicalURL);
  put("FullURL", d.FullURL);
  put("OGType", d.OGType);
  put("PublishedAt", d.PublishedAt);
  put("PublishedAtISO", d.PublishedAtISO);
  put("UpdatedAt", d.UpdatedAt);
  put("UpdatedAtISO", d.UpdatedAtISO);
  put("AuthorName", d.AuthorName);
  put("ViewCount", d.ViewCount);
  put("LikeCount", d.LikeCount);
  put("IsLiked", d.IsLiked);
  put("HasDocSummary", d.HasDocSummary);
  put("ShowArticleLead", d.ShowArticleLead);
  put("ShareBarEnabled", d.ShareBarEnabled);
  ValueMap platforms;
  for (const auto& [k, v] : d.SharePlatforms) platforms.emplace(k, Value(v));
  put("SharePlatforms", Value(std::move(platforms)));
  put("Breadcrumbs", TextMaps(d.Breadcrumbs));
  put("JSONLDScripts", ListOf(d.JSONLDScripts, [](const std::string& s) { return Value::JS(s); }));
  put("Query", d.Query);
  put("Results", Maps(d.Results));
  put("Error", d.Error);
  put("Message", d.Message);
  put("ErrorPath", d.ErrorPath);
  put("CurrentPage", d.CurrentPage);
  put("Extra", Value(d.Extra));
  return m;
}

}  // namespace

Value ToValue(const TemplateData& d) { return Value(ToValueMap(d)); }

Value ToValue(TemplateData&& d) {
  std::string content = std::move(d.ContentHTML);
  std::string nav = std::move(d.NavHTML);
  std::string toc = std::move(d.TocHTML);
  d.ContentHTML.clear();
  d.NavHTML.clear();
  d.TocHTML.clear();
  ValueMap m = ToValueMap(d);
  m["ContentHTML"] = Value::HTML(std::move(content));
  m["NavHTML"] = d.SharedNavHTML != nullptr ? Value::HTML(std::move(d.SharedNavHTML))
                                             : Value::HTML(std::move(nav));
  m["TocHTML"] = Value::HTML(std::move(toc));
  return Value(std::move(m));
}

void SetPageHooks(PageHooks hooks) {
  auto next = std::make_shared<const PageHooks>(std::move(hooks));
  std::unique_lock lock(g_hooks_mu);
  g_hooks = std::move(next);
}

std::shared_ptr<const PageHooks> GetPageHooks() {
  std::shared_lock lock(g_hooks_mu);
  return g_hooks;
}

std::string GetCopyrightMeta(const std::string& variant) {
  return "Copyright (c) " + std::to_string(CurrentYear()) + " " + GetBrandTeam() + " · " +
         GetProductDisplayName() + " " + variant;
}

namespace {

std::vector<FooterNavLink> FooterLinks(const std::string& lang) {
  std::shared_ptr<const PageHooks> hooks = GetPageHooks();
  if (!hooks->footer_nav_links) return {};
  return hooks->footer_nav_links(lang);
}

}  // namespace

TemplateData BaseTemplateData() {
  TemplateData d;
  d.FooterShowDevVersion = true;
  d.ShowCustomFooterEmbed = true;
  d.LogoType = "text";
  d.LogoIcon = "bx-book";
  d.LogoIconColor = "#2563eb";
  d.LogoIconShape = "square";
  d.LogoIconSize = 28;
  d.LogoFontSize = 16;
  d.FaviconHref = "/favicon.ico";
  d.FaviconType = "image/x-icon";
  d.FrontendTplDir = "/template/default";
  d.AdminTplDir = "/template/default";
  d.StaticDir = "/static";

  std::string site_name = AppSiteName();
  d.SiteName = site_name;
  d.LogoText = site_name;
  d.ProductName = d.ProductDisplay = d.FooterProduct = GetProductDisplayName();
  d.ProductLabel = IsQuenlyx() ? "Quenlyx" : "Tolvanic";
  d.BrandTeam = GetBrandTeam();
  d.BrandURL = GetOfficialLinkURL();
  d.ProductDetailURL = GetProductDetailURL();
  d.BrandHost = GetBrandHost();
  d.GeneratorMeta = GetGeneratorMeta();
  d.CopyrightMeta = GetCopyrightMeta(kVariantName);
  d.Version = kVersion;
  d.EditionName = kVariantName;
  d.ProductCode = BuildProductID();
  d.AdminBrandTitle = GetProductName();
  d.Year = CurrentYear();
  d.Keywords = AppSiteKeywords();
  d.SiteDescription = d.Description = AppSiteDescription();
  d.Lang = GetI18n().DefaultLang();
  d.LangTag = HTMLLangAttr(d.Lang);
  d.FooterNavLinks = FooterLinks(d.Lang);

  if (std::shared_ptr<const Config> cfg = GetConfig()) {
    d.FooterShowDevVersion = cfg->App.IsFooterShowDevVersion();
    d.SiteName = AppSiteName();
    ApplyLogoFields(&d, cfg.get());
    d.SiteDescription = d.Description = AppSiteDescription();
    d.Keywords = AppSiteKeywords();
    d.TopNavLinks = GetTopNavLinks();
    ApplyCustomEmbeds(&d, cfg.get());
  }

  std::shared_ptr<const PageHooks> hooks = GetPageHooks();
  if (hooks->compliance_view) {
    CompliancePublicView v = hooks->compliance_view();
    d.ShowComplianceFooter = v.ShowFooter;
    d.ShowCookieConsent = v.ShowCookieConsent;
    d.ComplianceGDPRLink = v.GDPRLink;
    d.ComplianceCCPALink = v.CCPALink;
    d.CookieConsentTitle = v.CookieTitle;
    d.CookieConsentBody = v.CookieBody;
  }
  return d;
}

TemplateData BaseTemplateDataFromRequest(const Request& req) {
  TemplateData d = BaseTemplateData();
  d.Lang = ResolveLanguage(&req);
  d.LangTag = HTMLLangAttr(d.Lang);
  d.FooterNavLinks = FooterLinks(d.Lang);
  AttachLangSwitcher(&req, &d);
  return d;
}

void ApplyLogoFields(TemplateData* d, const Config* cfg) {
  if (d == nullptr || cfg == nullptr) return;
  const AppConfig& app = cfg->App;
  d->LogoType = TrimSpace(app.LogoType) == "image" ? "image" : "text";
  d->LogoIcon = NormalizeLogoIcon(app.LogoIcon);
  d->LogoIconColor = NormalizeLogoIconColor(app.LogoIconColor);
  d->LogoIconShape = NormalizeLogoIconShape(app.LogoIconShape);
  d->LogoTextColor = NormalizeLogoTextColor(app.LogoTextColor);
  d->LogoIconSize = ClampSize(app.LogoIconSize, 28, 16, 48);
  d->LogoFontSize = ClampSize(app.LogoFontSize, 16, 12, 36);
  FaviconState fav = CurrentFaviconState();
  d->FaviconHref = fav.Href;
  d->FaviconType = fav.Type;
  d->FaviconURL = fav.URL;
  d->FaviconCustom = fav.Custom;
  std::string logo(TrimSpace(app.Logo));
  if (d->LogoType == "image" && !logo.empty()) {
    d->LogoURL = logo;
    d->LogoText = d->SiteName.empty() ? AppSiteName() : d->SiteName;
  } else {
    d->LogoURL.clear();
    d->LogoText = ResolveDisplayLogoText(logo);
  }
}

void ApplyCustomEmbeds(TemplateData* d, const Config* cfg) {
  if (d == nullptr || cfg == nullptr) return;
  std::string head(TrimSpace(cfg->App.CustomMetaHTML));
  std::string foot(TrimSpace(cfg->App.CustomFooterHTML));
  if (!head.empty()) d->CustomHeadHTML = head;
  if (!foot.empty()) d->CustomFooterHTML = foot;
}

void ensureHTMLLangTag(TemplateData* d) {
  if (d == nullptr) return;
  if (d->Lang.empty()) d->Lang = GetI18n().DefaultLang();
  d->LangTag = HTMLLangAttr(d->Lang);
}

std::string langFromData(const TemplateData* d) {
  if (d != nullptr && !d->Lang.empty()) return d->Lang;
  return GetI18n().DefaultLang();
}

}  // namespace tq::render
