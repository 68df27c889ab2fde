/*
 * Keeps the privacy-compliance settings in a JSON file under the configuration folder and serves
 * one published copy of them to readers. The first use loads the file through Settings(), filling
 * blank texts from translated or built-in defaults; a missing, unreadable or damaged file gives
 * the defaults instead. A save fills blanks, sanitises the two HTML bodies, checks lengths, writes
 * the file atomically under g_save_mu and then publishes what it reads back. Public views and
 * privacy sections are built from the published copy. The exported functions pick the product
 * identity and hand over to the internal variants.
 */
#include "site/compliance.h"

#include <re2/re2.h>

#include <mutex>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/product.h"
#include "core/strutil.h"
#include "render/i18n.h"
#include "site/internal/published_record.h"
#include "site/internal/runes.h"
#include "site/page_sanitizer.h"

namespace tq::site {

namespace {

constexpr const char* kTooLong = "内容过长";
constexpr const char* kBodyEmpty = "正文不能为空";

// One save at a time.
std::mutex g_save_mu;

// Uses the fallback when the translation is blank or equals the key itself.
std::string complianceT(const char* key, const char* fallback) {
  render::I18n& i18n = render::GetI18n();
  std::string t(TrimSpace(i18n.TLang(i18n.DefaultLang(), key)));
  return (t.empty() || t == key) ? fallback : t;
}

ComplianceSettings packagedComplianceDefaults() {
  ComplianceSettings d;
  d.GDPRLink = complianceT("compliance.gdpr_link", "Data rights & GDPR");
  d.GDPRTitle = complianceT("compliance.gdpr_title", "Your rights (GDPR)");
  // The two bodies are fixed HTML, not looked up in the translations.
  d.GDPRBody =
      "<p>You may access or update your profile data. Contact the site operator to request account "
      "deletion where applicable law allows.</p>";
  d.CCPALink = complianceT("compliance.ccpa_link", "California privacy (CCPA)");
  d.CCPATitle = complianceT("compliance.ccpa_title", "California privacy (CCPA)");
  d.CCPABody =
      "<p>We do not sell personal information. California residents may contact us to exercise "
      "applicable rights.</p>";
  d.CookieTitle = complianceT("compliance.cookie_title", "Cookies & privacy");
  d.CookieBody = complianceT("compliance.cookie_body",
                             "We use cookies for login, security, and essential features. You can "
                             "accept all or use only necessary cookies.");
  return d;
}

// A text of only whitespace counts as empty and is replaced. Enabled is never touched.
ComplianceSettings withDefaultsFilled(ComplianceSettings s, const ComplianceSettings& d) {
  auto fill = [](std::string* v, const std::string& def) {
    if (TrimSpace(*v).empty()) *v = def;
  };
  fill(&s.GDPRLink, d.GDPRLink);
  fill(&s.GDPRTitle, d.GDPRTitle);
  fill(&s.GDPRBody, d.GDPRBody);
  fill(&s.CCPALink, d.CCPALink);
  fill(&s.CCPATitle, d.CCPATitle);
  fill(&s.CCPABody, d.CCPABody);
  fill(&s.CookieTitle, d.CookieTitle);
  fill(&s.CookieBody, d.CookieBody);
  return s;
}

std::string SettingsPath() { return ResolveUnderConfigDir(kComplianceSettingsFile); }

ComplianceSettings loadComplianceFromDisk(bool second_identity) {
  ComplianceSettings defaults = packagedComplianceDefaults();
  // The second identity never reads the file.
  if (second_identity) return defaults;
  const std::string path = SettingsPath();
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    // A missing file is not logged; any other read error is.
    if (data.status().code() != Code::kNotFound) Logf("compliance settings: {}", data.status().message());
    return defaults;
  }
  // A leading byte-order mark is skipped before parsing.
  Result<Json> doc = ParseJSON(internal::SkipBOM(*data));
  if (!doc.ok() || !doc->is_object()) {
    Logf("compliance settings: {} is damaged; the defaults are in use", path);
    return defaults;
  }
  ComplianceSettings s;
  JsonReader r(&*doc, "");
  r.Bool("enabled", &s.Enabled);
  r.Str("gdpr_link", &s.GDPRLink);
  r.Str("gdpr_title", &s.GDPRTitle);
  r.Str("gdpr_body", &s.GDPRBody);
  r.Str("ccpa_link", &s.CCPALink);
  r.Str("ccpa_title", &s.CCPATitle);
  r.Str("ccpa_body", &s.CCPABody);
  r.Str("cookie_title", &s.CookieTitle);
  r.Str("cookie_body", &s.CookieBody);
  // One bad key discards the whole file in favour of the defaults.
  if (!r.status().ok()) {
    Logf("compliance settings: {}: {}; the defaults are in use", path, r.status().message());
    return defaults;
  }
  return withDefaultsFilled(std::move(s), defaults);
}

internal::PublishedRecord<ComplianceSettings>& Settings() {
  // The identity is asked when the loader runs, not when this record is built.
  static auto* settings = new internal::PublishedRecord<ComplianceSettings>(
      [] { return loadComplianceFromDisk(IsQuenlyx()); });
  return *settings;
}

Status CheckLength(const std::string& v, size_t limit) {
  // Counts the characters of the trimmed text, so surrounding whitespace never counts toward the
  // limit.
  if (internal::RuneCount(TrimSpace(v)) > limit) return InvalidArgument(kTooLong);
  return Status::OK();
}

Json ToJSON(const ComplianceSettings& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  j["gdpr_link"] = s.GDPRLink;
  j["gdpr_title"] = s.GDPRTitle;
  j["gdpr_body"] = s.GDPRBody;
  j["ccpa_link"] = s.CCPALink;
  j["ccpa_title"] = s.CCPATitle;
  j["ccpa_body"] = s.CCPABody;
  j["cookie_title"] = s.CookieTitle;
  j["cookie_body"] = s.CookieBody;
  return j;
}

// A section body as shown: sanitised again, escaped when refused.
std::string ShownBody(std::string_view body) {
  Result<std::string> clean = SanitizePublicPageHTML(body);
  // On refusal the trimmed raw body is escaped, so it shows as text.
  return clean.ok() ? *clean : HTMLEscape(TrimSpace(body));
}

}  // namespace

