/*
 * Builds the per-endpoint body-cap table for the site-settings APIs. Each entry matches any method
 * on an exact path and carries a handler that refuses an oversized body in that endpoint's own
 * JSON error form.
 */
#include "admin/settings_body_caps.h"

#include "admin/nav_share_pages.h"
#include "admin/oauth_flow.h"
#include "admin/site_settings_page.h"
#include "admin/uploads.h"
#include "core/envelope.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

Handler JSONRefusal(int status, std::string message) {
  // Status and message are captured by value, so the handler stays valid after SettingsBodyCaps
  // returns.
  return [status, message](const Request&, Response& res) {
    writeJSON(res, status, ErrorResponse{false, status, message});
  };
}

}  // namespace

std::vector<SettingsBodyCap> SettingsBodyCaps() {
  Handler too_large = JSONRefusal(413, "request body too large");
  return {
      {"", "/api/admin/settings", kMaxSettingsBody, too_large},
      {"", "/api/admin/nav", kMaxNavBody, too_large},
      {"", "/api/admin/share", kMaxShareBody, too_large},
      {"", "/api/admin/share-config", kMaxShareBody, too_large},
      {"", "/api/admin/logo-upload", kMaxLogoRequestBody, JSONRefusal(400, "Image is too large (max 2MB).")},
      {"", "/api/admin/favicon", kMaxFaviconRequestBody,
       [](const Request& req, Response& res) {
         // This message is translated for each request through adminT, so it is built inside the
         // handler at refusal time rather than once when the table is made.
         writeJSON(res, 400, ErrorResponse{false, 400, render::adminT(req, "admin.favicon.err_too_large")});
       }},
      {"", "/api/admin/favicon/clear", kMaxFaviconClearBody, too_large},
      {"", "/api/admin/oauth/status", kMaxOAuthAPIBody, too_large},
      {"", "/api/admin/oauth/unlink", kMaxOAuthAPIBody, too_large},
  };
}

}  // namespace tq::admin
