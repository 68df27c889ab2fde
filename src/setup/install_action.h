// The install action, POST "/api/install": the first administrator, the site's
// name and address, "config.json" and the site settings, the database and its
// schema, the install lock, the migration stamps and the self-restart, in one
// request. Runs in the request's thread; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/status.h"

namespace tq::setup {

// The password hasher (policy check, then bcrypt) that start-up installs.
using PasswordHasher = std::function<Result<std::string>(const std::string& password)>;
void SetInstallPasswordHasher(PasswordHasher hasher);

// POST /api/install. The password goes through the installed hasher (policy,
// then bcrypt) before anything is written: a refusal of the policy answers
// 400 with its text, so a refused password leaves nothing behind.
void HandleInstallAPI(const Request& req, Response& res);

struct InstallAdminFields {
  std::string username;
  std::string password;
  std::string email;
  std::string site_name;
  std::string site_url;
};
// JSON bodies (Content-Type with "application/json") or form fields. The
// password is read from the body only, never from the query string.
InstallAdminFields readInstallAdminFields(const Request& req);

// "scheme://host[:port]/path/" for an http(s) address with a host, else "".
std::string NormalizeInstallSiteURL(std::string_view text);
// The field, else Origin, else Referer, else the request's own scheme and host.
std::string ResolveInstallSiteURL(const Request& req, std::string_view field, bool trust_forwarded);
std::string installAdminUsernameWriteFailMsg(std::string_view username);

}  // namespace tq::setup
