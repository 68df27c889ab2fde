// The daily version check, its stored reply and the prompt dismissal.
#include "hub/version_check.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/product.h"
#include "core/strutil.h"
#include "hub/hub_client.h"
#include "hub/internal/form.h"
#include "hub/internal/hooks.h"

namespace tq::hub {
namespace {

// Guards reads and writes of the install-ping file only; the stored reply and the dismissal file
// are not behind it.
std::mutex g_ping_mu;  // the version-check lock

// Objects re-encoded with their members in ascending order of their names.
Json SortedKeys(const Json& v) {
  // std::map iterates names in order, so objects at every depth come out with ascending keys while
  // arrays keep their order; for example, {"b":1,"a":{"d":2,"c":3}} becomes
  // {"a":{"c":3,"d":2},"b":1}.
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, child] : keys) out[k] = SortedKeys(*child);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& child : v) out.push_back(SortedKeys(child));
    return out;
  }
  return v;
}

// Compares the year and the day of the year in local time, so 23:59 and 00:01 of the next day are
// different days; a failed conversion gives false, and the hub is then asked.
bool SameLocalDay(int64_t a, int64_t b) {
  std::time_t ta = static_cast<std::time_t>(a), tb = static_cast<std::time_t>(b);
  std::tm ma{}, mb{};
  if (localtime_r(&ta, &ma) == nullptr || localtime_r(&tb, &mb) == nullptr) return false;
  return ma.tm_year == mb.tm_year && ma.tm_yday == mb.tm_yday;
}

void WriteFailure(Response& res) {
  ErrorResponse e;
  e.ErrorCode = 502;
  e.Message = "Version check failed.";
  writeJSON(res, 502, e);
}

}  // namespace

// A missing, empty or non-object file gives the zero state, whose last_ok_unix of 0 means no check
// today; a member of the wrong type keeps its default.
installPingState loadInstallPingStateLocked() {
  installPingState s;
  Result<std::string> raw = ReadFile(kInstallPingPath);
  if (!raw.ok() || raw->empty()) return s;
  Result<Json> j = ParseJSON(*raw);
  if (!j.ok() || !j->is_object()) return s;
  auto num = [&](const char* key, int64_t* out) {
    auto it = j->find(key);
    if (it != j->end() && it->is_number_integer()) *out = it->get<int64_t>();
  };
  int64_t fails = 0;
  num("last_ok_unix", &s.last_ok_unix);
  num("last_fail_unix", &s.last_fail_unix);
  num("fail_count", &fails);
  s.fail_count = static_cast<int>(fails);
  if (auto it = j->find("product"); it != j->end() && it->is_string()) s.product = it->get<std::string>();
  if (auto it = j->find("version"); it != j->end() && it->is_string()) s.version = it->get<std::string>();
  return s;
}

Status saveInstallPingStateLocked(const installPingState& s) {
  Json j = Json::object();
  j["last_ok_unix"] = s.last_ok_unix;
  j["last_fail_unix"] = s.last_fail_unix;
  j["fail_count"] = s.fail_count;
  if (!s.product.empty()) j["product"] = s.product;
  if (!s.version.empty()) j["version"] = s.version;
  return WriteFileAtomic(kInstallPingPath, EncodeJSONIndent(j, "  "), 0644, true);
}

// Starts from a fresh state, so every success writes last_fail_unix and fail_count as 0.
void MarkInstallPingSuccess() {
  std::lock_guard<std::mutex> lock(g_ping_mu);
  installPingState s;
  s.last_ok_unix = internal::NowUnix();
  s.product = ProductID();
  s.version = kVersion;
  (void)saveInstallPingStateLocked(s);
}

bool InstallPingDoneToday() {
  installPingState s;
  {
    std::lock_guard<std::mutex> lock(g_ping_mu);
    s = loadInstallPingStateLocked();
  }
  // The lock is released before the comparison; a last_ok_unix of 0 or below never counts as
  // today.
  return s.last_ok_unix > 0 && SameLocalDay(s.last_ok_unix, internal::NowUnix());
}

// A reply longer than the stored cap is not stored at all (an earlier copy
// is removed too), so the day's later questions ask the hub again instead of
// answering a cut or an older reply.
void CacheVersionCheckBody(const std::string& body) {
  // An empty body leaves any stored copy as it is.
  if (body.empty()) return;
  if (body.size() > kVersionBodyStoreCap) {
    (void)unlink(kVersionBodyPath);
    return;
  }
  (void)WriteFileAtomic(kVersionBodyPath, body, 0644, true);
}

std::optional<std::string> LoadCachedVersionCheckBody() {
  Result<std::string> raw = ReadFile(kVersionBodyPath);
  // An empty stored file counts as no stored reply.
  if (!raw.ok() || raw->empty()) return std::nullopt;
  return *raw;
}

