// The request router: decides from the normalised request path alone which
// handler answers (crawler files, install wizard, the not-installed and
// restart-pending answers, APIs, console, public pages, and last the document
// path handler). A POST, PUT, PATCH or DELETE to the console ("/admin",
// "/api/admin/") or the install APIs ("/api/install") that another site sent
// is refused with 403 before any of them runs. Handlers of the higher
// modules are handed in by start-up; an entry left empty answers 404
// "404 page not found". Immutable once built; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "core/http.h"

namespace tq {

inline constexpr const char* kInstallLockPath = "./cache/install.lock";

// True when a status query on the install lock succeeds.
bool InstallLockPresent();

// The handlers the router dispatches to, wired by start-up.
struct RouterHandlers {
  Handler robots_txt;
  Handler sitemap_xml;
  Handler install_page;
  // The install APIs, by exact path ("/api/install", "/api/install/check", ...).
  std::map<std::string, Handler> install_apis;
  // True while the lock exists but this process holds no database handle.
  std::function<bool()> needs_post_install_restart;
  Handler install_restart_required;
  // The admin and public APIs (and "/llms.txt"), by exact path.
  std::map<std::string, Handler> apis;
  Handler admin;
  Handler search_page;
  Handler announcements;
  Handler community;
  std::function<bool(const std::string&)> is_public_site_page;
  Handler public_site_page;
  Handler home;
  Handler llms_full;
  Handler im_notify_api;
  Handler docbase;
};

// The exact paths of the install APIs, in routing order.
extern const char* const kInstallAPIPaths[9];
// The exact paths of the admin and public APIs, in routing order.
extern const char* const kRoutedAPIPaths[26];

class Router {
 public:
  explicit Router(RouterHandlers handlers);

  void operator()(const Request& req, Response& res) const { Route(req, res); }
  void Route(const Request& req, Response& res) const;

 private:
  RouterHandlers h_;                                   // constant after construction
  std::unordered_map<std::string, Handler> install_;   // constant after construction
  std::unordered_map<std::string, Handler> apis_;      // constant after construction
};

}  // namespace tq
