/*
 * Routes every "/admin" request and builds the shell shared by console pages. A static table maps
 * sub-paths (aliases included) to templates, menu keys, title keys and icons. A separate list
 * names JSON endpoints. Handlers for both are supplied by start-up through SetConsoleHandlers and
 * held as an immutable shared snapshot. HandleAdmin serves sign-in and OAuth paths before the
 * admin gate, then logs one audit line and dispatches. The dashboard and product agreement are
 * served from here; other pages and endpoints go through the handed-in map. ConsolePageData builds
 * the menu from the same table, showing only pages that have a handler.
 */
#include "admin/console.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>

#include "admin/audit_log.h"
#include "admin/dashboard.h"
#include "admin/login.h"
#include "admin/session.h"
#include "core/config.h"
#include "core/site_identity.h"
#include "render/i18n.h"
#include "render/install_lang.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

const std::vector<ConsolePage>& PageTable() {
  // The table is allocated once and never freed, so references returned by ConsolePages stay valid
  // for the process life. Aliases share a menu key, which MenuEntries collapses into one entry.
  static const std::vector<ConsolePage>* pages = new std::vector<ConsolePage>{
      {"/", "renderAdminDashboard", "admin_dashboard.html", "dashboard", "admin.dashboard", "bx-grid-alt"},
      {"/settings", "renderAdminSettings", "admin_settings.html", "settings", "admin.site_settings", "bx-cog"},
      {"/nav", "renderAdminNav", "admin_nav.html", "nav", "admin.nav_settings", "bx-menu"},
      {"/share", "renderAdminShare", "admin_share.html", "share", "admin.share_config", "bx-share-alt"},
      {"/share-config", "renderAdminShare", "admin_share.html", "share", "admin.share_config", "bx-share-alt"},
      {"/directories", "renderAdminDirectories", "admin_directories.html", "directories", "admin.dir_manage", "bx-folder"},
      {"/directory-meta", "renderAdminDirectories", "admin_directories.html", "directories", "admin.dir_manage", "bx-folder"},
      {"/dir-stats", "renderAdminDirStats", "admin_dir_stats.html", "dir-stats", "admin.dir_stats", "bx-bar-chart-square"},
      {"/directories-stats", "renderAdminDirStats", "admin_dir_stats.html", "dir-stats", "admin.dir_stats", "bx-bar-chart-square"},
      {"/stats", "renderAdminStats", "admin_stats.html", "stats", "admin.stats", "bx-line-chart"},
      {"/site-pages", "renderAdminSitePages", "admin_site_pages.html", "site-pages", "admin.site_pages", "bx-file"},
      {"/announcements", "renderAdminAnnouncements", "admin_announcements.html", "announcements", "admin.announcements_title", "bx-bell"},
      {"/admin-log", "renderAdminLog", "admin_log.html", "admin-log", "admin.admin_log", "bx-history"},
      {"/product-agreement", "renderAdminProductAgreement", "admin_product_agreement.html", "product-agreement", "admin.nav.product_agreement", "bx-receipt"},
      {"/db-migrate", "renderAdminMigration", "admin_migration.html", "database-migrate", "admin.db_migrate", "bx-data"},
      {"/database-migrate", "renderAdminMigration", "admin_migration.html", "database-migrate", "admin.db_migrate", "bx-data"},
      {"/database/migrate", "renderAdminMigration", "admin_migration.html", "database-migrate", "admin.db_migrate", "bx-data"},
      {"/ota", "adminOtaPage", "software_upgrade.html", "software-upgrade", "admin_ota_title", "bx-up-arrow-circle"},
      {"/software-upgrade", "adminOtaPage", "software_upgrade.html", "software-upgrade", "admin_ota_title", "bx-up-arrow-circle"},
      {"/ipgeo-upgrade", "adminIpgeoUpgradePage", "ipgeo_upgrade.html", "ipgeo-upgrade", "admin_ipgeo_upgrade_title", "bx-globe"},
      {"/im-notify", "renderAdminIMNotify", "admin_im_notify.html", "im-notify", "admin.im_notify_title", "bx-bot"},
      {"/bots", "renderAdminIMNotify", "admin_im_notify.html", "im-notify", "admin.im_notify_title", "bx-bot"},
      {"/community-bots", "renderAdminIMNotify", "admin_im_notify.html", "im-notify", "admin.im_notify_title", "bx-bot"},
  };
  return *pages;
}

