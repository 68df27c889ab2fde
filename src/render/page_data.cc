/*
 * Assembles the TemplateData record a page renders with and converts it into the template engine's
 * value map. BaseTemplateData fills product defaults, then config overrides, then hook-supplied
 * compliance texts. BaseTemplateDataFromRequest then redoes the language-dependent fields for the
 * request. Page hooks live in a shared_ptr that is replaced under a writer lock and read as a
 * snapshot. ToValue has a copying form and a moving form, and the moving form hands over the large
 * HTML strings instead of copying them.
 */
#include "render/page_data.h"

#include <ctime>
#include <type_traits>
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
// Starts as an empty PageHooks rather than null, so callers may dereference GetPageHooks' result
// and only need to test the individual hook functions.
std::shared_ptr<const PageHooks> g_hooks = std::make_shared<const PageHooks>();

// Keys keep std::map's sorted order; each text becomes a plain value.
Value Texts(const TextMap& m) {
  ValueMap out;
  for (const auto& [k, v] : m) out.emplace(k, Value(v));
  return Value(std::move(out));
}

// Converts each item in order; reserving first avoids regrowth for long lists.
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

// localtime_r fills the caller's own struct, so concurrent calls share no static buffer. tm_year
// counts years from 1900, which is why 1900 is added.
int CurrentYear() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// A zero or negative value counts as unset and takes the default; anything else is clamped. With
// def 28, lo 16 and hi 48: 0→28, 10→16, 60→48, 30→30.
int ClampSize(int64_t v, int def, int lo, int hi) {
  if (v <= 0) return def;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

}  // namespace

