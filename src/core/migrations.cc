// Numbered schema migrations: listing, bookkeeping, stamping and applying.
#include "core/migrations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/router.h"
#include "core/strutil.h"

namespace tq {
namespace {

constexpr const char* kNotConnected = "数据库未连接";
constexpr const char* kNoPool = "无底层连接";

// The mutex is deliberately leaked, so a migration still running during process exit never locks a
// destroyed mutex.
std::mutex& MigrationMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed
  return *mu;
}

bool IsLowerNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// pos skips past each inserted text, so a replacement that contains `from` is not scanned again.
// "__PREFIX__users" with "tq_" gives "tq_users".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Pads with zeros to four digits: 7 gives "0007". Longer numbers stay as they are.
std::string Version4(int v) {
  std::string s = std::to_string(v);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s;
}

// A row value as an int: integers taken, floats truncated, a whole decimal
// text parsed; anything else 0.
int toInt(const DBValue& v) {
  const DBValue::Variant& raw = v.raw();
  if (const int64_t* i = std::get_if<int64_t>(&raw)) return static_cast<int>(*i);
  if (const double* d = std::get_if<double>(&raw)) {
    // The range check comes before the cast, so out-of-range doubles yield 0 instead of an
    // undefined conversion.
    if (std::isnan(*d) || std::fabs(*d) > 2147483647.0) return 0;
    return static_cast<int>(*d);
  }
  if (const std::string* s = std::get_if<std::string>(&raw)) {
    int out = 0;
    const char* b = s->data();
    const char* e = b + s->size();
    // One leading '+' is allowed. from_chars rejects spaces and trailing text, so "42" gives 42,
    // "42x" gives 0, and a lone "+" gives 0.
    if (b != e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    if (r.ec == std::errc() && r.ptr == e && b != e) return out;
  }
  return 0;
}

// IF NOT EXISTS lets every caller run this before reading, at no cost when the table exists.
// SQLite gets a plain table; MySQL gets InnoDB with utf8mb4.
Status ensureSchemaMigrationsTable(Database* db) {
  const std::string table = GetTableName("schema_migrations");
  if (db->Engine() == DBEngine::kSQLite) {
    return db->Exec("CREATE TABLE IF NOT EXISTS " + table +
                    " (version INTEGER NOT NULL PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
                    "applied_at INTEGER NOT NULL DEFAULT 0)");
  }
  return db->Exec("CREATE TABLE IF NOT EXISTS " + table +
                  " (version INT(10) UNSIGNED NOT NULL, name VARCHAR(128) NOT NULL DEFAULT '', "
                  "applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0, PRIMARY KEY (version)) "
                  "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci");
}

// Ascending order makes the last entry the highest applied version, which StatusOn uses as
// Current. A row without a version column counts as 0.
Result<std::vector<int>> listAppliedSchemaVersions(Database* db) {
  Result<std::vector<DBRow>> rows = db->GetAllPrepared(
      "SELECT version FROM " + GetTableName("schema_migrations") + " ORDER BY version ASC");
  if (!rows.ok()) return rows.status();
  std::vector<int> out;
  out.reserve(rows->size());
  for (const DBRow& row : *rows) {
    auto it = row.find("version");
    out.push_back(it == row.end() ? 0 : toInt(it->second));
  }
  return out;
}

// Runs a migration text on the handle's pool, statement by statement.
Status execSchemaSQL(Database* db, std::string_view text) {
  // Lines whose trimmed text starts with "--" are dropped. Every ';' then ends a statement.
  std::string_view t = TrimSpace(text);
  if (t.empty()) return Status::OK();
  std::string kept;
  bool first = true;
  for (const std::string& line : Split(t, '\n')) {
    if (StartsWith(TrimSpace(line), "--")) continue;
    if (!first) kept += "\n";
    kept += line;
    first = false;
  }
  const std::string body = TrimSpaceCopy(kept);
  if (body.empty()) return Status::OK();
  // Statements run one by one on the pool. If one fails, the statements before it stay executed
  // and the caller does not stamp the version.
  DBPool* pool = db->GetDB();
  if (pool == nullptr) return Error(kNoPool);
  for (const std::string& piece : Split(body, ';')) {
    std::string_view stmt = TrimSpace(piece);
    if (stmt.empty()) continue;
    if (Status s = pool->Exec(stmt); !s.ok()) return s;
  }
  return Status::OK();
}

// Duplicates are detected by status code, or by "duplicate" or "unique" anywhere in the lowercase
// message text. This lets versions already stamped be stamped again without error.
bool IsDuplicateError(const Status& s) {
  if (s.code() == Code::kAlreadyExists) return true;
  std::string m = AsciiLower(s.message());
  return Contains(m, "duplicate") || Contains(m, "unique");
}

Status InsertStamp(Database* db, const SchemaMigrationMeta& m, int64_t now) {
  return db->Exec("INSERT INTO " + GetTableName("schema_migrations") +
                      " (version, name, applied_at) VALUES (?, ?, ?)",
                  {m.Version, m.Name, now});
}

// All versions get one shared timestamp. Rows that already exist are skipped, so stamping the same
// list twice succeeds.
Status StampOn(Database* db, const std::vector<SchemaMigrationMeta>& migrations) {
  if (Status s = ensureSchemaMigrationsTable(db); !s.ok()) return s;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const SchemaMigrationMeta& m : migrations) {
    Status s = InsertStamp(db, m, now);
    if (!s.ok() && !IsDuplicateError(s)) return s;
  }
  return Status::OK();
}

// Pending holds every listed file whose version is not recorded, including gaps below Current.
// With applied {1,3} and files 1 to 4: Current is 3, Target is 4, and Pending is 2 and 4.
Result<SchemaMigrateStatus> StatusOn(Database* db) {
  if (Status s = ensureSchemaMigrationsTable(db); !s.ok()) return s;
  Result<std::vector<SchemaMigrationMeta>> files = ListSchemaMigrations();
  if (!files.ok()) return files.status();
  Result<std::vector<int>> applied = listAppliedSchemaVersions(db);
  if (!applied.ok()) return applied.status();
  SchemaMigrateStatus st;
  st.Applied = std::move(*applied);
  if (!st.Applied.empty()) st.Current = st.Applied.back();
  if (!files->empty()) st.Target = files->back().Version;
  const std::set<int> done(st.Applied.begin(), st.Applied.end());
  for (SchemaMigrationMeta& m : *files) {
    if (done.count(m.Version) == 0) st.Pending.push_back(std::move(m));
  }
  return st;
}

}  // namespace

