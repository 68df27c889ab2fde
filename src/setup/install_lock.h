// The install lock ("./cache/install.lock"), the recognition of an existing
// deployment at start-up, and the restart-pending gate with its HTML notice.
// The lock is tested by a status query at every use; nothing is cached.
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/http.h"
#include "core/status.h"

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

// With the lock present: answers 403 {"success":false,"error_code":403,
// "message":"System is already installed. Install APIs are disabled."} and
// returns true. Otherwise writes nothing and returns false.
bool rejectInstallMutationIfInstalled(Response& res);

// False when the executable's path is unknown or names a throw-away build (a
// path with a "/throwaway-build/" folder, as tests use).
bool CanInstallSelfRestart();

// Once per process: prepares the restart of this executable 600 ms from
// now. The program is executed again in place of this one (restartInPlace):
// the same process id, arguments, folder and environment, so that a service
// manager or a terminal keeps the process it started. Returns whether the
// restart was scheduled. When the execution fails, the failure is logged and
// this process goes on serving.
bool ScheduleInstallSelfRestart();

// Replaces the process image with `exe` and `argv` (argv[0] included; `exe`
// alone when empty) in the current environment. Every descriptor above 2 is
// marked close-on-exec first and the signal mask cleared. Returns only on
// failure, with the exec error.
Status restartInPlace(const std::string& exe, const std::vector<std::string>& argv);

}  // namespace tq::setup
