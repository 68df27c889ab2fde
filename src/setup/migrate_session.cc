/*
 * Stores a migration's state in one JSON file and guards it with two process-wide mutexes. A short
 * file lock is held only around each read, write or delete. The migration lock is taken on top of
 * it by the locking save and clear. Loading reads under the file lock and parses outside it.
 * Saving stamps the time, encodes with a two-space indent and replaces the whole file at mode
 * 0600. Callers that already hold the migration lock must use the Unlocked variants, since
 * std::mutex is not recursive and locking it twice on one thread is undefined. The entered SQLite
 * path is also checked here.
 */
#include "setup/migrate_session.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/strutil.h"

namespace tq::setup {
namespace {

// Guards the session file itself: held only while it is read, written or
// deleted.
std::mutex& FileLock() {
  // Allocated once and never freed, so the mutex is never destroyed during static destruction at
  // exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The file's path below the working folder; relative so that a process that
// changes its folder (the tests do) follows it.
std::string SessionPath() { return kDBMigrateSessionPath; }

}  // namespace

bool DBMigrateSession::HasCompleted(std::string_view step) const {
  // A linear search over Completed, so a step listed twice still just answers true.
  return std::find(Completed.begin(), Completed.end(), step) != Completed.end();
}

Json ToJSON(const SQLiteToMySQLParams& p) {
  Json j = Json::object();
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["user"] = p.User;
  j["password"] = p.Password;
  j["database"] = p.Database;
  j["prefix"] = p.Prefix;
  j["charset"] = p.Charset;
  j["collation"] = p.Collation;
  j["overwrite"] = p.Overwrite;
  return j;
}

Json ToJSON(const DBMigrateSession& s) {
  Json j = Json::object();
  j["direction"] = s.Direction;
  j["params"] = ToJSON(s.Params);
  j["sqlite_path"] = s.SqlitePath;
  j["completed"] = StringListJSON(s.Completed);
  j["last_step"] = s.LastStep;
  j["last_message"] = s.LastMessage;
  j["last_error"] = s.LastError;
  j["last_rows"] = s.LastRows;
  j["total_rows"] = s.TotalRows;
  Json results = Json::object();
  for (const auto& [step, rows] : s.StepResults) results[step] = rows;
  j["step_results"] = std::move(results);
  j["config_updated"] = s.ConfigUpdated;
  j["updated_at"] = s.UpdatedAt;
  return j;
}

Result<DBMigrateSession> ParseDBMigrateSession(std::string_view text) {
  Result<Json> doc = ParseJSON(text);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return InvalidArgument("parse db migrate session: expected an object");
  DBMigrateSession s;
  // Fields are read through one reader and its status is checked once, after all of them.
  JsonReader r(&*doc, "");
  r.Str("direction", &s.Direction);
  r.Object("params", [&s](JsonReader& p) {
    p.Str("host", &s.Params.Host);
    p.Str("port", &s.Params.Port);
    p.Str("user", &s.Params.User);
    p.Str("password", &s.Params.Password);
    p.Str("database", &s.Params.Database);
    p.Str("prefix", &s.Params.Prefix);
    p.Str("charset", &s.Params.Charset);
    p.Str("collation", &s.Params.Collation);
    p.Bool("overwrite", &s.Params.Overwrite);
  });
  r.Str("sqlite_path", &s.SqlitePath);
  r.StrList("completed", &s.Completed);
  r.Str("last_step", &s.LastStep);
  r.Str("last_message", &s.LastMessage);
  r.Str("last_error", &s.LastError);
  r.Int("last_rows", &s.LastRows);
  r.Int("total_rows", &s.TotalRows);
  r.Bool("config_updated", &s.ConfigUpdated);
  r.Int("updated_at", &s.UpdatedAt);
  if (!r.status().ok()) return r.status().Wrap("parse db migrate session");
  auto results = doc->find("step_results");
  // An absent or null step_results leaves the map empty. Every value must be an integer, so 12.5
  // or "12" fails the whole parse.
  if (results != doc->end() && !results->is_null()) {
    if (!results->is_object()) {
      return InvalidArgument("parse db migrate session: step_results: expected an object");
    }
    for (auto it = results->begin(); it != results->end(); ++it) {
      if (!it.value().is_number_integer()) {
        return InvalidArgument("parse db migrate session: step_results." + it.key() +
                               ": expected an integer");
      }
      s.StepResults[it.key()] = it.value().get<int64_t>();
    }
  }
  if (s.Direction.empty()) s.Direction = kDirSQLiteToMySQL;
  return s;
}

std::string NormalizeMigrateDirection(std::string_view v) {
  // Anything other than that one word, typos and blanks included, gives sqlite_to_mysql. For
  // example, " MySQL_To_SQLite " gives mysql_to_sqlite.
  return AsciiLower(TrimSpace(v)) == kDirMySQLToSQLite ? kDirMySQLToSQLite : kDirSQLiteToMySQL;
}

std::mutex& MigrationLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

Result<std::optional<DBMigrateSession>> loadDBMigrateSessionUnlocked() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(FileLock());
    Result<std::string> read = ReadFile(SessionPath());
    if (!read.ok()) {
      // A missing file is no session, an empty optional, not an error. Every other read error is
      // returned.
      if (read.status().code() == Code::kNotFound) return std::optional<DBMigrateSession>();
      return read.status();
    }
    text = std::move(*read);
  }
  // Parsing happens after the file lock is released, keeping that lock as short as the read.
  Result<DBMigrateSession> s = ParseDBMigrateSession(text);
  if (!s.ok()) return s.status();
  return std::optional<DBMigrateSession>(std::move(*s));
}