Json ToJSON(const SchemaMigrationMeta& m) {
  Json j = Json::object();
  j["version"] = m.Version;
  j["name"] = m.Name;
  j["dialect"] = m.Dialect;
  j["filename"] = m.Filename;
  return j;
}

// Empty pending or applied lists are written as null, not [].
Json ToJSON(const SchemaMigrateStatus& s) {
  Json j = Json::object();
  j["schema_current"] = s.Current;
  j["schema_target"] = s.Target;
  if (s.Pending.empty()) {
    j["pending"] = nullptr;
  } else {
    Json list = Json::array();
    for (const SchemaMigrationMeta& m : s.Pending) list.push_back(ToJSON(m));
    j["pending"] = std::move(list);
  }
  if (s.Applied.empty()) {
    j["applied"] = nullptr;
  } else {
    Json list = Json::array();
    for (int v : s.Applied) list.push_back(v);
    j["applied"] = std::move(list);
  }
  return j;
}

// The length check is the shortest valid name: 4 digits, '_', a one-character name, '.', "mysql",
// ".sql". Example: "0001_init.mysql.sql" gives version 1, name "init", dialect "mysql".
bool ParseSchemaMigrationFilename(std::string_view f, SchemaMigrationMeta* out) {
  // ^(\d{4})_([a-z0-9_]+)\.(mysql|sqlite)\.sql$
  if (f.size() < 4 + 1 + 1 + 1 + 5 + 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (f[i] < '0' || f[i] > '9') return false;
  }
  if (f[4] != '_' || !EndsWith(f, ".sql")) return false;
  std::string_view rest = f.substr(5, f.size() - 5 - 4);  // name.dialect
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view name = rest.substr(0, dot);
  std::string_view dialect = rest.substr(dot + 1);
  if (dialect != "mysql" && dialect != "sqlite") return false;
  for (char c : name) {
    if (!IsLowerNameChar(c)) return false;
  }
  const int version = (f[0] - '0') * 1000 + (f[1] - '0') * 100 + (f[2] - '0') * 10 + (f[3] - '0');
  // "0000_..." is rejected, so every version is 1 to 9999.
  if (version == 0) return false;
  if (out != nullptr) {
    out->Version = version;
    out->Name = std::string(name);
    out->Dialect = std::string(dialect);
    out->Filename = std::string(f);
    out->Path = JoinPath(kSchemaMigrationsDir, f);
  }
  return true;
}

// With no database handle, the dialect is "mysql".
std::string schemaDialectName() {
  std::shared_ptr<Database> db = GetDB();
  return db != nullptr && db->Engine() == DBEngine::kSQLite ? "sqlite" : "mysql";
}

