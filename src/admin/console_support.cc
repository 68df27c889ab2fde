/*
 * Glue that start-up and the page handlers use for the console: a one-time directory statistics
 * schema check, the share-bar fields of a page record, the console's request body caps, and the
 * admin_shell page hook.
 */
#include "admin/console_support.h"

#include <mutex>

#include "admin/internal/request_body.h"
#include "admin/session.h"
#include "core/envelope.h"
#include "core/database.h"
#include "core/schema.h"
#include "core/site_identity.h"

namespace tq::admin {

Status EnsureDirectoryStatsSchema() {
  static std::once_flag once;
  static Status result;
  // call_once runs the lambda once even with concurrent callers. With no database the flag is
  // still spent, so later calls never retry and return result unchanged.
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

void RegisterConsoleBodyCaps(BodyCapTable* table) {
  auto api = [](const Request&, Response& res) {
    writeJSON(res, 413, ErrorResponse{false, 413, "request body too large"});
  };
  auto page = [](const Request&, Response& res) {
    WritePlainError(res, 413, "request body too large");
  };
  table->Add({"", "/admin/login", kMaxConsoleBody, page});
  for (const char* path : {"/api/captcha", "/api/admin/login", "/api/admin/password", "/api/admin/reindex",
                           "/api/admin/reindex/schedule"}) {
    table->Add({"", path, kMaxConsoleBody, api});
  }
}

void InstallAdminPageHooks() {
  // The current hooks are copied and only admin_shell is replaced, so hooks installed elsewhere
  // survive.
  render::PageHooks hooks = *render::GetPageHooks();
  hooks.admin_shell = [](const Request* req, render::TemplateData* d) { attachAdminShell(req, d); };
  render::SetPageHooks(std::move(hooks));
}

}  // namespace tq::admin
