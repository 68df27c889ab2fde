// The version check of the console and the dismissal of its update prompt:
// at most one hub question per local calendar day (the first reply with
// status 200 is stored with its day; "fresh=1" asks again), every answer
// marked with `suppress_prompt` when the administrator dismissed the offered
// version or closed the prompt for 24 hours. Files, under the working
// folder: "cache/install_ping.json" (behind the version-check lock),
// "cache/install_ping_version_body.json" and "./cache/version_dismiss.json"
// (whole-file replacements). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::hub {

inline constexpr const char* kInstallPingPath = "cache/install_ping.json";
inline constexpr const char* kVersionBodyPath = "cache/install_ping_version_body.json";
inline constexpr const char* kVersionDismissPath = "./cache/version_dismiss.json";
// The largest reply that is stored; a longer one is answered but not stored.
inline constexpr size_t kVersionBodyStoreCap = 65536;

struct installPingState {
  int64_t last_ok_unix = 0;
  int64_t last_fail_unix = 0;
  int fail_count = 0;
  std::string product;  // left out when empty
  std::string version;  // left out when empty
};

struct versionDismissState {
  std::string dismissed_version;
  int64_t close_until = 0;
  int64_t updated_at = 0;
};

// "/version-check" under "/admin", GET, query `fresh`: the day's stored reply
// or the hub's, with the dismissal applied. A failed hub call answers 502
// "Version check failed.".
void adminVersionCheck(const Request& req, Response& res);

// "/version-dismiss" under "/admin", POST only (405 otherwise: a GET changes
// nothing), form fields `type` and `v` (query or URL-encoded body): records
// the dismissal and answers {"success":true,"message":"ok"}.
void adminVersionDismiss(const Request& req, Response& res);

// Writes a reply to the page: a JSON object whose `data` is an object gets
// the dismissal applied and is encoded again (compact, keys sorted); any
// other body goes out as it came. Status 200, JSON content type.
void writeVersionCheckJSON(Response& res, const std::string& body);

// Sets data.suppress_prompt true when the prompt is closed or data.latest
// (trimmed) is the dismissed version. Reads the dismissal file each time.
void applyVersionDismissSuppress(Json* data);

// type "version" (any case, trimmed) records `v` (or keeps the stored one
// when blank); any other type closes every prompt for 86400 seconds.
Status persistVersionDismiss(std::string_view type, std::string_view v);

void MarkInstallPingSuccess();
bool InstallPingDoneToday();
// Stores at most the first kVersionBodyStoreCap bytes; see the .cc for the
// handling of longer replies.
void CacheVersionCheckBody(const std::string& body);
std::optional<std::string> LoadCachedVersionCheckBody();

// Require: the version-check lock is held.
installPingState loadInstallPingStateLocked();
Status saveInstallPingStateLocked(const installPingState& s);

versionDismissState loadVersionDismissState();
Status saveVersionDismissState(versionDismissState s);

}  // namespace tq::hub
