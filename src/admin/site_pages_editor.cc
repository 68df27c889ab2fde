// "/admin/site-pages": the site-pages editor.
#include <charconv>
#include <optional>
#include <set>

#include "admin/console.h"
#include "admin/internal/request_body.h"
#include "admin/site_editors.h"
#include "core/config.h"
#include "core/product.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "render/i18n.h"
#include "render/templates.h"
#include "site/compliance.h"
#include "site/site_pages.h"

namespace tq::admin {

namespace {

// These are the keys of the overlay content map; the default save action fills them from
// field_page_title and field_page_body.
constexpr const char* kTitleKey = "page.title";
constexpr const char* kBodyKey = "page.body";

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be a decimal integer: "20" gives 20, while "", "20x" and "+5" give
  // nothing, since from_chars takes no '+'.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The form of a POST, or nothing when it cannot be read (too large, or not
// a form body).
std::optional<QueryValues> ReadForm(const Request& req) {
  // The size is checked before any parsing, so an oversized body is never decoded.
  if (req.body.size() > kMaxEditorFormBody) return std::nullopt;
  std::string type = AsciiLower(TrimSpace(HeaderValue(req, "Content-Type")));
  // Any other content type, JSON included, yields no form, which renderAdminSitePages reports as a
  // failed request.
  if (!StartsWith(type, "application/x-www-form-urlencoded") && !StartsWith(type, "multipart/form-data")) {
    return std::nullopt;
  }
  return FormBody(req);
}

std::string Field(const QueryValues* form, std::string_view key) {
  // A null form (a GET, or a body that could not be read) gives "" for every field.
  return form == nullptr ? "" : TrimSpaceCopy(FormValue(*form, key));
}

// The stem that names the page's files and routes.
std::string CanonicalStem(std::string_view stem) {
  std::string t(TrimSpace(stem));
  // Custom stems are lower-cased, so "FAQ" becomes "faq"; built-in overlay stems stay as given,
  // and anything else gives "", which Select turns into "about".
  if (site::IsCustomPublicPageStem(t)) return AsciiLower(t);
  return site::IsPublicPageOverlayStem(t) ? t : "";
}

SitePageSelection Select(const Request& req, const QueryValues* form) {
  SitePageSelection sel;
  // The query wins over the form; the form is consulted only on a POST, and only when the query
  // value is blank.
  std::string stem = TrimSpaceCopy(QueryFirst(req, "page"));
  if (stem.empty() && req.method == "POST") stem = Field(form, "page");
  sel.Stem = CanonicalStem(stem);
  if (sel.Stem.empty()) sel.Stem = "about";
  std::string lang = TrimSpaceCopy(QueryFirst(req, "content_lang"));
  if (lang.empty() && req.method == "POST") lang = Field(form, "content_lang");
  std::string code = render::normalizeLang(lang);
  // Only an installed pack may name a folder of overlay files.
  if (lang.empty() || !render::LanguagePackExists(render::I18nRoot(), code)) {
    code = render::normalizeLang(render::ResolveLanguage(&req));
  }
  sel.Lang = code;
  return sel;
}

std::vector<render::SitePageNavItem> NavFromForm(const QueryValues* form) {
  std::vector<render::SitePageNavItem> out;
  std::vector<std::string> stems = site::AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) {
    const std::string& s = stems[i];
    render::SitePageNavItem it;
    it.Stem = s;
    it.Enabled = Field(form, "nav_enabled_" + s) == "1";
    it.Label = Field(form, "nav_label_" + s);
    it.URL = Field(form, "nav_url_" + s);
    // A blank or non-integer sort value takes its position: for the third stem, (2 + 1) * 10 gives
    // 30.
    it.Sort = ParseInt(Field(form, "nav_sort_" + s)).value_or(static_cast<int64_t>(i + 1) * 10);
    out.push_back(std::move(it));
  }
  return out;
}

std::string EditorURL(std::string_view stem, std::string_view lang, std::string_view flag) {
  // The flag is appended as it is; it begins with "&" and may end in a "#" fragment that selects a
  // section.
  return "/admin/site-pages?page=" + QueryEscape(stem) + "&content_lang=" + QueryEscape(lang) + std::string(flag);
}

struct ActionResult {
  Status status;
  std::string stem;  // in the redirect
  std::string flag;
};

ActionResult RunAction(const Request& req, const QueryValues& form, const SitePageSelection& sel) {
  const std::string action = Field(&form, "action");
  // A reset deletes only the overlay for the selected language and stem; other languages keep
  // their texts.
  if (action == "reset") return {site::DeletePublicPageOverlay(sel.Lang, sel.Stem), sel.Stem, "&reset=1"};
  if (action == "save_nav") {
    return {site::SaveSitePagesNav(NavFromForm(&form)), sel.Stem, "&nav_saved=1"};
  }
  if (action == "create_custom") {
    std::string stem = Field(&form, "custom_stem");
    // The redirect uses the lower-cased stem, matching what CanonicalStem accepts on the next GET.
    return {site::CreateCustomPublicPage(stem, Field(&form, "custom_label"), sel.Lang), AsciiLower(stem),
            "&custom_created=1#ox-sitepages-public"};
  }
  if (action == "delete_custom") {
    std::string stem = Field(&form, "page");
    // The form's `page` field names the page to delete; when it is blank, the current selection is
    // used.
    if (stem.empty()) stem = sel.Stem;
    // After the deletion the redirect goes to "terms", because the deleted stem no longer names a
    // page.
    return {site::DeleteCustomPublicPage(stem), "terms", "&custom_deleted=1#ox-sitepages-public"};
  }
  if (action == "save_compliance") {
    // This is refused as an error when IsQuenlyx() holds, so the editor shows the message and
    // nothing is saved.
    if (IsQuenlyx()) return {InvalidArgument(render::adminT(req, "admin.compliance.flash_unsupported")), sel.Stem, ""};
    site::ComplianceSettings s = site::ParseComplianceSettingsFromForm(
        Field(&form, "compliance_enabled") == "1", Field(&form, "compliance_gdpr_link"),
        Field(&form, "compliance_gdpr_title"), Field(&form, "compliance_gdpr_body"),
        Field(&form, "compliance_ccpa_link"), Field(&form, "compliance_ccpa_title"),
        Field(&form, "compliance_ccpa_body"), Field(&form, "compliance_cookie_title"),
        Field(&form, "compliance_cookie_body"));
    return {site::SaveComplianceSettings(s), sel.Stem, "&compliance_saved=1"};
  }
  // Any other action, including none at all, saves the title and body as the overlay for the
  // selected language and stem.
  site::PageContent values{{kTitleKey, Field(&form, "field_page_title")},
                           {kBodyKey, Field(&form, "field_page_body")}};
  return {site::SavePublicPageOverlay(sel.Lang, sel.Stem, &values), sel.Stem, "&saved=1"};
}

// The confirmation of a GET: the first flag whose trimmed value is "1".
std::string FlashMessage(const Request& req, const std::string& lang) {
  static constexpr std::pair<const char*, const char*> kFlags[] = {
      {"saved", "admin.site_pages_flash_saved"},
      {"reset", "admin.site_pages_flash_reset"},
      {"nav_saved", "admin.site_pages_flash_nav_saved"},
      {"compliance_saved", "admin.compliance.flash_saved"},
      {"custom_created", "admin.site_pages_flash_custom_created"},
      {"custom_deleted", "admin.site_pages_flash_custom_deleted"},
  };
  for (const auto& [flag, key] : kFlags) {
    // The first matching flag in table order wins: "saved=1&reset=1" shows only the saved message.
    if (TrimSpace(QueryFirst(req, flag)) == "1") return render::GetI18n().TLang(lang, key);
  }
  return "";
}

void FillEditor(render::TemplateData* d, const SitePageSelection& sel) {
  d->AdminSitePageStem = sel.Stem;
  d->AdminSitePageLang = sel.Lang;
  d->AdminSitePageValues = site::EffectivePublicPageContent(sel.Lang, sel.Stem);
  d->AdminSitePageHasOverlay = site::PublicPageOverlayConfigured(sel.Lang, sel.Stem);
  d->AdminSitePagePreviewURL = adminSitePagePreviewURL(sel.Stem, sel.Lang);
  d->AdminSitePageLangOptions = adminSitePageLangOptions();
  d->AdminSitePageNav = site::LoadSitePagesNav();
  for (const std::string& s : site::AllEditablePublicPageStems()) {
    // The default label is the custom page's own label for a custom stem, otherwise the footer
    // translation in the console language.
    d->AdminSitePageNavDefault[s] = site::IsCustomPublicPageStem(s)
                                        ? site::CustomPublicPageLabel(s)
                                        : render::GetI18n().TLang(d->Lang, "footer.link_" + s);
  }
  d->AdminSitePageIsCustom = site::IsCustomPublicPageStem(sel.Stem);
  for (const site::SitePageCustomItem& c : site::LoadSitePagesCustom()) {
    std::string label(TrimSpace(c.Label));
    // A blank label falls back to the stem, so every tab has visible text.
    d->AdminSitePageCustomTabs.push_back({{"stem", c.Stem}, {"label", label.empty() ? c.Stem : label}});
  }
  d->ShowComplianceAdmin = !IsQuenlyx();
  site::ComplianceSettings c = site::LoadComplianceSettings();
  d->ComplianceEnabled = c.Enabled;
  d->ComplianceGDPRLink = c.GDPRLink;
  d->ComplianceGDPRTitle = c.GDPRTitle;
  d->ComplianceGDPRBody = c.GDPRBody;
  d->ComplianceCCPALink = c.CCPALink;
  d->ComplianceCCPATitle = c.CCPATitle;
  d->ComplianceCCPABody = c.CCPABody;
  d->CookieConsentTitle = c.CookieTitle;
  d->CookieConsentBody = c.CookieBody;
}

}  // namespace

