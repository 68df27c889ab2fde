/*
 * Reads the OAuth2 section of the configuration. OAuth2Ready gates the rest: it returns a copy of
 * the section only when the section is enabled, admin-only and complete, with its redirect
 * pointing at the callback path. The defaulting helpers and allow-list checks work on such a
 * section. LocalLoginDisabled and attachAdminOAuthLoginExtra fetch the published configuration
 * through GetConfig on each call, so a swapped configuration counts on the next request. E-mails
 * and map keys compare case-insensitively after trimming, while subjects are trimmed but keep
 * their case.
 */
#include "admin/oauth_settings.h"

#include "core/strutil.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

std::string LowerTrim(std::string_view s) { return AsciiLower(TrimSpace(s)); }

}  // namespace

bool IsAdminOnly(const OAuth2Config& o) {
  const std::string mode = LowerTrim(o.Mode);
  // An absent or blank mode counts as admin-only, so a section written without a mode still
  // qualifies; " Admin_Only " lowers and trims to "admin_only" and passes too.
  return mode.empty() || mode == "admin_only";
}

std::optional<OAuth2Config> OAuth2Ready(const Config& cfg) {
  if (!cfg.OAuth2.has_value()) return std::nullopt;
  const OAuth2Config& o = *cfg.OAuth2;
  if (!o.Enabled || !IsAdminOnly(o)) return std::nullopt;
  for (const std::string* f : {&o.ClientID, &o.ClientSecret, &o.AuthorizeURL, &o.TokenURL,
                               &o.RedirectURI, &o.UserinfoURL}) {
    if (Blank(*f)) return std::nullopt;
  }
  // The suffix is tested on the trimmed value, so a redirect ending in "/admin/oauth/callback "
  // passes, while one ending in "/admin/oauth/callback/" does not.
  if (!EndsWith(TrimSpace(o.RedirectURI), kOAuthCallbackSuffix)) return std::nullopt;
  return o;
}

std::string ProviderOrDefault(const OAuth2Config& o) {
  std::string_view p = TrimSpace(o.Provider);
  return p.empty() ? "morvex" : std::string(p);
}

std::string ScopesOrDefault(const OAuth2Config& o) {
  std::string_view s = TrimSpace(o.Scopes);
  return s.empty() ? "openid profile email" : std::string(s);
}

bool DisableLocalLoginEffective(const Config& cfg) {
  return cfg.OAuth2.has_value() && cfg.OAuth2->Enabled && cfg.OAuth2->DisableLocalLogin;
}

bool EmailAllowed(const OAuth2Config& o, std::string_view email) {
  const std::string e = LowerTrim(email);
  if (e.empty()) return false;
  for (const std::string& allowed : o.AdminAllowEmails) {
    if (LowerTrim(allowed) == e) return true;
  }
  if (o.AdminAllowMap.count(e) > 0) return true;
  for (const auto& [key, value] : o.AdminAllowMap) {
    if (LowerTrim(key) == e) return true;
  }
  return false;
}

bool SubjectAllowed(const OAuth2Config& o, std::string_view subject) {
  std::string_view s = TrimSpace(subject);
  if (s.empty()) return false;
  for (const std::string& allowed : o.AdminAllowSubjects) {
    if (TrimSpace(allowed) == s) return true;
  }
  return false;
}

std::string MapUsername(const OAuth2Config& o, std::string_view email) {
  const std::string e = LowerTrim(email);
  if (e.empty() || o.AdminAllowMap.empty()) return "";
  if (auto it = o.AdminAllowMap.find(e); it != o.AdminAllowMap.end()) {
    return std::string(TrimSpace(it->second));
  }
  for (const auto& [key, value] : o.AdminAllowMap) {
    if (LowerTrim(key) == e) return std::string(TrimSpace(value));
  }
  return "";
}

bool LocalLoginDisabled() {
  std::shared_ptr<const Config> cfg = GetConfig();
  return cfg != nullptr && OAuth2Ready(*cfg).has_value() && DisableLocalLoginEffective(*cfg);
}

std::string adminOAuthErrMessage(std::string_view lang, std::string_view code) {
  static const struct {
    const char* code;
    const char* key;
  } kCodes[] = {
      {"oauth_state", "admin.oauth.err_state"},
      {"oauth_denied", "admin.oauth.err_denied"},
      {"oauth_not_allowed", "admin.oauth.err_not_allowed"},
      {"oauth_subject_taken", "admin.oauth.err_subject_taken"},
      {"oauth_already_linked", "admin.oauth.err_already_linked"},
      {"oauth_ambiguous_admin", "admin.oauth.err_ambiguous"},
      {"oauth_unlink_blocked_last", "admin.oauth.err_unlink_blocked"},
  };
  const char* key = "admin.oauth.err_failed";
  for (const auto& c : kCodes) {
    // There is no break, so the last match wins; the codes are distinct, and a code matching none
    // keeps the generic failure key.
    if (code == c.code) key = c.key;
  }
  return render::GetI18n().TLang(lang, key);
}

void attachAdminOAuthLoginExtra(const Request& req, render::TemplateData* d) {
  if (d == nullptr) return;
  std::shared_ptr<const Config> cfg = GetConfig();
  const bool ready = cfg != nullptr && OAuth2Ready(*cfg).has_value();
  d->Extra["oauth_ready"] = ready;
  // Mirrors LocalLoginDisabled: disable_local_login alone never hides the password form unless the
  // section is also ready.
  d->Extra["oauth_disable_local"] = ready && DisableLocalLoginEffective(*cfg);
  const std::string err(TrimSpace(QueryFirst(req, "err")));
  if (!err.empty()) d->Error = adminOAuthErrMessage(render::langFromData(d), err);
}

}  // namespace tq::admin
