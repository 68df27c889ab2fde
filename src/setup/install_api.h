// The install wizard: the page "./install/index.html" with the wizard's
// language bundles written into it, and the JSON calls under "/api/install/"
// (installed state, version, agreement, bundles, languages, database choice,
// schema import). Handlers keep no state; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/database.h"
#include "core/http.h"
#include "core/json.h"

namespace tq::setup {

void HandleInstallPage(const Request& req, Response& res);
void HandleCheckInstall(const Request& req, Response& res);
void HandleInstallVersionAPI(const Request& req, Response& res);
void HandleInstallTermsAPI(const Request& req, Response& res);
void HandleInstallI18n(const Request& req, Response& res);
void HandleInstallLanguages(const Request& req, Response& res);
void HandleInstallDatabaseOptions(const Request& req, Response& res);
void HandleCheckConfig(const Request& req, Response& res);
void HandleImportDatabase(const Request& req, Response& res);

// Whether a request carries a signed-in administrator's session; start-up
// installs the console's test. Without it nobody counts as signed in.
void SetInstallAdminCheck(std::function<bool(const Request&)> check);

// Applies the posted database choice (JSON body, any content type) to a copy
// of `cfg` and saves it. Errors: "invalid argument", the JSON error, the save error.
Status applyInstallDatabaseChoice(const Config* cfg, const Request& req);
// Opens (and publishes) the database of `cfg` and runs "SELECT 1".
Result<std::shared_ptr<Database>> openInstallDatabase(const Config* cfg);
// ("MySQL", mysql database) or ("SQLite", sqlite path or "./data/tolvanic.db").
std::pair<std::string, std::string> installDatabaseLabel(const Config& cfg);
// Runs the install SQL of the published configuration's type, then EnsureSchema.
Status applySchema(Database* db);

// A JSON object with its keys in byte order, as flat answers are written.
Json SortedObject(std::initializer_list<std::pair<const char*, Json>> members);

}  // namespace tq::setup
