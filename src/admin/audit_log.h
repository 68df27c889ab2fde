// The audit log: one JSON line per console request behind the gate and per
// administrative act, appended to one file per local day in
// "./cache/admin_log" ("YYYY-MM-DD.log"). Query values under secret-looking
// keys are written redacted. Also the client address of a request. Safe from
// any thread: each line is written with one append-mode write.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"

namespace tq::admin {

inline constexpr const char* kAdminLogDir = "./cache/admin_log";
inline constexpr const char* kRedacted = "REDACTED";

// One line of the log.
struct AdminLogRecord {
  std::string Time;      // time: local "YYYY-MM-DD HH:MM:SS"
  int64_t TS = 0;        // ts: Unix seconds
  std::string Username;  // username: the current admin, else "guest"
  std::string IP;        // ip
  std::string IPGeo;     // ip_geo, left out when empty
  std::string Act;       // act
  std::string Method;    // method
  std::string Path;      // path, percent-decoded
  std::string UserAgent; // user_agent
  std::string Query;     // query: the raw query, redacted
  bool IsSuspicious = false;  // is_suspicious
};

Json ToJSON(const AdminLogRecord& r);



// True for query keys whose values are secrets: a key holding "password",
// "passwd", "secret" or "token", or with a word (split at non-alphanumerics)
// among pass, pwd, key, apikey, auth, authorization, credential(s), sig,
// signature, session, cookie, code, state, otp, ticket, nonce. Any case.
bool IsSecretQueryKey(std::string_view key);

// The raw query with the value of every secret key replaced by "REDACTED";
// other pairs stay as sent, in their order.
std::string RedactQueryForLog(std::string_view raw_query);

// False for the acts that are never written (status polling endpoints).
bool ShouldLogAct(std::string_view act);

// The record of `act` (trimmed; empty means "index") for the request at `now`.
AdminLogRecord BuildAdminLogRecord(const Request& req, std::string_view act, std::time_t now);

// Appends the record as one line to "<dir>/<local date of now>.log" (folder
// mode 0755, file 0644). Failures are logged "[AdminLog] mkdir failed: %v",
// "[AdminLog] open failed: %v", "[AdminLog] write failed: %v" and swallowed.
void AppendAdminLogRecord(const std::string& dir, const AdminLogRecord& record, std::time_t now);

// Writes the record of `act` for the request to kAdminLogDir unless
// ShouldLogAct refuses it. Never fails to the caller.
void writeAdminLog(const Request& req, std::string_view act);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" of a Unix time in local time.
std::string LocalDate(std::time_t t);
std::string LocalDateTime(std::time_t t);

}  // namespace tq::admin
