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

// Once per process: prepares the restart of this executable (same arguments,
// folder and environment) 600 ms from now, after which this process exits with
// status 0. Returns whether the restart was scheduled.
bool ScheduleInstallSelfRestart();

// Starts `sh -c 'sleep 1; exec "$0" "$@"' EXE ARGS...` in `dir` without waiting,
// standard input from /dev/null, no inherited descriptors but 1 and 2.
Status startDelayedSelf(const std::string& exe, const std::vector<std::string>& args,
                        const std::string& dir);

}  // namespace tq::setup
