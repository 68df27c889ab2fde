// The process: settles the product identity, chooses install mode or installed
// mode by the install lock, starts what that mode needs in a fixed order,
// builds the outer route table and serves HTTP until the process ends.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/admin_log_view.h"
#include "admin/captcha.h"
#include "admin/console.h"
#include "admin/console_support.h"
#include "admin/dashboard.h"
#include "admin/directories.h"
#include "admin/directory_stats.h"
#include "admin/favicon_store.h"
#include "admin/login.h"
#include "admin/nav_share_pages.h"
#include "admin/oauth_flow.h"
#include "admin/password.h"
#include "admin/reindex_api.h"
#include "admin/session.h"
#include "admin/settings_body_caps.h"
#include "admin/site_settings_page.h"
#include "admin/site_editors.h"
#include "admin/stats.h"
#include "admin/uploads.h"
#include "core/ai_settings.h"
#include "core/config.h"
#include "core/database.h"
#include "core/fsutil.h"
#include "core/http_front.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/product.h"
#include "core/router.h"
#include "core/schema.h"
#include "engine/job_status.h"
#include "engine/reindex.h"
#include "engine/reindex_scheduler.h"
#include "hub/console_pages.h"
#include "hub/ipgeo.h"
#include "im/admin_page.h"
#include "im/community.h"
#include "im/doc_notify.h"
#include "im/settings.h"
#include "render/assets.h"
#include "render/i18n.h"
#include "render/lang_flags.h"
#include "render/templates.h"
#include "setup/agreement.h"
#include "setup/install_action.h"
#include "setup/install_api.h"
#include "setup/install_lock.h"
#include "site/ai_usage.h"
#include "site/announcements.h"
#include "setup/migrate_wizard.h"
#include "site/doc_page.h"
#include "site/engagement.h"
#include "site/llms_answer.h"
#include "site/pages.h"
#include "site/site_pages.h"