Result<std::vector<SchemaMigrationMeta>> ListSchemaMigrations() {
  const std::string dialect = schemaDialectName();
  DIR* dir = opendir(kSchemaMigrationsDir);
  // A missing directory means no migrations, not an error.
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<SchemaMigrationMeta>();
    return ErrnoStatus("open", kSchemaMigrationsDir, errno);
  }
  std::vector<std::string> names;
  // errno is reset first because readdir returns null both at the end and on failure; only errno
  // tells the two apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int read_err = errno;
  closedir(dir);
  if (read_err != 0) return ErrnoStatus("readdir", kSchemaMigrationsDir, read_err);
  // Names are sorted before filtering, so for two files with one version the lexically first wins:
  // 0002_a is kept over 0002_b.
  std::sort(names.begin(), names.end());

  std::vector<SchemaMigrationMeta> out;
  std::set<int> seen;
  for (const std::string& n : names) {
    SchemaMigrationMeta m;
    if (!ParseSchemaMigrationFilename(n, &m) || m.Dialect != dialect) continue;
    struct stat st {};
    // lstat does not follow links. Entries that are directories or cannot be stat'ed are skipped
    // silently.
    if (lstat(m.Path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!seen.insert(m.Version).second) continue;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const SchemaMigrationMeta& a,
                                              const SchemaMigrationMeta& b) {
    return a.Version < b.Version;
  });
  return out;
}

// When nothing is recorded yet but the install lock exists, the current files are stamped as a
// baseline without running them. A fresh install has no lock, so its files stay pending. Without a
// database, this does nothing.
Status EnsureSchemaMigrationsReady() {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Status::OK();
  if (Status s = ensureSchemaMigrationsTable(db.get()); !s.ok()) return s;
  Result<std::vector<int>> applied = listAppliedSchemaVersions(db.get());
  if (!applied.ok()) return applied.status();
  if (!applied->empty() || !InstallLockPresent()) return Status::OK();
  Result<std::vector<SchemaMigrationMeta>> files = ListSchemaMigrations();
  if (!files.ok()) return files.status();
  if (files->empty()) return Status::OK();
  if (Status s = StampOn(db.get(), *files); !s.ok()) return s;
  Logf("[schema] baseline stamped to {} ({} files)", files->back().Version, files->size());
  return Status::OK();
}

Result<SchemaMigrateStatus> GetSchemaMigrateStatus() {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Error(kNotConnected);
  return StatusOn(db.get());
}

Status StampSchemaMigrations(const std::vector<SchemaMigrationMeta>& migrations) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Error(kNotConnected);
  return StampOn(db.get(), migrations);
}

Status StampAllSchemaMigrations() {
  Result<std::vector<SchemaMigrationMeta>> files = ListSchemaMigrations();
  if (!files.ok()) return files.status();
  return StampSchemaMigrations(*files);
}

Status ApplyPendingSchemaMigrations(std::vector<int>* applied) {
  std::vector<int> local;
  std::vector<int>& done = applied != nullptr ? *applied : local;
  done.clear();
  // The lock is taken before reading status, so two callers in this process never run the same
  // pending file twice.
  std::lock_guard<std::mutex> lock(MigrationMutex());
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Error(kNotConnected);
  if (Status s = ensureSchemaMigrationsTable(db.get()); !s.ok()) return s;
  Result<SchemaMigrateStatus> st = StatusOn(db.get());
  if (!st.ok()) return st.status();
  if (st->Pending.empty()) return Status::OK();

  std::string prefix = "tq_";
  // The prefix is "tq_" unless the config sets one. It is checked before it is pasted into SQL
  // text in place of "__PREFIX__".
  if (std::shared_ptr<const Config> cfg = GetConfig(); cfg != nullptr && !cfg->Database.Prefix.empty()) {
    prefix = cfg->Database.Prefix;
  }
  if (!ValidTablePrefix(prefix)) {
    return InvalidArgument("invalid table prefix \"" + prefix +
                           "\": only ASCII letters, digits and underscore are allowed");
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Files run in ascending version order and each is stamped right after it succeeds. The first
  // failure stops the loop, and *applied then lists only the versions that completed.
  for (const SchemaMigrationMeta& m : st->Pending) {
    Result<std::string> text = ReadFile(m.Path);
    if (!text.ok()) return text.status().Wrap("读取 " + m.Filename);
    Status ran = execSchemaSQL(db.get(), ReplaceAll(std::move(*text), "__PREFIX__", prefix));
    if (!ran.ok()) return ran.Wrap("迁移 " + Version4(m.Version) + " (" + m.Name + ") 失败");
    if (Status s = InsertStamp(db.get(), m, now); !s.ok()) {
      return s.Wrap("记录迁移 " + Version4(m.Version) + " 失败");
    }
    done.push_back(m.Version);
    Logf("[schema] applied {}_{}", Version4(m.Version), m.Name);
  }
  return Status::OK();
}

}  // namespace tq