versionDismissState loadVersionDismissState() {
  versionDismissState s;
  Result<std::string> raw = ReadFile(kVersionDismissPath);
  if (!raw.ok() || raw->empty()) return s;
  Result<Json> j = ParseJSON(*raw);
  if (!j.ok() || !j->is_object()) return s;
  if (auto it = j->find("dismissed_version"); it != j->end() && it->is_string()) {
    s.dismissed_version = it->get<std::string>();
  }
  if (auto it = j->find("close_until"); it != j->end() && it->is_number_integer()) {
    s.close_until = it->get<int64_t>();
  }
  if (auto it = j->find("updated_at"); it != j->end() && it->is_number_integer()) {
    s.updated_at = it->get<int64_t>();
  }
  return s;
}

// Taking the state by value keeps the updated_at stamp out of the caller's copy.
Status saveVersionDismissState(versionDismissState s) {
  s.updated_at = internal::NowUnix();
  Json j = Json::object();
  j["dismissed_version"] = s.dismissed_version;
  j["close_until"] = s.close_until;
  j["updated_at"] = s.updated_at;
  return WriteFileAtomic(kVersionDismissPath, EncodeJSONIndent(j, "  "), 0644, true);
}

void applyVersionDismissSuppress(Json* data) {
  if (data == nullptr || !data->is_object()) return;
  versionDismissState d = loadVersionDismissState();
  // Only a close_until strictly after now suppresses; the default of 0 never does.
  bool suppress = d.close_until > internal::NowUnix();
  if (!suppress) {
    std::string latest;
    auto it = data->find("latest");
    // A non-string latest is compared as its JSON text: the number 2 becomes "2".
    if (it != data->end() && !it->is_null()) latest = it->is_string() ? it->get<std::string>() : EncodeJSON(*it);
    latest = std::string(TrimSpace(latest));
    // Both sides must be non-empty, so an empty dismissal never matches.
    suppress = !latest.empty() && !d.dismissed_version.empty() && latest == d.dismissed_version;
  }
  if (suppress) (*data)["suppress_prompt"] = true;
}

void writeVersionCheckJSON(Response& res, const std::string& body) {
  std::string out = body;
  Result<Json> j = ParseJSON(body);
  // A body that does not parse, or has no object `data`, goes out byte for byte.
  if (j.ok() && j->is_object()) {
    auto d = j->find("data");
    if (d != j->end() && d->is_object()) {
      // `data` is changed in place inside j, so the re-encoding below carries suppress_prompt.
      applyVersionDismissSuppress(&*d);
      out = EncodeJSON(SortedKeys(*j));
    }
  }
  res.status = 200;
  SetBody(res, std::move(out), "application/json; charset=utf-8");
}

Status persistVersionDismiss(std::string_view type, std::string_view v) {
  versionDismissState d = loadVersionDismissState();
  // For example, " Version " counts as the version type.
  if (AsciiLower(TrimSpace(type)) == "version") {
    std::string ver(TrimSpace(v));
    if (!ver.empty()) d.dismissed_version = ver;
  } else {
    // For example, at now 1000, close_until becomes 87400; each later close counts again from its
    // own now.
    d.close_until = internal::NowUnix() + 86400;
  }
  return saveVersionDismissState(d);
}

void adminVersionCheck(const Request& req, Response& res) {
  if (req.method != "GET") return WritePlainError(res, 405, "Method Not Allowed");
  // The stored reply is used only without fresh=1 and after a success today; with no stored reply
  // the hub is asked anyway.
  if (QueryFirst(req, "fresh") != "1" && InstallPingDoneToday()) {
    std::optional<std::string> cached = LoadCachedVersionCheckBody();
    if (cached && !cached->empty()) return writeVersionCheckJSON(res, *cached);
  }
  const std::string url = officialHubAPIURL(kHubVersionPath, hubVersionQuery());
  if (hubDebugOn()) Logf("[adminVersionCheck] GET {}", url);
  HubGetResult got = hubGet(url, std::chrono::seconds(15), kHubReplyCap);
  if (!got.got_head) {
    Logf("[adminVersionCheck] request version API failed: {} url={}", got.error.message(), url);
    return WriteFailure(res);
  }
  if (got.status != 200) {
    Logf("[adminVersionCheck] version API returned status: {} url={}", got.status, url);
    return WriteFailure(res);
  }
  // A 200 head whose body broke off or passed the cap.
  if (!got.error.ok()) return WriteFailure(res);  // broken off or over the cap: nothing stored
  // The day is marked before the body is stored, so when storing fails or the body is too long,
  // later calls today find no stored reply and ask the hub again.
  MarkInstallPingSuccess();
  CacheVersionCheckBody(got.body);
  writeVersionCheckJSON(res, got.body);
}

void adminVersionDismiss(const Request& req, Response& res) {
  if (req.method != "POST") return WritePlainError(res, 405, "Method Not Allowed");
  (void)persistVersionDismiss(TrimSpace(internal::FormOrQuery(req, "type")),
                              TrimSpace(internal::FormOrQuery(req, "v")));
  SuccessResponse ok;
  ok.Message = "ok";
  writeJSON(res, 200, ok);
}

}  // namespace tq::hub
