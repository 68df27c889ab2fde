/*
 * Turns console requests into audit records and appends each one as one JSON line to the file of
 * its local day. writeAdminLog is the entry point: it trims the act, drops the quiet status acts,
 * builds the record with the client address and a redacted query, and appends it. Every failure
 * ends in a log line and never reaches the caller. Redaction splits the raw query into pairs and
 * judges each one by its decoded key.
 */
#include "admin/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "admin/session.h"
#include "core/config.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/strutil.h"

namespace tq::admin {
namespace {


// ASCII only, independent of the locale.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string FormatLocal(std::time_t t, const char* format) {
  std::tm tm{};
  // localtime_r fills the caller's tm, so concurrent calls do not share the static buffer of
  // localtime.
  localtime_r(&t, &tm);
  char buf[32];
  // Both formats used here need at most 19 characters. strftime returns 0 when the buffer is too
  // small, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string RawQuery(const Request& req) {
  size_t q = req.target.find('?');
  if (q == std::string::npos) return "";
  // Everything after the first '?' up to any '#', still percent-encoded.
  std::string raw = req.target.substr(q + 1);
  size_t hash = raw.find('#');
  if (hash != std::string::npos) raw.resize(hash);
  return raw;
}

}  // namespace

Json ToJSON(const AdminLogRecord& r) {
  Json j = Json::object();
  j["time"] = r.Time;
  j["ts"] = r.TS;
  j["username"] = r.Username;
  j["ip"] = r.IP;
  // An empty ip_geo is left out of the line.
  if (!r.IPGeo.empty()) j["ip_geo"] = r.IPGeo;
  j["act"] = r.Act;
  j["method"] = r.Method;
  j["path"] = r.Path;
  j["user_agent"] = r.UserAgent;
  j["query"] = r.Query;
  j["is_suspicious"] = r.IsSuspicious;
  return j;
}



bool IsSecretQueryKey(std::string_view key) {
  std::string lower = AsciiLower(key);
  // Substring matches come first: "access_token" and "db_password" are secret.
  for (const char* part : {"password", "passwd", "secret", "token"}) {
    if (Contains(lower, part)) return true;
  }
  static const char* const kWords[] = {
      "pass", "pwd", "key", "apikey", "auth", "authorization", "credential", "credentials", "sig",
      "signature", "session", "cookie", "code", "state", "otp", "ticket", "nonce",
  };
  size_t i = 0;
  // Then whole words: "api_key" splits into "api" and "key" and is secret, while "keyboard" is one
  // word and is not.
  while (i < lower.size()) {
    while (i < lower.size() && !IsAlnum(lower[i])) ++i;
    size_t start = i;
    while (i < lower.size() && IsAlnum(lower[i])) ++i;
    std::string_view word(lower.data() + start, i - start);
    // Only a trailing run of separators gives an empty word, and by then i is at the end.
    if (word.empty()) continue;
    for (const char* w : kWords) {
      if (word == w) return true;
    }
  }
  return false;
}

std::string RedactQueryForLog(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  size_t start = 0;
  // The <= also yields the empty pair after a trailing '&', so "a=1&" stays "a=1&"; an empty query
  // gives "".
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    std::string_view pair = raw_query.substr(
        start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // A percent-encoded key is judged by its decoded text; a key that fails to decode is judged as
    // sent.
    std::optional<std::string> key = Unescape(raw_key, true);
    // A pair without '=' is copied unchanged, even under a secret name.
    if (eq != std::string_view::npos && IsSecretQueryKey(key ? *key : std::string(raw_key))) {
      // The key is kept exactly as sent and only the value is replaced, so "a=1&token=x" becomes
      // "a=1&token=REDACTED".
      out.append(raw_key);
      out.append("=");
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

bool ShouldLogAct(std::string_view act) {
  static const char* const kQuiet[] = {
      "ipgeo-status",     "notices-proxy",       "schema-status",          "version-check",
      "reindex/progress", "reindex/schedule",    "ota-download-status",    "ipgeo-download-status",
  };
  for (const char* q : kQuiet) {
    if (act == q) return false;
  }
  // Also catches longer acts under the same prefix, such as "reindex/progress/7".
  return !StartsWith(act, "reindex/progress");
}

std::string LocalDate(std::time_t t) { return FormatLocal(t, "%Y-%m-%d"); }
std::string LocalDateTime(std::time_t t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

AdminLogRecord BuildAdminLogRecord(const Request& req, std::string_view act, std::time_t now) {
  AdminLogRecord r;
  std::optional<AdminIdentity> admin = GetCurrentAdmin(req);
  // No admin, or one with an empty name, is written as "guest".
  r.Username = admin && !admin->Username.empty() ? admin->Username : "guest";
  r.Time = LocalDateTime(now);
  r.TS = static_cast<int64_t>(now);
  r.IP = getClientIP(req);
  std::string_view a = TrimSpace(act);
  r.Act = a.empty() ? "index" : std::string(a);
  r.Method = req.method;
  r.Path = req.path;
  r.UserAgent = HeaderValue(req, "User-Agent");
  r.Query = RedactQueryForLog(RawQuery(req));
  return r;
}

void AppendAdminLogRecord(const std::string& dir, const AdminLogRecord& record, std::time_t now) {
  Status made = MakeDirs(dir, 0755);
  if (!made.ok()) {
    LogLine("[AdminLog] mkdir failed: " + made.message());
    return;
  }
  std::string line = EncodeJSON(ToJSON(record));
  line.push_back('\n');
  // The file is chosen by the same now as the record's time, so a record lands in the file of its
  // own day.
  const std::string path = dir + "/" + LocalDate(now) + ".log";
  // O_APPEND places each write at the current end, so lines from concurrent writers do not
  // overwrite each other.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    LogLine("[AdminLog] open failed: " + ErrnoStatus("open", path, errno).message());
    return;
  }
  ssize_t n = write(fd, line.data(), line.size());
  // A short write sets no errno, so it is reported as EIO.
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    int err = n < 0 ? errno : EIO;
    LogLine("[AdminLog] write failed: " + ErrnoStatus("write", path, err).message());
  }
  close(fd);
}

void writeAdminLog(const Request& req, std::string_view act) {
  try {
    std::string_view a = TrimSpace(act);
    // Trimming before ShouldLogAct means a padded quiet act is still skipped.
    if (a.empty()) a = "index";
    if (!ShouldLogAct(a)) return;
    // One clock reading serves both the record and the file name.
    const std::time_t now = std::time(nullptr);
    AppendAdminLogRecord(kAdminLogDir, BuildAdminLogRecord(req, a, now), now);
  } catch (const std::exception& e) {
    LogLine(std::string("[AdminLog] write panic: ") + e.what());
  } catch (...) {
    LogLine("[AdminLog] write panic: unknown error");
  }
}

}  // namespace tq::admin