namespace {

using namespace tq;

// No config exists yet, so the translator and the templates come from the fixed default folders,
// and the language switch stays off.
void StartInstallMode() {
  Logf("not installed — open /install ({})", kVariantName);
  render::InitI18n("./language", GetDefaultLocale());
  render::GetI18n().SetLanguageSwitchAllowed(false);
  render::InitTemplates("./template/default");
}

void StartInstalledMode() {
  // Only the config and database failures end the process; every later step logs its error and
  // continues.
  Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
  if (!loaded.ok()) Fatalf("load config: {}", loaded.status().message());
  Status db = InitDB(**loaded);
  if (!db.ok()) Fatalf("init db: {}", db.message());
  // The schema comes before its migrations and before the per-feature tables, which write into the
  // opened database.
  EnsureSchema(GetDB().get());
  Status migrations = EnsureSchemaMigrationsReady();
  if (!migrations.ok()) Logf("schema migrations: {}", migrations.message());
  Status ipgeo = hub::InitIPGeo("", (*loaded)->IPGeo.V4XDBPath, (*loaded)->IPGeo.V6XDBPath);
  if (!ipgeo.ok()) Logf("warn: ip2region not loaded (admin IP geo unavailable): {}", ipgeo.message());
  Status doc_stats = site::EnsureDocStatsSchema();
  if (!doc_stats.ok()) Logf("ensure doc_stats schema: {}", doc_stats.message());
  Status ai = EnsureAISettings();
  if (!ai.ok()) Logf("ensure ai settings: {}", ai.message());
  site::EnsureAIUsageTables();
  // Loading here publishes the IM settings before the first request; a failure is tried again by
  // the next call, such as one from CommunityPageVisibleNow.
  Status im_settings = im::EnsureIMNotifySettings();
  if (!im_settings.ok()) Logf("ensure im notify settings: {}", im_settings.message());
  Logf("edition: {} ({})", kVariantName, kVariantQuery);
  const Config& cfg = **loaded;
  // The translator and templates wait for the config because their folders, default locale and
  // switch come from it; an empty entry falls back to the install-mode defaults.
  render::InitI18n(cfg.Language.Path.empty() ? "./language" : cfg.Language.Path,
                   cfg.Language.Default.empty() ? GetDefaultLocale() : cfg.Language.Default);
  render::GetI18n().SetLanguageSwitchAllowed(cfg.Language.EnableSwitch);
  render::InitTemplates(cfg.Template.Path.empty() ? "./template/default" : cfg.Template.Path);
  Status dir_stats = admin::EnsureDirectoryStatsSchema();
  if (!dir_stats.ok()) Logf("ensure directory stats: {}", dir_stats.message());
  // The document root, created with its parents; a failure is ignored.
  (void)MakeDirs((*loaded)->Document.Root, 0755);
  // The scheduler starts last, once the database, tables, translator and document root are in
  // place.
  engine::StartReindexScheduler();
}

// The texts of index jobs and directory states come from the translator.
void WireIndexTexts() {
  engine::IndexTextHooks texts;
  // The hooks look the translator up on each call, so wiring them in main before either mode sets
  // it up still gives jobs the translator of that mode.
  texts.translate = [](std::string_view lang, std::string_view key) {
    return render::GetI18n().TLang(lang, key);
  };
  texts.default_lang = [] { return render::GetI18n().DefaultLang(); };
  engine::SetIndexTextHooks(std::move(texts));
}

// The IM notices after each reindex job, and the community page's footer
// link and sitemap entry.
void WireIM() {
  // Each finished reindex job hands its changes to the IM notifier; the second hook is left empty.
  engine::SetReindexHooks({im::NotifyDocChanges, nullptr});
  // The current page hooks are copied and only the community test is replaced, so fields already
  // set are kept.
  render::PageHooks hooks = *render::GetPageHooks();
  hooks.community_page_visible = im::CommunityPageVisibleNow;
  render::SetPageHooks(std::move(hooks));
}

RouterHandlers WireRouter() {
  RouterHandlers h;
  h.needs_post_install_restart = setup::NeedsPostInstallRestart;
  h.install_restart_required = setup::ServeInstallRestartRequired;
  h.install_page = setup::HandleInstallPage;
  h.install_apis = {
      {"/api/install", setup::HandleInstallAPI},
      {"/api/install/check", setup::HandleCheckInstall},
      {"/api/install/version", setup::HandleInstallVersionAPI},
      {"/api/install/terms", setup::HandleInstallTermsAPI},
      {"/api/install/i18n", setup::HandleInstallI18n},
      {"/api/install/languages", setup::HandleInstallLanguages},
      {"/api/install/database-options", setup::HandleInstallDatabaseOptions},
      {"/api/install/check-config", setup::HandleCheckConfig},
      {"/api/install/import-database", setup::HandleImportDatabase},
  };
  h.robots_txt = site::RobotsTxtHandler;
  h.sitemap_xml = site::SitemapXMLHandler;
  h.apis["/api/search"] = site::HandleSearchAPI;
  h.apis["/api/doc/engagement"] = site::HandleDocEngagementAPI;
  h.apis["/llms.txt"] = site::HandleLlmsTxt;
  h.llms_full = site::HandleLlmsFullTxt;
  h.search_page = site::HandleSearchPage;
  h.announcements = site::HandlePublicAnnouncements;
  h.is_public_site_page = [](const std::string& path) { return site::IsPublicSitePagePath(path); };
  h.public_site_page = site::HandlePublicSitePage;
  h.home = site::HandleHome;
  h.docbase = site::HandleDocbasePath;
  h.apis["/api/captcha"] = admin::HandleCaptchaAPI;
  h.apis["/api/admin/login"] = admin::HandleAdminLoginAPI;
  h.apis["/api/admin/logout"] = admin::HandleAdminLogoutAPI;
  h.apis["/api/admin/password"] = admin::HandleAdminPasswordAPI;
  h.apis["/api/admin/dashboard"] = admin::HandleAdminDashboardAPI;
  h.apis["/api/admin/reindex"] = admin::HandleAdminReindexAPI;
  h.apis["/api/admin/reindex/progress"] = admin::HandleAdminReindexProgressAPI;
  h.apis["/api/admin/reindex/jobs"] = admin::HandleAdminReindexJobsAPI;
  h.apis["/api/admin/reindex/schedule"] = admin::HandleAdminReindexScheduleAPI;
  h.apis["/api/admin/directories"] = admin::HandleAdminDirectoriesAPI;
  h.apis["/api/admin/dir-stats"] = admin::HandleAdminDirStatsAPI;
  h.apis["/api/admin/stats"] = admin::HandleAdminStatsAPI;
  h.apis["/api/admin/settings"] = admin::HandleAdminSettingsAPI;
  h.apis["/api/admin/nav"] = admin::HandleAdminNavAPI;
  // Two paths lead to the same share handler, as the console pages do for "/share" and
  // "/share-config".
  h.apis["/api/admin/share"] = admin::HandleAdminShareAPI;
  h.apis["/api/admin/share-config"] = admin::HandleAdminShareAPI;
  h.apis["/api/admin/logo-upload"] = admin::HandleAdminLogoUpload;
  h.apis["/api/admin/favicon"] = admin::HandleAdminFaviconUpload;
  h.apis["/api/admin/favicon/clear"] = admin::HandleAdminFaviconClear;
  h.apis["/api/admin/oauth/status"] = admin::HandleAdminOAuthStatusAPI;
  h.apis["/api/admin/oauth/unlink"] = admin::HandleAdminOAuthUnlinkAPI;
  h.apis["/api/admin/database/migrate"] = setup::HandleAdminDatabaseMigrateAPI;
  h.apis["/api/admin/database/migrate/progress"] = setup::HandleAdminDatabaseMigrateProgressAPI;
  h.admin = admin::HandleAdmin;
  h.community = im::HandleCommunityPage;
  h.im_notify_api = im::HandleAdminIMNotifyAPI;
  return h;
}

// Temporary files of saves that a killed process left beside config.json and
// the settings files under ./cache.
void RemoveUnfinishedSaves() {
  // The working folder, where config.json lies, is searched with depth 0 and ./cache with depth 3;
  // each removed file is logged.
  for (const auto& [dir, depth] : {std::pair<const char*, int>{".", 0}, {"./cache", 3}}) {
    for (const std::string& path : RemoveStaleSaveTemporaries(dir, depth)) {
      Logf("removed the temporary file of an interrupted save: {}", path);
    }
  }
}

// In installed mode the published config is used; otherwise config.json is read directly, and when
// that fails the listener keeps all its defaults.
ListenOptions ListenAddress() {
  ListenOptions opt;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) {
    Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
    if (loaded.ok()) cfg = *loaded;
  }
  if (cfg != nullptr) {
    if (!cfg->Server.Host.empty()) opt.host = cfg->Server.Host;
    // A port above 65535 ends the process; 0 or less keeps the default port, as an empty host or a
    // request size of 0 or less keeps its default.
    if (cfg->Server.Port > 65535) {
      Fatalf("listen tcp {}:{}: invalid port", opt.host, cfg->Server.Port);
    }
    if (cfg->Server.Port > 0) opt.port = static_cast<int>(cfg->Server.Port);
    if (cfg->Server.MaxRequestSize > 0) {
      opt.max_request_size = static_cast<uint64_t>(cfg->Server.MaxRequestSize);
    }
  }
  // The console's body caps go in first, then one entry per settings cap, with its too-large
  // answer moved across.
  admin::RegisterConsoleBodyCaps(&opt.body_caps);
  for (admin::SettingsBodyCap& cap : admin::SettingsBodyCaps()) {
    opt.body_caps.Add({cap.method, cap.path, cap.max_bytes, std::move(cap.too_large)});
  }
  return opt;
}

