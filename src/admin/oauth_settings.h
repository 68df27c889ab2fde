// The OAuth2 section of "config.json" as the console reads it (it never
// writes it): readiness, defaults, the allow lists and the e-mail to user-name
// map, the messages of the sign-in flow's error codes, and the values the
// login page shows. Pure functions of the record (or of the published one);
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/http.h"
#include "render/page_data.h"

namespace tq::admin {

inline constexpr const char* kOAuthCallbackSuffix = "/admin/oauth/callback";

// The section when it exists, is enabled, IsAdminOnly, and client_id,
// client_secret, authorize_url, token_url, redirect_uri and userinfo_url are
// all non-blank with the trimmed redirect_uri ending in
// "/admin/oauth/callback"; else nothing.
std::optional<OAuth2Config> OAuth2Ready(const Config& cfg);

// The trimmed, lower-cased mode is empty or "admin_only".
bool IsAdminOnly(const OAuth2Config& o);
// The trimmed provider, else "morvex".
std::string ProviderOrDefault(const OAuth2Config& o);
// The trimmed scopes, else "openid profile email".
std::string ScopesOrDefault(const OAuth2Config& o);
// disable_local_login when the section exists and is enabled; else false.
bool DisableLocalLoginEffective(const Config& cfg);
// The e-mail (lower-cased, trimmed; empty: false) is on admin_allow_emails
// or is a key of admin_allow_map (keys compared lower-cased and trimmed).
bool EmailAllowed(const OAuth2Config& o, std::string_view email);
// The subject (trimmed; empty: false) is on admin_allow_subjects exactly.
bool SubjectAllowed(const OAuth2Config& o, std::string_view subject);
// The trimmed user name admin_allow_map gives the e-mail (an exact key
// first, then a key equal once lower-cased and trimmed); "" for none.
std::string MapUsername(const OAuth2Config& o, std::string_view email);

// True when the published configuration has OAuth2 ready and local sign-in
// switched off: the password sign-in is then refused.
bool LocalLoginDisabled();

// The translated message of a sign-in flow error code in `lang`.
std::string adminOAuthErrMessage(std::string_view lang, std::string_view code);

// The login page's values: Extra "oauth_ready" and "oauth_disable_local";
// a non-blank `err` query value replaces Error with its message. A null
// record is ignored.
void attachAdminOAuthLoginExtra(const Request& req, render::TemplateData* d);

}  // namespace tq::admin
