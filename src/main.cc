// The process: settles the product identity, chooses install mode or installed
// mode by the install lock, starts what that mode needs in a fixed order,
// builds the outer route table and serves HTTP until the process ends.
#include <signal.h>

#include <string>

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
#include "engine/reindex_scheduler.h"
#include "setup/install_lock.h"

namespace {

using namespace tq;

void StartInstallMode() {
  Logf("not installed — open /install ({})", kVariantName);
}

void StartInstalledMode() {
  Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
  if (!loaded.ok()) Fatalf("load config: {}", loaded.status().message());
  Status db = InitDB(**loaded);
  if (!db.ok()) Fatalf("init db: {}", db.message());
  EnsureSchema(GetDB().get());
  Status migrations = EnsureSchemaMigrationsReady();
  if (!migrations.ok()) Logf("schema migrations: {}", migrations.message());
  Status ai = EnsureAISettings();
  if (!ai.ok()) Logf("ensure ai settings: {}", ai.message());
  Logf("edition: {} ({})", kVariantName, kVariantQuery);
  // The document root, created with its parents; a failure is ignored.
  (void)MakeDirs((*loaded)->Document.Root, 0755);
  engine::StartReindexScheduler();
}

RouterHandlers WireRouter() {
  RouterHandlers h;
  h.needs_post_install_restart = setup::NeedsPostInstallRestart;
  h.install_restart_required = setup::ServeInstallRestartRequired;
  return h;
}

ListenOptions ListenAddress() {
  ListenOptions opt;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) {
    Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
    if (loaded.ok()) cfg = *loaded;
  }
  if (cfg != nullptr) {
    if (!cfg->Server.Host.empty()) opt.host = cfg->Server.Host;
    if (cfg->Server.Port > 0) opt.port = static_cast<int>(cfg->Server.Port);
  }
  return opt;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);

  const std::string product_id = BuildProductID();
  SetOfficialBrand(product_id, GetBrandURL());
  setup::TryMigrateInstallLock();
  if (InstallLockPresent()) {
    StartInstalledMode();
  } else {
    StartInstallMode();
  }

  Router router(WireRouter());
  OuterHandlers outer;
  outer.router = [&router](const Request& req, Response& res) { router.Route(req, res); };
  RouteTable routes = BuildOuterRouteTable(std::move(outer));

  ListenOptions listen = ListenAddress();
  const std::string addr = listen.host + ":" + std::to_string(listen.port);
  Logf("{} {} ({}) listening on http://{}", GetProductName(), kVersion, kVariantName, addr);
  Logf("brand={} locale={} product={}", GetBrandTeam(), GetDefaultLocale(), product_id);

  Status s = ListenAndServe(listen, [&routes](const Request& req, Response& res) {
    routes.Serve(req, res);
  });
  FatalLine(s.message());
}
