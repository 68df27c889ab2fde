/*
 * Dispatches each request by its normalised path through a fixed order of checks. Blocked paths
 * come first, then the cross-site refusal for console and install paths. Crawler files and the
 * install wizard follow and are reachable before installation. Then come the install-lock gate,
 * the restart gate, the exact-path APIs and the named pages, and docbase takes whatever is left.
 * The constructor builds the two exact-path tables from the fixed path lists, so a handler
 * supplied under any other path is never reached. It also swaps empty handlers for NotFound so
 * Route can call them without checks.
 */
#include "core/router.h"

#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/request_origin.h"
#include "core/strutil.h"

namespace tq {
namespace {

// An empty std::function converts to false. Replacing it here means a missing handler answers 404
// instead of throwing std::bad_function_call when called.
Handler OrNotFound(Handler h) { return h ? std::move(h) : Handler(NotFound); }

// Decides whether a refusal or gate answer uses the API error form or a plain page or redirect.
// "/api" alone is not an API path.
bool IsAPIPath(const std::string& key) { return key.size() >= 5 && StartsWith(key, "/api/"); }

// The console and the install APIs: the paths whose state-changing requests
// must come from this site.
bool IsConsoleOrInstallPath(const std::string& key) {
  // Matches "/admin" exactly or by the "/admin/" prefix, so "/administrator" is not covered.
  return key == "/admin" || StartsWith(key, "/admin/") || StartsWith(key, "/api/admin/") ||
         key == "/api/install" || StartsWith(key, "/api/install/");
}

}  // namespace

const char* const kInstallAPIPaths[9] = {
    "/api/install",           "/api/install/check",     "/api/install/version",
    "/api/install/terms",     "/api/install/i18n",      "/api/install/languages",
    "/api/install/database-options", "/api/install/check-config", "/api/install/import-database",
};

const char* const kRoutedAPIPaths[26] = {
    "/api/captcha",
    "/api/admin/login",
    "/api/admin/oauth/status",
    "/api/admin/oauth/unlink",
    "/api/admin/logout",
    "/api/admin/dashboard",
    "/api/admin/directories",
    "/api/admin/reindex",
    "/api/admin/reindex/progress",
    "/api/admin/reindex/jobs",
    "/api/admin/reindex/schedule",
    "/api/admin/settings",
    "/api/admin/logo-upload",
    "/api/admin/favicon",
    "/api/admin/favicon/clear",
    "/api/admin/nav",
    "/api/admin/dir-stats",
    "/api/admin/share",
    "/api/admin/share-config",
    "/api/admin/password",
    "/api/admin/stats",
    "/api/admin/database/migrate",
    "/api/admin/database/migrate/progress",
    "/api/search",
    "/api/doc/engagement",
    "/llms.txt",
};

// Route checks this on every call, so a lock file created after the router was built takes effect
// on the next request.
bool InstallLockPresent() { return PathExists(kInstallLockPath); }

// Only the listed paths get table entries; handlers under other keys are left unused. The
// predicates needs_post_install_restart and is_public_site_page are not wrapped, which is why
// Route tests them for emptiness before calling.
Router::Router(RouterHandlers handlers) : h_(std::move(handlers)) {
  for (const char* p : kInstallAPIPaths) {
    auto it = h_.install_apis.find(p);
    install_[p] = OrNotFound(it == h_.install_apis.end() ? Handler() : it->second);
  }
  for (const char* p : kRoutedAPIPaths) {
    auto it = h_.apis.find(p);
    apis_[p] = OrNotFound(it == h_.apis.end() ? Handler() : it->second);
  }
  h_.robots_txt = OrNotFound(std::move(h_.robots_txt));
  h_.sitemap_xml = OrNotFound(std::move(h_.sitemap_xml));
  h_.install_page = OrNotFound(std::move(h_.install_page));
  h_.install_restart_required = OrNotFound(std::move(h_.install_restart_required));
  h_.admin = OrNotFound(std::move(h_.admin));
  h_.search_page = OrNotFound(std::move(h_.search_page));
  h_.announcements = OrNotFound(std::move(h_.announcements));
  h_.community = OrNotFound(std::move(h_.community));
  h_.public_site_page = OrNotFound(std::move(h_.public_site_page));
  h_.home = OrNotFound(std::move(h_.home));
  h_.llms_full = OrNotFound(std::move(h_.llms_full));
  h_.im_notify_api = OrNotFound(std::move(h_.im_notify_api));
  h_.docbase = OrNotFound(std::move(h_.docbase));
}

void Router::Route(const Request& req, Response& res) const {
  const std::string key = NormalizeURLPath(req.path);

  // Blocked paths are refused before the cross-site check and before any handler, including the
  // install pages.
  if (IsBlockedSensitivePath(key)) return WritePlainError(res, 403, "Forbidden");
  if (IsConsoleOrInstallPath(key) && IsCrossSiteStateChange(req)) {
    if (IsAPIPath(key)) return WriteAPIError(res, 403, "cross-site request refused");
    return WritePlainError(res, 403, "Forbidden");
  }
  // The crawler files and the whole install wizard are answered before the lock check so they work
  // on an uninstalled system.
  if (key == "/robots.txt") return h_.robots_txt(req, res);
  if (key == "/sitemap.xml") return h_.sitemap_xml(req, res);
  if (key == "/install" || StartsWith(key, "/install/")) return h_.install_page(req, res);
  if (auto it = install_.find(key); it != install_.end()) return it->second(req, res);

  // Without the lock, API paths get a 503 error and every other path is redirected to the wizard.
  if (!InstallLockPresent()) {
    if (IsAPIPath(key)) return WriteAPIError(res, 503, "system not installed");
    return Redirect(res, 302, "/install");
  }
  if (h_.needs_post_install_restart && h_.needs_post_install_restart()) {
    if (IsAPIPath(key)) {
      return WriteAPIError(res, 503, "installation completed; please restart the service");
    }
    return h_.install_restart_required(req, res);
  }

  // Exact-path APIs are tried before the prefix and page checks, so a routed "/api/admin/..." path
  // never reaches the admin page handler.
  if (auto it = apis_.find(key); it != apis_.end()) return it->second(req, res);
  if (key == "/admin" || StartsWith(key, "/admin/")) return h_.admin(req, res);
  if (key == "/search") return h_.search_page(req, res);
  if (key == "/announcements") return h_.announcements(req, res);
  if (key == "/community") return h_.community(req, res);
  // The public-site predicate is consulted before "/", "/llms-full.txt" and the IM-notify API, so
  // it would take those paths if it returned true for them.
  if (h_.is_public_site_page && h_.is_public_site_page(key)) return h_.public_site_page(req, res);
  if (key == "/") return h_.home(req, res);
  if (key == "/llms-full.txt") return h_.llms_full(req, res);
  // This path is not in kRoutedAPIPaths, so only this explicit check reaches it. It still passes
  // the cross-site check because it starts with "/api/admin/".
  if (key == "/api/admin/im-notify") return h_.im_notify_api(req, res);
  // Everything unmatched lands here, including unknown "/api/" paths and install API paths outside
  // kInstallAPIPaths.
  h_.docbase(req, res);
}

}  // namespace tq