#ifdef TQ_TEST_HOOKS
// Test builds: "TQ_TEST_HTTP_TIMEOUTS_MS" = "idle,head,body,write" shortens
// the listener's time-outs so that the tests need not wait for the real ones.
void TestHTTPTimeouts(ListenOptions* opt) {
  const char* env = std::getenv("TQ_TEST_HTTP_TIMEOUTS_MS");
  if (env == nullptr) return;
  long v[4] = {0, 0, 0, 0};
  // All four numbers must parse or nothing changes; "200,500,1000,1000" sets idle to 200 ms, head
  // to 500 ms, and body and write to 1 s each.
  if (std::sscanf(env, "%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3]) != 4) return;
  opt->timeouts.idle = std::chrono::milliseconds(v[0]);
  opt->timeouts.head = std::chrono::milliseconds(v[1]);
  opt->timeouts.body = std::chrono::milliseconds(v[2]);
  opt->timeouts.write = std::chrono::milliseconds(v[3]);
}
#endif

}  // namespace

// The allocator is jemalloc (linked in), which reads this at its start. A
// page's buffers, records and answers are many blocks that live for one
// request and are often freed on another thread than the one that made
// them; jemalloc serves them from per-thread caches (measured: server CPU
// per document page -15 %, per search -30 %, beside glibc's allocator).
// Its background thread hands memory that bursts left unused (large request
// bodies) back to the system after a few seconds, also while the server is
// idle.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}

int main() {
  // A write to a client that has gone away then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Runs first, before anything reads config.json or the files under ./cache.
  RemoveUnfinishedSaves();

  const std::string product_id = BuildProductID();
  // The brand is set before any logging or rendering that names it.
  SetOfficialBrand(product_id, GetBrandURL());
  // Runs before the lock test below, so a lock migrated here decides the mode.
  setup::TryMigrateInstallLock();
  // The hooks are wired before StartInstalledMode starts the reindex scheduler, so a job that runs
  // already has its texts and its IM notices.
  WireIndexTexts();
  admin::InstallAdminPageHooks();
  WireIM();
  admin::ConsoleHandlers console;
  // Several paths share one renderer, such as "/directories" and "/directory-meta".
  console.pages["/directories"] = admin::renderAdminDirectories;
  console.pages["/directory-meta"] = admin::renderAdminDirectories;
  console.pages["/dir-stats"] = admin::renderAdminDirStats;
  console.pages["/directories-stats"] = admin::renderAdminDirStats;
  console.pages["/stats"] = admin::renderAdminStats;
  console.pages["/settings"] = admin::renderAdminSettings;
  console.pages["/nav"] = admin::renderAdminNav;
  console.pages["/share"] = admin::renderAdminShare;
  console.pages["/share-config"] = admin::renderAdminShare;
  console.oauth_start = admin::HandleAdminOAuthStart;
  console.oauth_callback = admin::HandleAdminOAuthCallback;
  for (const char* page : {"/im-notify", "/bots", "/community-bots"}) {
    console.pages[page] = im::renderAdminIMNotify;
  }
  site::InstallSitePageHooks();
  console.pages["/site-pages"] = admin::renderAdminSitePages;
  console.pages["/announcements"] = admin::renderAdminAnnouncements;
  // An error from loading the agreement is passed on as the result; otherwise its HTML and path
  // are given.
  console.product_agreement = [](const std::string& lang) -> Result<admin::ProductAgreement> {
    setup::AgreementHTML a = setup::LoadProductAgreementHTML(lang);
    if (!a.status.ok()) return a.status;
    return admin::ProductAgreement{a.html, a.path};
  };
  console.pages["/admin-log"] = admin::renderAdminLog;
  for (const char* sub : {"/database-migrate", "/db-migrate", "/database/migrate"}) {
    console.pages[sub] = setup::renderAdminMigration;
  }
  hub::AddHubConsolePages(&console.pages);
  admin::SetConsoleHandlers(std::move(console));
  // The admin log labels addresses through the IP lookup, which only installed mode loads.
  admin::SetAdminLogPlaceLabeler(
      [](std::string_view ip, std::string_view lang) { return hub::IPGeoLabel(ip, lang); });
  // The install module checks admin sessions and hashes passwords through these callbacks.
  setup::SetInstallAdminCheck(
      [](const Request& req) { return admin::GetCurrentAdmin(req).has_value(); });
  setup::SetInstallPasswordHasher(
      [](const std::string& password) { return admin::HashPassword(password); });
  // The mode is chosen once per process, by whether the install lock exists.
  if (InstallLockPresent()) {
    StartInstalledMode();
  } else {
    StartInstallMode();
  }

  // The router and the route table live in main's frame and are captured by reference; they stay
  // valid while ListenAndServe runs, since main goes on only after it returns.
  Router router(WireRouter());
  OuterHandlers outer;
  // Asset links carry the program version.
  render::SetAssetVersion(kVersion);
  outer.language_asset = render::ServeLanguagePackAsset;
  outer.favicon = admin::ServeFavicon;
  outer.router = [&router](const Request& req, Response& res) { router.Route(req, res); };
  RouteTable routes = BuildOuterRouteTable(std::move(outer));

  // The listen options are read after StartInstalledMode, so in installed mode GetConfig already
  // holds the loaded config.
  ListenOptions listen = ListenAddress();
#ifdef TQ_TEST_HOOKS
  TestHTTPTimeouts(&listen);
#endif
  const std::string addr = listen.host + ":" + std::to_string(listen.port);
  Logf("{} {} ({}) listening on http://{}", GetProductName(), kVersion, kVariantName, addr);
  Logf("brand={} locale={} product={}", GetBrandTeam(), GetDefaultLocale(), product_id);

  // The route table decides which requests count as quick for the server.
  listen.quick = [&routes](const Request& req) { return routes.IsQuick(req); };
  Status s = ListenAndServe(std::move(listen), [&routes](const Request& req, Response& res) {
    routes.Serve(req, res);
  });
  // Whatever status ListenAndServe returns with is reported through FatalLine.
  FatalLine(s.message());
}