namespace {

// The page's fields as the template sees them; with kMove the texts and
// records of `d` are moved instead of copied.
template <bool kMove, class Data>
ValueMap ToValueMap(Data& d) {
  ValueMap m;
  // emplace keeps the first entry for a name, so a later put under the same name is ignored.
  // Replacing an entry requires operator[], as the moving ToValue does.
  auto put = [&m](const char* name, Value v) { m.emplace(name, std::move(v)); };
  auto take = [](auto& x) -> Value {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(x)>>;
    // Only strings and value maps are moved; bools, numbers and other types are copied even in
    // moving mode. With a const record, kMove is false, so nothing is moved.
    if constexpr (kMove && (std::is_same_v<T, std::string> || std::is_same_v<T, ValueMap>)) {
      return Value(std::move(x));
    } else {
      return Value(x);
    }
  };
  auto text = [](auto& x) -> std::string {
    if constexpr (kMove) {
      return std::move(x);
    } else {
      return x;
    }
  };
  put("Title", take(d.Title));
  put("SiteName", take(d.SiteName));
  put("SiteURL", take(d.SiteURL));
  put("SiteDescription", take(d.SiteDescription));
  put("Description", take(d.Description));
  put("Keywords", take(d.Keywords));
  put("ProductName", take(d.ProductName));
  put("ProductDisplay", take(d.ProductDisplay));
  put("ProductLabel", take(d.ProductLabel));
  put("BrandTeam", take(d.BrandTeam));
  put("BrandURL", take(d.BrandURL));
  put("ProductDetailURL", take(d.ProductDetailURL));
  put("BrandHost", take(d.BrandHost));
  put("GeneratorMeta", take(d.GeneratorMeta));
  put("CopyrightMeta", take(d.CopyrightMeta));
  put("FooterProduct", take(d.FooterProduct));
  put("FooterShowDevVersion", take(d.FooterShowDevVersion));
  put("ShowComplianceFooter", take(d.ShowComplianceFooter));
  put("ShowCookieConsent", take(d.ShowCookieConsent));
  put("ComplianceGDPRLink", take(d.ComplianceGDPRLink));
  put("ComplianceCCPALink", take(d.ComplianceCCPALink));
  put("CookieConsentTitle", take(d.CookieConsentTitle));
  put("CookieConsentBody", take(d.CookieConsentBody));
  put("ShowComplianceAdmin", take(d.ShowComplianceAdmin));
  put("ComplianceEnabled", take(d.ComplianceEnabled));
  put("ComplianceGDPRTitle", take(d.ComplianceGDPRTitle));
  put("ComplianceGDPRBody", take(d.ComplianceGDPRBody));
  put("ComplianceCCPATitle", take(d.ComplianceCCPATitle));
  put("ComplianceCCPABody", take(d.ComplianceCCPABody));
  put("FooterNavLinks", ListOf(d.FooterNavLinks, [](const FooterNavLink& l) {
        return Value(ValueMap{{"Stem", l.Stem}, {"Label", l.Label}, {"URL", l.URL},
                              {"External", l.External}});
      }));
  put("NavPublicAnnouncements", ListOf(d.NavPublicAnnouncements, [](const NavPublicAnnouncement& a) {
        return Value(ValueMap{{"ID", a.ID}, {"Title", a.Title}, {"NavTextColor", a.NavTextColor}});
      }));
  // These three strings go through text(), so the moving form hands them over. All other entries
  // go through take or a converter.
  put("PageBodyHTML", Value::HTML(text(d.PageBodyHTML)));
  put("CustomHeadHTML", Value::HTML(text(d.CustomHeadHTML)));
  put("CustomFooterHTML", Value::HTML(text(d.CustomFooterHTML)));
  put("ShowCustomFooterEmbed", take(d.ShowCustomFooterEmbed));
  put("AdminSitePageStem", take(d.AdminSitePageStem));
  put("AdminSitePageLang", take(d.AdminSitePageLang));
  put("AdminSitePageValues", Texts(d.AdminSitePageValues));
  put("AdminSitePageHasOverlay", take(d.AdminSitePageHasOverlay));
  put("AdminSitePagePreviewURL", take(d.AdminSitePagePreviewURL));
  put("AdminSitePageLangOptions", TextMaps(d.AdminSitePageLangOptions));
  put("AdminSitePageNav", ListOf(d.AdminSitePageNav, [](const SitePageNavItem& i) {
        return Value(ValueMap{{"Stem", i.Stem}, {"Enabled", i.Enabled}, {"Label", i.Label},
                              {"URL", i.URL}, {"Sort", i.Sort}});
      }));
  put("AdminSitePageNavDefault", Texts(d.AdminSitePageNavDefault));
  put("AdminSitePageIsCustom", take(d.AdminSitePageIsCustom));
  put("AdminSitePageCustomTabs", TextMaps(d.AdminSitePageCustomTabs));
  put("Version", take(d.Version));
  put("EditionName", take(d.EditionName));
  put("ProductCode", take(d.ProductCode));
  put("AdminBrandTitle", take(d.AdminBrandTitle));
  put("Year", take(d.Year));
  put("LogoType", take(d.LogoType));
  put("LogoText", take(d.LogoText));
  put("LogoURL", take(d.LogoURL));
  put("LogoIcon", take(d.LogoIcon));
  put("LogoIconColor", take(d.LogoIconColor));
  put("LogoIconShape", take(d.LogoIconShape));
  put("LogoIconSize", take(d.LogoIconSize));
  put("LogoFontSize", take(d.LogoFontSize));
  put("LogoTextColor", take(d.LogoTextColor));
  put("FaviconHref", take(d.FaviconHref));
  put("FaviconType", take(d.FaviconType));
  put("FaviconURL", take(d.FaviconURL));
  put("FaviconCustom", take(d.FaviconCustom));
  put("Lang", take(d.Lang));
  put("LangTag", take(d.LangTag));
  put("LangSwitcherShow", take(d.LangSwitcherShow));
  put("LangSwitcherCurrent", take(d.LangSwitcherCurrent));
  put("LangSwitcherCurrentLabel", take(d.LangSwitcherCurrentLabel));
  put("LangSwitcherCurrentFlagIconURL", take(d.LangSwitcherCurrentFlagIconURL));
  put("LangSwitcherCookieName", take(d.LangSwitcherCookieName));
  put("LangSwitcherOptions", ListOf(d.LangSwitcherOptions, [](const LangSwitcherOption& o) {
        return Value(ValueMap{{"Folder", o.Folder}, {"Label", o.Label},
                              {"FlagIconURL", o.FlagIconURL}, {"URL", o.URL}, {"Active", o.Active}});
      }));
  put("FrontendTplDir", take(d.FrontendTplDir));
  put("AdminTplDir", take(d.AdminTplDir));
  put("StaticDir", take(d.StaticDir));
  // A shared buffer takes precedence over the record's own string when one is set.
  put("ContentHTML", d.SharedContentHTML != nullptr ? Value::HTML(d.SharedContentHTML)
                                                    : Value::HTML(d.ContentHTML));
  put("NavHTML", d.SharedNavHTML != nullptr ? Value::HTML(d.SharedNavHTML) : Value::HTML(d.NavHTML));
  put("TocHTML", Value::HTML(d.TocHTML));
  put("TopNavLinks", ListOf(d.TopNavLinks, TopNav));
  put("AdminActive", take(d.AdminActive));
  put("IsAdmin", take(d.IsAdmin));
  put("AdminUsername", take(d.AdminUsername));
  // A non-null prebuilt value is used as is, which skips rebuilding the directory list.
  put("Directories", d.SharedDirectories.IsNull() ? Maps(d.Directories) : d.SharedDirectories);
  put("Documents", Maps(d.Documents));
  put("CurrentDir", take(d.CurrentDir));
  put("CurrentPath", take(d.CurrentPath));
  put("PrevDocURL", take(d.PrevDocURL));
  put("PrevDocTitle", take(d.PrevDocTitle));
  put("NextDocURL", take(d.NextDocURL));
  put("NextDocTitle", take(d.NextDocTitle));
  put("CanonicalURL", take(d.CanonicalURL));
  put("FullURL", take(d.FullURL));
  put("OGType", take(d.OGType));
  put("PublishedAt", take(d.PublishedAt));
  put("PublishedAtISO", take(d.PublishedAtISO));
  put("UpdatedAt", take(d.UpdatedAt));
  put("UpdatedAtISO", take(d.UpdatedAtISO));
  put("AuthorName", take(d.AuthorName));
  put("ViewCount", take(d.ViewCount));
  put("LikeCount", take(d.LikeCount));
  put("IsLiked", take(d.IsLiked));
  put("HasDocSummary", take(d.HasDocSummary));
  put("ShowArticleLead", take(d.ShowArticleLead));
  put("ShareBarEnabled", take(d.ShareBarEnabled));
  ValueMap platforms;
  for (const auto& [k, v] : d.SharePlatforms) platforms.emplace(k, Value(v));
  put("SharePlatforms", Value(std::move(platforms)));
  put("Breadcrumbs", TextMaps(d.Breadcrumbs));
  // Each JSON-LD script is wrapped with Value::JS instead of as plain text.
  put("JSONLDScripts", ListOf(d.JSONLDScripts, [](const std::string& s) { return Value::JS(s); }));
  put("Query", take(d.Query));
  put("Results", Maps(d.Results));
  put("Error", take(d.Error));
  put("Message", take(d.Message));
  put("ErrorPath", take(d.ErrorPath));
  put("CurrentPage", take(d.CurrentPage));
  put("Extra", take(d.Extra));
  return m;
}

}  // namespace

