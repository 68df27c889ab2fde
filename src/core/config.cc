// The configuration record: defaults, normalisation, "config.json" reading and
// writing, and the published record behind the configuration lock.
#include "core/config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/product.h"
#include "core/site_identity.h"
#include "core/site_settings.h"
#include "core/strutil.h"

namespace tq {
namespace {

// Used when no path was given to LoadConfig, and before any LoadConfig.
constexpr const char* kDefaultConfigFile = "config.json";
// Used by DefaultConfig, by SQLitePath, and by normalising when the sqlite database is blank.
constexpr const char* kDefaultSQLitePath = "./data/tolvanic.db";
constexpr const char* kDefaultDocumentRoot = "docbase";
constexpr const char* kDefaultTemplatePath = "./template/default";
constexpr const char* kDefaultLanguagePath = "./language";
// EnsureIPGeoDefaults puts these back whenever a path is blank.
constexpr const char* kDefaultIPGeoV4 = "data/ip2region/ip2region_v4.xdb";
constexpr const char* kDefaultIPGeoV6 = "data/ip2region/ip2region_v6.xdb";
// LoadConfig puts this back when MaxDepth is zero or less.
constexpr int64_t kDefaultMaxDepth = 4;

// ListOf copies this table, in the same order, into Document.AllowedExtensions.
const char* const kDocExts[] = {
    ".md",   ".markdown", ".txt",        ".rst",  ".adoc", ".asciidoc", ".log",  ".csv",  ".json",
    ".xml",  ".yaml",     ".yml",        ".toml", ".ini",  ".conf",     ".properties", ".html",
    ".htm",  ".css",      ".scss",       ".less", ".js",   ".jsx",      ".ts",   ".tsx",  ".vue",
    ".go",   ".py",       ".java",       ".php",  ".rb",   ".rs",       ".kt",   ".swift", ".c",
    ".h",    ".cpp",      ".hpp",        ".cc",   ".cs",   ".sql",      ".jsp",  ".asp",  ".aspx",
};

const char* const kBlockedExts[] = {
    ".sh",  ".bash", ".bat", ".cmd", ".ps1", ".vbs", ".wsf", ".exe", ".dll", ".so",  ".dylib",    ".com",
    ".msi", ".scr",  ".env", ".key", ".pem", ".p12", ".pfx", ".jks", ".keystore", ".apk", ".ipa", ".bin",
};

// Images, PDF, video, audio, then archives and office files.
const char* const kMediaExts[] = {
    ".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".ico", ".bmp",                  // images
    ".pdf",                                                                          // pdf
    ".mp4", ".webm", ".ogg", ".ogv", ".mov", ".m4v",                                 // video
    ".mp3", ".wav", ".m4a", ".aac", ".flac", ".oga", ".opus",                        // audio
    ".zip", ".7z", ".tar", ".gz", ".tgz", ".bz2", ".xz", ".docx", ".xlsx", ".pptx",  // attachments
    ".odt", ".ods", ".odp", ".epub",
};

// N is deduced from the array, so adding an entry to a table needs no count.
template <size_t N>
std::vector<std::string> ListOf(const char* const (&items)[N]) {
  return std::vector<std::string>(std::begin(items), std::end(items));
}

// Whitespace-only text counts as blank, the same as empty text.
bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The trimmed default locale, or "en" when it is blank.
std::string DefaultLanguage() {
  std::string locale = TrimSpaceCopy(GetDefaultLocale());
  return locale.empty() ? "en" : locale;
}

// Empty text passes, because SaveAndPublish fills a blank prefix before it checks; "tq-" fails on
// the hyphen.
bool ValidDatabasePrefix(std::string_view prefix) {
  for (char c : prefix) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The configuration lock and what it guards.
struct ConfigState {
  std::shared_mutex mu;
  std::shared_ptr<const Config> published;  // guarded by mu
  // Stays empty until a LoadConfig runs, so ConfigPathOrDefault gives "config.json" until then.
  std::string path;                         // guarded by mu
  // Readers compare this with the version they kept and re-read the published record only after it
  // changes.
  std::atomic<uint64_t> version{0};         // bumped under mu with every publish
};

ConfigState& State() {
  static ConfigState* state = new ConfigState();  // never destroyed: readers may outlive main
  return *state;
}

// Serialises whole saves (normalise, write, publish) so that the file and the
// published record always come from the same save. Never held by readers.
std::mutex& SaveMutex() {
  // Never destroyed, like the state.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::string ConfigPathOrDefault() {
  std::string p = ConfigFilePath();
  return IsBlank(p) ? std::string(kDefaultConfigFile) : p;
}

// Fills all len bytes: getrandom is tried first and repeated after partial reads and EINTR; on
// ENOSYS, /dev/urandom continues from the bytes already got.
Status ReadRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) break;
      return Error("generate token secret: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Reaching this without all bytes happens only after ENOSYS.
  if (got == len) return Status::OK();
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("generate token secret: " + ErrnoText(errno));
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A read that returns 0 sets no errno, so it is reported as EIO.
      int err = n < 0 ? errno : EIO;
      close(fd);
      return Error("generate token secret: " + ErrnoText(err));
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  return Status::OK();
}

// Fills a blank token secret with a fresh one; *made tells whether it did.
Status EnsureTokenSecret(TokenConfig* token, bool* made) {
  *made = false;
  if (!IsBlank(token->Secret)) return Status::OK();
  Result<std::string> secret = NewTokenSecret();
  if (!secret.ok()) return secret.status();
  token->Secret = std::move(*secret);
  *made = true;
  return Status::OK();
}

// SaveConfig behind the save lock; *published receives the published record.
Status SaveAndPublish(Config* cfg, std::shared_ptr<const Config>* published) {
  if (cfg == nullptr) return Error("nil config");
  std::lock_guard<std::mutex> save_lock(SaveMutex());
  // Normalising comes before the prefix check, so a blank prefix becomes "tq_" and passes; these
  // steps change cfg in place even when a later step fails.
  NormalizeDatabaseConfig(&cfg->Database);
  cfg->Document.Root = NormalizeDocumentRoot(cfg->Document.Root);
  EnsureIPGeoDefaults(cfg);
  bool made = false;
  Status s = EnsureTokenSecret(&cfg->Token, &made);
  if (!s.ok()) return s;
  if (!ValidDatabasePrefix(cfg->Database.Prefix)) {
    return InvalidArgument(
        "invalid database prefix: only ASCII letters, digits and underscore are allowed");
  }
  // Only the sections that DeploymentConfigJSON picks are written; the published copy still holds
  // all of cfg.
  std::string text = EncodeJSONIndent(DeploymentConfigJSON(*cfg), "    ");
  // The file is written before the record is published, so a failed write leaves the old record
  // published.
  s = WriteFileAtomic(ConfigPathOrDefault(), text, 0600);
  if (!s.ok()) return s;
  // A copy is published so the caller can go on changing cfg without changing what readers see.
  auto copy = std::make_shared<const Config>(*cfg);
  PublishConfig(copy);
  if (published != nullptr) *published = std::move(copy);
  return Status::OK();
}

// Decodes the text of "config.json" over the defaults (database section
// emptied first). Failure: "<path>: <cause>".
Status DecodeConfigFile(std::string_view text, const std::string& path, Config* cfg) {
  Result<Json> doc = ParseJSON(text);
  if (!doc.ok()) return doc.status().Wrap(path);
  cfg->Database = DatabaseConfig{};
  // A file holding only null keeps every other default.
  if (doc->is_null()) return Status::OK();
  if (!doc->is_object()) return InvalidArgument(path + ": expected an object");
  JsonReader r(&*doc, "");
  // Decoding records wrong types in the reader instead of returning them, so the status is read
  // once the whole record is done.
  FromJSON(r, cfg);
  return r.status().Wrap(path);
}

}  // namespace

// ---- DatabaseConfig ----

std::string DatabaseConfig::ActiveDatabaseType() const {
  // For example " MySQL " gives "mysql", and any other text, such as "postgres", gives "sqlite3".
  return AsciiLower(TrimSpace(Type)) == "mysql" ? "mysql" : "sqlite3";
}

std::string DatabaseConfig::SQLitePath() const {
  std::string p = TrimSpaceCopy(SQLite3.Database);
  return p.empty() ? std::string(kDefaultSQLitePath) : p;
}

bool DatabaseConfig::MySQLConfigured() const {
  return !IsBlank(MySQL.User) && !IsBlank(MySQL.Database);
}

// ---- Defaults and normalisers ----

Config DefaultConfig() {
  // MaxRequestSize is 64 MiB, MaxFileSize is 10 MiB and Token.Expire is one day in seconds; the
  // token secret stays blank until LoadConfig or a save fills it.
  Config c;
  c.Server.Host = "0.0.0.0";
  c.Server.Port = 7766;
  c.Server.MaxRequestSize = 67108864;

  c.Database.Type = "sqlite3";
  c.Database.Prefix = "tq_";
  c.Database.SQLite3 = {kDefaultSQLitePath, 1, 1};
  c.Database.MySQL.Host = "127.0.0.1";
  c.Database.MySQL.Port = "3306";
  c.Database.MySQL.Database = "tolvanic";
  c.Database.MySQL.Charset = "utf8mb4";
  c.Database.MySQL.Collation = "utf8mb4_unicode_ci";
  c.Database.MySQL.MaxOpenConns = 10;
  c.Database.MySQL.MaxIdleConns = 5;

  c.Token.Expire = 86400;

  c.App.Name = GetProductName();
  c.App.Logo = GetProductName();
  c.App.LogoType = "text";
  c.App.LogoIcon = "bx-book";
  c.App.LogoIconColor = "#2563eb";
  c.App.LogoIconShape = "square";
  c.App.LogoIconSize = 28;
  c.App.LogoFontSize = 16;
  c.App.Description = "Filesystem-first developer handbook";
  c.App.Debug = true;

  c.Admin.Username = "admin";

  c.Document.Root = kDefaultDocumentRoot;
  c.Document.MaxDepth = kDefaultMaxDepth;
  c.Document.AllowedExtensions = ListOf(kDocExts);
  c.Document.BlockedExtensions = ListOf(kBlockedExts);
  c.Document.MaxFileSize = 10485760;
  c.Document.AllowedMediaExt = ListOf(kMediaExts);

  c.Template.Path = kDefaultTemplatePath;
  c.Language.Default = DefaultLanguage();
  c.Language.Path = kDefaultLanguagePath;

  c.Share.BarEnabled = true;
  // Every platform in the catalog starts enabled.
  for (const SharePlatform& p : SharePlatformCatalog()) c.Share.Platforms[p.key] = true;

  c.IPGeo.V4XDBPath = kDefaultIPGeoV4;
  c.IPGeo.V6XDBPath = kDefaultIPGeoV6;
  return c;
}

Config CloneConfig(const Config& cfg) { return cfg; }  // every member is a value

std::string NormalizeDocumentRoot(std::string_view root) {
  const std::string fallback = kDefaultDocumentRoot;
  std::string s = TrimSpaceCopy(root);
  // This test runs before the backslash pass; a leading backslash turns into "/" and is caught by
  // the second test.
  if (s.empty() || s[0] == '/') return fallback;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Drive-letter paths such as "C:/x" fall back as well.
  if (s[0] == '/' || (s.size() > 1 && s[1] == ':')) return fallback;
  while (StartsWith(s, "./")) s.erase(0, 2);
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return fallback;
  size_t e = s.find_last_not_of('/');
  s = s.substr(b, e - b + 1);
  if (s == ".") return fallback;
  // An empty inner segment ("a//b") or ".." anywhere ("docs/../x") gives the fallback.
  for (const std::string& seg : Split(s, '/')) {
    if (seg.empty() || seg == "..") return fallback;
  }
  return s;
}

// Trace: Type " MySQL ", flat host "db", database "docs" and max_open_conns 20 give Type "mysql".
// SQLite keeps its default path with 1 and 1 connections. MySQL gets host "db", port "3306",
// database "docs", 20 open and 5 idle.
void NormalizeDatabaseConfig(DatabaseConfig* db) {
  if (db == nullptr) return;
  if (IsBlank(db->Prefix)) db->Prefix = "tq_";
  db->Type = db->ActiveDatabaseType();
  const bool mysql = db->Type == "mysql";

  SQLiteDBConfig& lite = db->SQLite3;
  // A flat database name goes to SQLite unless the type is mysql and a flat host is set.
  if (IsBlank(lite.Database) && !IsBlank(db->Database) && !(mysql && !db->Host.empty())) {
    lite.Database = db->Database;
  }
  // Flat connection counts go only to the section of the active type; the other section takes its
  // default.
  if (lite.MaxOpenConns < 1) lite.MaxOpenConns = (!mysql && db->MaxOpenConns >= 1) ? db->MaxOpenConns : 1;
  if (lite.MaxIdleConns < 1) lite.MaxIdleConns = (!mysql && db->MaxIdleConns >= 1) ? db->MaxIdleConns : 1;
  if (IsBlank(lite.Database)) lite.Database = kDefaultSQLitePath;

  MySQLDBConfig& my = db->MySQL;
  if (IsBlank(my.Host) && !IsBlank(db->Host)) my.Host = db->Host;
  if (IsBlank(my.Port) && !IsBlank(db->Port)) my.Port = db->Port;
  if (IsBlank(my.User) && !IsBlank(db->User)) my.User = db->User;
  if (my.Password.empty() && !db->Password.empty()) my.Password = db->Password;
  // A flat database name reaches MySQL only together with a flat host.
  if (IsBlank(my.Database) && !IsBlank(db->Host) && !IsBlank(db->Database)) my.Database = db->Database;
  if (IsBlank(my.Charset)) my.Charset = IsBlank(db->Charset) ? "utf8mb4" : db->Charset;
  if (IsBlank(my.Collation)) my.Collation = IsBlank(db->Collation) ? "utf8mb4_unicode_ci" : db->Collation;
  if (my.MaxOpenConns < 1) my.MaxOpenConns = (mysql && db->MaxOpenConns >= 1) ? db->MaxOpenConns : 10;
  if (my.MaxIdleConns < 1) my.MaxIdleConns = (mysql && db->MaxIdleConns >= 1) ? db->MaxIdleConns : 5;
  if (IsBlank(my.Host)) my.Host = "127.0.0.1";
  if (IsBlank(my.Port)) my.Port = "3306";
  if (IsBlank(my.Database)) my.Database = "tolvanic";

  // Clearing the flat keys leaves a second run nothing to fold, which is what makes the function
  // idempotent.
  db->Host.clear();
  db->Port.clear();
  db->User.clear();
  db->Password.clear();
  db->Database.clear();
  db->Charset.clear();
  db->Collation.clear();
  db->MaxOpenConns = 0;
  db->MaxIdleConns = 0;
}

// Returns whether it changed anything, so callers know whether the file needs writing back.
bool EnsureIPGeoDefaults(Config* cfg) {
  if (cfg == nullptr) return false;
  bool filled = false;
  if (IsBlank(cfg->IPGeo.V4XDBPath)) {
    cfg->IPGeo.V4XDBPath = kDefaultIPGeoV4;
    filled = true;
  }
  if (IsBlank(cfg->IPGeo.V6XDBPath)) {
    cfg->IPGeo.V6XDBPath = kDefaultIPGeoV6;
    filled = true;
  }
  return filled;
}

Result<std::string> NewTokenSecret() {
  unsigned char bytes[24];
  Status s = ReadRandom(bytes, sizeof bytes);
  if (!s.ok()) return s;
  return "tq_" + HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// ---- The published record ----

std::shared_ptr<const Config> GetConfig() {
  // Each thread keeps the record it last read, under a reference count of its
  // own (holding one on the shared one): handlers on many cores read the
  // record many times per request, and the shared lock and the shared count
  // would bounce between them on every read. A publish bumps the version, and
  // the next read on each thread takes the new record.
  struct Kept {
    // All ones, so the first read on a thread does not match the published version and loads the
    // record.
    uint64_t version = ~uint64_t{0};
    std::shared_ptr<const Config> cfg;
  };
  thread_local Kept kept;
  ConfigState& st = State();
  // Acquire pairs with the release in PublishConfig.
  if (st.version.load(std::memory_order_acquire) != kept.version) {
    std::shared_lock<std::shared_mutex> lock(st.mu);
    const std::shared_ptr<const Config>& shared = st.published;
    // An aliasing pointer with a do-nothing deleter: its reference count belongs to this thread
    // alone. The lambda's copy of `shared` keeps the record alive until the kept pointer and every
    // copy handed out are gone, even across later publishes.
    kept.cfg = shared == nullptr ? nullptr
                                 : std::shared_ptr<const Config>(
                                       shared.get(), [hold = shared](const Config*) {});
    // Read under the lock, where publishes bump it, so the version kept matches the record kept.
    kept.version = st.version.load(std::memory_order_relaxed);
  }
  return kept.cfg;
}

void PublishConfig(std::shared_ptr<const Config> cfg) {
  if (cfg == nullptr) return;
  ConfigState& st = State();
  std::shared_ptr<const Config> old;
  {
    std::unique_lock<std::shared_mutex> lock(st.mu);
    // Moving the old record out lets its destruction run after the lock is dropped, so readers
    // never wait on a Config being freed.
    old = std::move(st.published);
    st.published = std::move(cfg);
    st.version.fetch_add(1, std::memory_order_release);
  }
  // `old` is released here, outside the lock.
}

std::string ConfigFilePath() {
  ConfigState& st = State();
  std::shared_lock<std::shared_mutex> lock(st.mu);
  return st.path;
}

Result<std::shared_ptr<const Config>> LoadConfig(const std::string& path) {
  const std::string file = path.empty() ? std::string(kDefaultConfigFile) : path;
  {
    // The path is stored before reading, so ConfigFilePath and the write-back below name this file
    // even when reading fails.
    ConfigState& st = State();
    std::unique_lock<std::shared_mutex> lock(st.mu);
    st.path = file;
  }

  Result<std::string> text = ReadFile(file);
  if (!text.ok()) return text.status().Wrap("read config");

  // Loading starts from the defaults, so keys missing from the file keep them.
  Config cfg = DefaultConfig();
  Status s = DecodeConfigFile(*text, file, &cfg);
  if (!s.ok()) return s.Wrap("parse config");

  NormalizeDatabaseConfig(&cfg.Database);
  cfg.Document.Root = NormalizeDocumentRoot(cfg.Document.Root);
  if (cfg.Document.MaxDepth <= 0) cfg.Document.MaxDepth = kDefaultMaxDepth;
  if (cfg.Template.Path.empty()) cfg.Template.Path = kDefaultTemplatePath;
  if (cfg.Language.Path.empty()) cfg.Language.Path = kDefaultLanguagePath;
  if (cfg.Language.Default.empty()) cfg.Language.Default = DefaultLanguage();
  bool made_secret = false;
  // A secret made here is published with the record, and the write-back saves the same one,
  // because SaveAndPublish keeps a non-blank secret.
  s = EnsureTokenSecret(&cfg.Token, &made_secret);
  if (!s.ok()) return s;

  // The defaults already fill the IP-geolocation paths in memory, so only the file itself shows
  // whether they are missing there; it is read before those paths are filled.
  const bool disk_complete = diskIPGeoPathsComplete(file);
  const bool filled = EnsureIPGeoDefaults(&cfg);

  s = EnsureSiteSettings(&cfg);
  if (!s.ok()) return s.Wrap("site settings");

  std::shared_ptr<const Config> published = std::make_shared<const Config>(cfg);
  // Published before the write-back, so this record stays published and is returned when the write
  // fails.
  PublishConfig(published);

  const bool ipgeo_repair = filled || !disk_complete;
  if (ipgeo_repair || made_secret) {
    // cfg is not used after this move.
    Config copy = std::move(cfg);
    std::shared_ptr<const Config> saved;
    // On success, SaveAndPublish publishes again and its record is the one returned.
    Status w = SaveAndPublish(&copy, &saved);
    if (w.ok()) {
      published = std::move(saved);
      if (ipgeo_repair) Logf("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
    } else {
      if (ipgeo_repair) Logf("Warning: persist ipgeo defaults on load failed: {}", w.message());
      if (made_secret) Logf("Warning: persist generated token secret on load failed: {}", w.message());
    }
  }
  return published;
}

// The copy that SaveAndPublish publishes is not handed back here.
Status SaveConfig(Config* cfg) { return SaveAndPublish(cfg, nullptr); }

std::string ResolveUnderConfigDir(std::string_view path) {
  std::string p = TrimSpaceCopy(path);
  if (p.empty()) return "";
  // Relative to the absolute config file, so "data/x.xdb" with "/srv/tq/config.json" gives
  // "/srv/tq/data/x.xdb".
  Result<std::string> abs = AbsPath(ConfigPathOrDefault());
  // When AbsPath fails, the trimmed path is returned unresolved.
  if (!abs.ok()) return p;
  return JoinPath(DirName(*abs), p);
}

bool diskIPGeoPathsComplete(const std::string& path) {
  // A blank path falls back to ConfigPathOrDefault, which is what PersistIPGeoDefaultsIfNeeded
  // relies on.
  const std::string file = IsBlank(path) ? ConfigPathOrDefault() : path;
  Result<std::string> text = ReadFile(file);
  if (!text.ok()) return false;
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  IPGeoConfig geo;
  JsonReader r(&*doc, "");
  // Only the ipgeo object is decoded, so errors in other sections do not affect the answer.
  r.Object("ipgeo", [&geo](JsonReader& s) { FromJSON(s, &geo); });
  if (!r.status().ok()) return false;
  // Any read or decode failure counts as incomplete, which leads callers to write the file back.
  return !IsBlank(geo.V4XDBPath) && !IsBlank(geo.V6XDBPath);
}

void PersistIPGeoDefaultsIfNeeded() {
  std::shared_ptr<const Config> cur = GetConfig();
  if (cur == nullptr) return;
  Config copy = CloneConfig(*cur);
  const bool filled = EnsureIPGeoDefaults(&copy);
  // Returns early only when the record needed no filling and the file already names both paths.
  if (!filled && diskIPGeoPathsComplete("")) return;
  // The clone is saved and published, while the record held by earlier GetConfig callers stays
  // unchanged.
  Status s = SaveConfig(&copy);
  if (s.ok()) {
    Logf("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
  } else {
    Logf("Warning: persist ipgeo defaults failed: {}", s.message());
  }
}

}  // namespace tq