Result<std::optional<DBMigrateSession>> LoadDBMigrateSession() {
  return loadDBMigrateSessionUnlocked();
}

Status saveDBMigrateSessionUnlocked(DBMigrateSession* s) {
  if (s == nullptr) return InvalidArgument("nil session");
  // The stamp is written into the caller's struct, so the caller sees the same UpdatedAt as the
  // file.
  s->UpdatedAt = static_cast<int64_t>(std::time(nullptr));
  const std::string text = EncodeJSONIndent(ToJSON(*s), "  ");
  // The JSON is encoded before the file lock is taken, so the lock covers only the write.
  std::lock_guard<std::mutex> lock(FileLock());
  return WriteFileAtomic(SessionPath(), text, 0600, true);
}

Status SaveDBMigrateSession(DBMigrateSession* s) {
  std::lock_guard<std::mutex> lock(MigrationLock());
  return saveDBMigrateSessionUnlocked(s);
}

void clearDBMigrateSessionUnlocked() {
  std::lock_guard<std::mutex> lock(FileLock());
  (void)unlink(SessionPath().c_str());
}

void ClearDBMigrateSession() {
  std::lock_guard<std::mutex> lock(MigrationLock());
  clearDBMigrateSessionUnlocked();
}

// Example with working folder /w: "data/x.db" resolves to /w/data/x.db inside /w/data, rel is
// "x.db", and the result is "./data/x.db". Plain "data" lacks the trailing "/" after the area and
// is refused.
Result<std::string> ResolveMigrateSQLitePath(std::string_view entered, const Config* cfg) {
  const std::string configured =
      cfg != nullptr ? cfg->Database.SQLitePath() : std::string(kDefaultMigrateSQLitePath);
  const std::string text = TrimSpaceCopy(entered);
  if (text.empty()) return configured;
  const Status refused =
      InvalidArgument("sqlite path must name a file in the data folder: " + QuoteText(text));
  Result<std::string> abs = AbsPath(text);
  Result<std::string> area = AbsPath(kMigrateSQLiteArea);
  if (!abs.ok() || !area.ok()) return refused;
  Result<std::string> configured_abs = AbsPath(configured);
  // Compared before the area check, so a configured path outside the data folder is still
  // accepted.
  if (configured_abs.ok() && *configured_abs == *abs) return configured;
  // A backslash anywhere in the entered text is refused, even inside the area.
  if (!StartsWith(*abs, *area + "/") || Contains(text, "\\")) return refused;
  const std::string rel = abs->substr(area->size() + 1);
  // A symbolic link inside the area may not lead out of it: the deepest
  // existing folder of the path must resolve inside the area's real path.
  std::error_code ec;
  namespace fs = std::filesystem;
  const fs::path real_area = fs::weakly_canonical(*area, ec);
  if (ec) return refused;
  // weakly_canonical resolves the symbolic links of the part that exists and allows a file that
  // does not exist yet.
  const fs::path real = fs::weakly_canonical(*abs, ec);
  if (ec) return refused;
  const std::string real_area_s = real_area.string();
  if (!StartsWith(real.string(), real_area_s + "/")) return refused;
  // An existing folder is refused, while a path to a file not yet created passes.
  if (fs::is_directory(real, ec)) return refused;
  // Built from the lexical path below the area, not from the resolved one.
  return "./" + std::string(kMigrateSQLiteArea) + "/" + rel;
}

}  // namespace tq::setup