Value ToValue(const TemplateData& d) { return Value(ToValueMap<false>(d)); }

// The three HTML strings are taken out first and cleared, because moved-from strings are only
// valid, not guaranteed empty. Clearing makes ToValueMap copy empty strings for those entries. The
// real contents are then written with operator[], since put's emplace would not replace the
// placeholders.
Value ToValue(TemplateData&& d) {
  std::string content = std::move(d.ContentHTML);
  std::string nav = std::move(d.NavHTML);
  std::string toc = std::move(d.TocHTML);
  d.ContentHTML.clear();
  d.NavHTML.clear();
  d.TocHTML.clear();
  ValueMap m = ToValueMap<true>(d);
  m["ContentHTML"] = d.SharedContentHTML != nullptr ? Value::HTML(std::move(d.SharedContentHTML))
                                                     : Value::HTML(std::move(content));
  m["NavHTML"] = d.SharedNavHTML != nullptr ? Value::HTML(std::move(d.SharedNavHTML))
                                             : Value::HTML(std::move(nav));
  m["TocHTML"] = Value::HTML(std::move(toc));
  return Value(std::move(m));
}

// The new object is built before the lock is taken, so writers hold it only for the pointer swap.
// Readers that already hold the old snapshot keep it alive until they drop it.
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

// Returns an empty list when no footer hook is set.
std::vector<FooterNavLink> FooterLinks(const std::string& lang) {
  std::shared_ptr<const PageHooks> hooks = GetPageHooks();
  if (!hooks->footer_nav_links) return {};
  return hooks->footer_nav_links(lang);
}

}  // namespace

// Order matters here: hard-coded defaults come first, then product identity, then config
// overrides, then hook-supplied compliance fields. Each later step may overwrite an earlier one.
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
  // One chained assignment gives the same display name to three fields.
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
  // Uses the default language; BaseTemplateDataFromRequest later replaces this value and its
  // dependent fields for a specific request.
  d.Lang = GetI18n().DefaultLang();
  d.LangTag = HTMLLangAttr(d.Lang);
  d.FooterNavLinks = FooterLinks(d.Lang);

  // Without config, the logo, embed and nav defaults above stay in place. SiteName, description
  // and keywords are read again here because ApplyLogoFields derives the logo text from SiteName.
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
  // When the hook is absent, the compliance fields keep TemplateData's own initial values.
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
  // Lang must be set before AttachLangSwitcher runs, because the switcher marks d->Lang as the
  // current option. The footer links are fetched again so they match the request's language.
  d.Lang = ResolveLanguage(&req);
  d.LangTag = HTMLLangAttr(d.Lang);
  d.FooterNavLinks = FooterLinks(d.Lang);
  AttachLangSwitcher(&req, &d);
  return d;
}

// LogoType becomes "image" only when the trimmed setting equals exactly "image"; any other value
// gives "text". Icon size is clamped to 16–48 with default 28, and font size to 12–36 with default
// 16.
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
  // An "image" type with an empty logo falls through to the text branch, which clears LogoURL and
  // leaves LogoType as "image".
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
  // Blank settings leave any earlier embed in place instead of clearing it.
  if (!head.empty()) d->CustomHeadHTML = head;
  if (!foot.empty()) d->CustomFooterHTML = foot;
}

void ensureHTMLLangTag(TemplateData* d) {
  if (d == nullptr) return;
  // A missing language is filled with the default; LangTag is always recomputed, so it matches
  // Lang afterwards.
  if (d->Lang.empty()) d->Lang = GetI18n().DefaultLang();
  d->LangTag = HTMLLangAttr(d->Lang);
}

// Falls back to the default language for a null record or an empty Lang.
std::string langFromData(const TemplateData* d) {
  if (d != nullptr && !d->Lang.empty()) return d->Lang;
  return GetI18n().DefaultLang();
}

}  // namespace tq::render
