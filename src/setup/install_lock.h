// The install lock ("./cache/install.lock"), the recognition of an existing
// deployment at start-up, and the restart-pending gate with its HTML notice.
// The lock is tested by a status query at every use; nothing is cached.
// Safe from any thread.
#pragma once

#include <string>

#include "core/http.h"

namespace tq::setup {

// The lock text: "<product name> (<product id>) installed!\n".
std::string installLockBody();

// At start-up, before the lock is tested: when the lock is missing and
// "config.json" exists, loads it (publishing it) and opens its database; when
// the admins table holds a row, writes the lock. Every other outcome is silent.
void TryMigrateInstallLock();

// True when the lock exists and this process holds no database handle.
bool NeedsPostInstallRestart();

// The 503 HTML page asking the operator to restart the service.
void ServeInstallRestartRequired(const Request& req, Response& res);

}  // namespace tq::setup