SitePageSelection parseAdminSitePageQuery(const Request& req) {
  std::optional<QueryValues> form;
  // Only a POST reads the body; a GET takes its selection from the query alone.
  if (req.method == "POST") form = ReadForm(req);
  return Select(req, form ? &*form : nullptr);
}

std::vector<render::SitePageNavItem> parseAdminSitePagesNavForm(const Request& req) {
  // The body is read whatever the method. An unreadable form gives every stem disabled, with empty
  // label and URL and sorts 10, 20, 30 and so on.
  std::optional<QueryValues> form = ReadForm(req);
  return NavFromForm(form ? &*form : nullptr);
}

std::string adminSitePagePreviewURL(std::string_view stem, std::string_view lang) {
  std::string url = site::PublicPageRoutePath(stem);
  // A stem with no public route previews "/about".
  if (url.empty()) url = "/about";
  if (!lang.empty()) url += "?lang=" + QueryEscape(lang);
  return url;
}

std::vector<render::TextMap> adminSitePageLangOptions() {
  std::string folder = "./language";
  // The configured language path is used when it is not blank; otherwise "./language".
  if (std::shared_ptr<const Config> cfg = GetConfig(); cfg && !TrimSpace(cfg->Language.Path).empty()) {
    folder = cfg->Language.Path;
  }
  std::vector<std::string> codes;
  std::set<std::string> seen;
  for (const std::string& raw : render::ListLanguagePacks(folder)) {
    std::string code(TrimSpace(raw));
    // Codes are trimmed and duplicates dropped, keeping the order in which they were first seen.
    if (!code.empty() && seen.insert(code).second) codes.push_back(code);
  }
  for (const char* extra : {"zh-cn", "en"}) {
    if (seen.insert(extra).second) codes.push_back(extra);
  }
  std::vector<render::TextMap> out;
  for (const std::string& code : codes) out.push_back({{"code", code}, {"label", render::LanguagePackLabel(code)}});
  return out;
}

void renderAdminSitePages(const Request& req, Response& res) {
  const ConsolePage* page = FindConsolePage("/site-pages");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  std::optional<QueryValues> form;
  if (req.method == "POST") form = ReadForm(req);
  SitePageSelection sel = Select(req, form ? &*form : nullptr);
  if (req.method == "POST") {
    if (!form) {
      // An unreadable body runs no action; the editor is shown again with a generic failure
      // message.
      d.Error = render::GetI18n().TLang(d.Lang, "admin.request_failed");
    } else {
      ActionResult r = RunAction(req, *form, sel);
      // A 303 makes the browser follow with a GET, which shows the confirmation named by the flag.
      if (r.status.ok()) return Redirect(res, 303, EditorURL(r.stem, sel.Lang, r.flag));
      d.Error = r.status.message();
    }
  } else if (req.method == "GET") {
    d.Message = FlashMessage(req, d.Lang);
  }
  // The editor is filled after the action, so a failed POST shows the stored state next to its
  // error.
  FillEditor(&d, sel);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

}  // namespace tq::admin