namespace internal {

ComplianceSettings LoadComplianceSettingsAs(bool second_identity) {
  // The second identity gets the defaults directly and bypasses the published record.
  if (second_identity) return loadComplianceFromDisk(true);
  return *Settings().Get();
}

Status SaveComplianceSettingsAs(bool second_identity, const ComplianceSettings& given) {
  if (second_identity) return InvalidArgument(kComplianceUnsupported);
  // Blanks are filled before sanitising, so an empty body field saves the default body.
  ComplianceSettings s = withDefaultsFilled(given, packagedComplianceDefaults());
  for (std::string* body : {&s.GDPRBody, &s.CCPABody}) {
    Result<std::string> clean = SanitizePublicPageHTML(*body);
    // A sanitiser refusal returns its status with nothing written.
    if (!clean.ok()) return clean.status();
    *body = std::move(*clean);
  }
  const struct {
    const std::string* v;
    size_t limit;  // 0: a body that must not be empty
  } kChecks[] = {
      {&s.GDPRLink, 80}, {&s.GDPRTitle, 120}, {&s.GDPRBody, 0},     {&s.CCPALink, 80},
      {&s.CCPATitle, 120}, {&s.CCPABody, 0},  {&s.CookieTitle, 120}, {&s.CookieBody, 960},
  };
  // Checks run in table order and stop at the first failure. A body is tested after sanitising, so
  // one that was non-empty before can still be refused here.
  for (const auto& c : kChecks) {
    if (c.limit == 0) {
      if (TrimSpace(*c.v).empty()) return InvalidArgument(kBodyEmpty);
      continue;
    }
    Status st = CheckLength(*c.v, c.limit);
    if (!st.ok()) return st;
  }
  // The lock covers only the write and the publish, so two saves cannot publish in the reverse
  // order of their writes.
  std::lock_guard save(g_save_mu);
  Status w = WriteFileAtomic(SettingsPath(), EncodeJSONIndent(ToJSON(s), "  "), 0644, true);
  if (!w.ok()) return w;
  // Publishes the file as read back, so the published copy goes through the same load and default
  // filling as a fresh start. If the reread fails, the defaults are published.
  Settings().Publish(loadComplianceFromDisk(false));
  return Status::OK();
}

render::CompliancePublicView CompliancePublicViewAs(bool second_identity) {
  render::CompliancePublicView v;
  if (second_identity) return v;
  ComplianceSettings s = LoadComplianceSettingsAs(false);
  // When the settings are off, every flag is false and every text is empty.
  if (!s.Enabled) return v;
  v.ShowFooter = v.ShowCookieConsent = true;
  v.GDPRLink = s.GDPRLink;
  v.CCPALink = s.CCPALink;
  v.CookieTitle = s.CookieTitle;
  v.CookieBody = s.CookieBody;
  return v;
}

std::string ApplyComplianceToPrivacyBodyAs(bool second_identity, std::string_view html) {
  // Stripped first under both identities, so stored sections never show twice and never show under
  // the second identity.
  std::string body = StripCompliancePrivacySections(html);
  if (second_identity) return body;
  std::string sections = BuildCompliancePrivacySectionsHTML(LoadComplianceSettingsAs(false));
  if (sections.empty()) return body;
  // Example: body "<p>A</p>" with the settings on gives "<p>A</p>", a line feed, then the two
  // sections.
  return body.empty() ? sections : body + "\n" + sections;
}

}  // namespace internal

