// The administrator's side of the data migration: the console page
// "/admin/database-migrate" (aliases "/admin/db-migrate" and
// "/admin/database/migrate") with its form actions connect, run, switch and
// reset, and the JSON APIs "/api/admin/database/migrate" (preflight, run,
// switch) and "/api/admin/database/migrate/progress". Their gate also admits
// a signed-in administrator found only in the migration's source while a
// migration is between "prepare" and "finalize". Handlers keep no state;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/session.h"
#include "core/database.h"
#include "core/http.h"
#include "core/json.h"
#include "render/page_data.h"
#include "setup/migrate_session.h"

namespace tq::setup {

// The console page key of the wizard and the path its redirects name.
inline constexpr const char* kMigratePagePath = "/admin/database-migrate";

// The gate of the form actions and both APIs: the current administrator of
// the active database, else authorizeDatabaseMigrateFromSource. When it
// refuses it has answered (401 "unauthorized" under "/api/", else 302 to
// "/admin/login").
bool requireDatabaseMigrate(const Request& req, Response& res);

// With a session whose completed list holds "prepare" but not "finalize":
// the administrator of the request's valid session cookies as found in the
// migration's source database (and equal to the configured admin user name
// when one is set). None otherwise.
std::optional<admin::AdminIdentity> authorizeDatabaseMigrateFromSource(const Request& req);

// The admins row of the claim's id (above 0) on `db` whose username equals
// the claim's name exactly and whose password hash signed the claim's token;
// none on any failure.
std::optional<admin::AdminIdentity> getAdminFromDB(Database* db, const admin::SessionClaim& claim);

// The page for every method; POST runs a form action (handleAdminMigrationPOST).
void renderAdminMigration(const Request& req, Response& res);
void handleAdminMigrationPOST(const Request& req, Response& res);
// The page showing a failure (status 200).
void renderMigrationError(const Request& req, Response& res, std::string_view step,
                          std::string_view message);
// Fills the page record's Extra entries (all but url_direction, which the
// caller sets first): probe, session, steps, progress and run flags.
void fillMigrationWizardExtra(render::TemplateData* d, std::string_view step, bool auto_run,
                              std::string_view error);

// The `data` of a successful run through the API.
Json buildMigrateStepPayload(const Request& req, std::string_view step,
                             const DBMigrateSession& session);
// The `data` of the preflight (GET on the migrate API, and after a switch).
Json migrationPreflight();

void HandleAdminDatabaseMigrateAPI(const Request& req, Response& res);
void HandleAdminDatabaseMigrateProgressAPI(const Request& req, Response& res);

// A form field of a wizard request: from a JSON body (Content-Type naming
// JSON; numbers and booleans as their text), else from a URL-encoded body,
// else from the query string. "" when absent.
std::string MigrateFormValue(const Request& req, std::string_view key);

}  // namespace tq::setup