// These sub-paths have no page entry. HandleAdmin reaches them only through the pages map.
constexpr const char* kEndpoints[] = {
    "/ota-list",          "/ota-verify",          "/ota-delete",          "/ota-download",
    "/ota-download-status", "/ota-download-cancel", "/ota-download-dismiss", "/schema-status",
    "/schema-migrate",    "/ipgeo-status",        "/ipgeo-check",         "/ipgeo-download",
    "/ipgeo-download-status", "/ipgeo-download-dismiss", "/notices-proxy", "/version-check",
    "/version-dismiss",
};

std::mutex g_handlers_mu;
std::shared_ptr<const ConsoleHandlers> g_handlers = std::make_shared<const ConsoleHandlers>();

// The shared_ptr is copied under the lock. A request keeps a consistent snapshot even if
// SetConsoleHandlers replaces it meanwhile.
std::shared_ptr<const ConsoleHandlers> Handlers() {
  std::lock_guard<std::mutex> lock(g_handlers_mu);
  return g_handlers;
}

// True for the pages whose handler lives here or was handed in.
bool PageServed(const ConsoleHandlers& h, const ConsolePage& p) {
  // These two sub-paths are always served because HandleAdmin renders them directly.
  std::string_view sub = p.sub_path;
  return sub == "/" || sub == "/product-agreement" || h.pages.count(p.sub_path) > 0;
}

tpl::ValueList MenuEntries(const ConsoleHandlers& h, const std::string& lang,
                           std::string_view active) {
  tpl::ValueList menu;
  std::vector<std::string_view> seen;
  for (const ConsolePage& p : PageTable()) {
    std::string_view key = p.active;
    // A key is recorded only once its page is served. For "/share" and "/share-config" (both
    // "share"), the first served one supplies the href.
    if (std::find(seen.begin(), seen.end(), key) != seen.end() || !PageServed(h, p)) continue;
    seen.push_back(key);
    tpl::ValueMap e;
    // The root page links to "/admin" itself. Others get "/admin" prepended, for example
    // "/admin/settings".
    e["href"] = std::string(std::string_view(p.sub_path) == "/" ? "/admin" : std::string("/admin") + p.sub_path);
    e["label"] = render::GetI18n().TLang(lang, p.title_key);
    e["icon"] = std::string(p.icon);
    e["key"] = std::string(key);
    e["active"] = key == active;
    menu.emplace_back(std::move(e));
  }
  return menu;
}

void OAuthNotAvailable(const Request& req, Response& res) {
  Redirect(res, 302, "/admin/login?err=oauth_failed");
}

}  // namespace

const std::vector<ConsolePage>& ConsolePages() { return PageTable(); }

const ConsolePage* FindConsolePage(std::string_view sub_path) {
  for (const ConsolePage& p : PageTable()) {
    if (sub_path == p.sub_path) return &p;
  }
  return nullptr;
}

bool IsConsoleEndpoint(std::string_view sub_path) {
  for (const char* e : kEndpoints) {
    if (sub_path == e) return true;
  }
  return false;
}

void SetConsoleHandlers(ConsoleHandlers handlers) {
  // The snapshot is built outside the lock, so only the pointer swap is done while holding it.
  auto next = std::make_shared<const ConsoleHandlers>(std::move(handlers));
  std::lock_guard<std::mutex> lock(g_handlers_mu);
  g_handlers = std::move(next);
}

std::string adminSubPath(std::string_view path) {
  std::string_view p = path;
  // Requiring more than 5 bytes before comparing 6 keeps substr within the string.
  // "/admin/settings/" becomes "/settings", and "/admin" becomes "/".
  if (p.size() > 5 && p.substr(0, 6) == "/admin") p.remove_prefix(6);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  return std::string(p);
}