ComplianceSettings LoadComplianceSettings() { return internal::LoadComplianceSettingsAs(IsQuenlyx()); }

ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link,
                                                   std::string_view gdpr_title, std::string_view gdpr_body,
                                                   std::string_view ccpa_link, std::string_view ccpa_title,
                                                   std::string_view ccpa_body, std::string_view cookie_title,
                                                   std::string_view cookie_body) {
  ComplianceSettings s;
  s.Enabled = enabled;
  s.GDPRLink = TrimSpaceCopy(gdpr_link);
  s.GDPRTitle = TrimSpaceCopy(gdpr_title);
  s.GDPRBody = TrimSpaceCopy(gdpr_body);
  s.CCPALink = TrimSpaceCopy(ccpa_link);
  s.CCPATitle = TrimSpaceCopy(ccpa_title);
  s.CCPABody = TrimSpaceCopy(ccpa_body);
  s.CookieTitle = TrimSpaceCopy(cookie_title);
  s.CookieBody = TrimSpaceCopy(cookie_body);
  return s;
}

Status SaveComplianceSettings(const ComplianceSettings& s) {
  return internal::SaveComplianceSettingsAs(IsQuenlyx(), s);
}

render::CompliancePublicView CompliancePublicViewForTemplate() {
  return internal::CompliancePublicViewAs(IsQuenlyx());
}

std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s) {
  // Returns nothing while off, which ApplyComplianceToPrivacyBodyAs treats as no sections to
  // append.
  if (!s.Enabled) return "";
  return "<section id=\"data-rights\"><h2>" + HTMLEscape(TrimSpace(s.GDPRTitle)) + "</h2>" +
         ShownBody(s.GDPRBody) + "</section>" + "<section id=\"ccpa\"><h2>" +
         HTMLEscape(TrimSpace(s.CCPATitle)) + "</h2>" + ShownBody(s.CCPABody) + "</section>";
}

std::string StripCompliancePrivacySections(std::string_view html) {
  // "(?is)" makes the match case-insensitive and lets "." cross line breaks. ".*?" stops at the
  // first "</section>", and either quote style around the id is accepted.
  static const RE2* kDataRights =
      new RE2(R"re((?is)<section\b[^>]*\bid\s*=\s*["']data-rights["'][^>]*>.*?</section>)re", RE2::Latin1);
  static const RE2* kCCPA =
      new RE2(R"re((?is)<section\b[^>]*\bid\s*=\s*["']ccpa["'][^>]*>.*?</section>)re", RE2::Latin1);
  std::string out(html);
  RE2::GlobalReplace(&out, *kDataRights, "");
  RE2::GlobalReplace(&out, *kCCPA, "");
  // Trimmed so the removal leaves no leading or trailing whitespace.
  return std::string(TrimSpace(out));
}

std::string ApplyComplianceToPrivacyBody(std::string_view html) {
  return internal::ApplyComplianceToPrivacyBodyAs(IsQuenlyx(), html);
}

// Drops the published copy, so the next use loads the file again.
void TestResetCompliance() { Settings().Forget(); }

}  // namespace tq::site
