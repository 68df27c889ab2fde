#include "admin/console_support.h"

#include <mutex>

#include "admin/session.h"
#include "core/database.h"
#include "core/schema.h"
#include "core/site_identity.h"

namespace tq::admin {

Status EnsureDirectoryStatsSchema() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    std::shared_ptr<Database> db = GetDB();
    if (db == nullptr) return;
    result = ensureDirectoryStatsTable(db.get(), db->Prefix());
  });
  return result;
}

void injectSharePageFlags(render::TemplateData* d) {
  if (d == nullptr) return;
  d->ShareBarEnabled = IsShareBarEnabled();
  d->SharePlatforms = GetSharePlatforms();
}

void InstallAdminPageHooks() {
  render::PageHooks hooks = *render::GetPageHooks();
  hooks.admin_shell = [](const Request* req, render::TemplateData* d) { attachAdminShell(req, d); };
  render::SetPageHooks(std::move(hooks));
}

}  // namespace tq::admin