void HandleAdmin(const Request& req, Response& res) {
  const std::string sub = adminSubPath(req.path);
  std::shared_ptr<const ConsoleHandlers> h = Handlers();

  // Sign-in, sign-out and OAuth paths are dispatched before requireAdmin so a signed-out user can
  // reach them.
  if (sub == "/login") return handleAdminLoginPage(req, res);
  if (sub == "/logout") return handleAdminLogoutPage(req, res);
  if (sub == "/oauth/start") return (h->oauth_start ? h->oauth_start : OAuthNotAvailable)(req, res);
  if (sub == "/oauth/callback") {
    return (h->oauth_callback ? h->oauth_callback : OAuthNotAvailable)(req, res);
  }

  // Every sub-path past the gate gets one audit line, including those that end in 404 or 405. The
  // root is logged as "index", others without the leading slash.
  if (!requireAdmin(req, res)) return;
  writeAdminLog(req, sub == "/" ? "index" : sub.substr(1));

  // These paths are answered 404 after the gate, before any table lookup.
  if (sub == "/ai" || sub == "/ai-usage") return NotFound(req, res);
  if (sub == "/announcements" && req.method != "GET" && req.method != "POST") {
    return WritePlainError(res, 405, "Method Not Allowed");
  }
  if (sub == "/") return renderAdminDashboard(req, res);
  if (sub == "/product-agreement") return renderAdminProductAgreement(req, res);
  // The pages map is consulted only for table or endpoint sub-paths. A missing or empty handler
  // falls through to 404.
  if (FindConsolePage(sub) != nullptr || IsConsoleEndpoint(sub)) {
    auto it = h->pages.find(sub);
    if (it != h->pages.end() && it->second) return it->second(req, res);
  }
  NotFound(req, res);
}

render::TemplateData ConsolePageData(const Request& req, std::string_view title_key,
                                     std::string_view active) {
  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  d.Title = render::GetI18n().TLang(d.Lang, title_key);
  d.AdminActive = std::string(active);
  attachAdminShell(&req, &d);
  d.FooterShowDevVersion = true;
  d.ShowCustomFooterEmbed = false;
  if (GetConfig() != nullptr) d.SiteName = AppSiteName();
  // The menu uses its own handler snapshot, taken when the shell is built.
  d.Extra["admin_menu"] = MenuEntries(*Handlers(), d.Lang, active);
  return d;
}

std::string formatUnixTime(int64_t seconds) {
  // Non-positive seconds, and a failed local-time conversion below, both return the same
  // placeholder.
  if (seconds <= 0) return "\xE2\x80\x94";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "\xE2\x80\x94";
  char buf[32];
  // strftime returns 0 when the text does not fit. The format gives 16 characters for four-digit
  // years, well inside 32.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

void renderAdminProductAgreement(const Request& req, Response& res) {
  // The table always has this entry, so page is never null here.
  const ConsolePage* page = FindConsolePage("/product-agreement");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  std::shared_ptr<const ConsoleHandlers> h = Handlers();
  std::string html, source, error;
  if (h->product_agreement) {
    // The loader receives the install-wizard language of the request, not the page language d.Lang
    // used for messages.
    Result<ProductAgreement> a = h->product_agreement(render::ResolveInstallLang(&req));
    if (a.ok()) {
      html = a->HTML;
      source = a->SourcePath;
    } else {
      error = render::GetI18n().TLang(d.Lang, "admin.product_agreement_read_failed");
    }
  } else {
    error = render::GetI18n().TLang(d.Lang, "admin.product_agreement_read_failed");
  }
  // An empty HTML value and empty source path are still set on failure, so the template always
  // finds these keys.
  d.Extra["AgreementHTML"] = tpl::Value::HTML(html);
  d.Extra["AgreementSourcePath"] = source;
  d.Extra["FlashError"] = error;
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

}  // namespace tq::admin
