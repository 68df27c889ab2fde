/*
 * Serves the install wizard: the page handler reads the wizard's HTML file and writes the language
 * bundles, the language list and the chosen language into its script markers, while the JSON
 * handlers answer version, agreement, bundle, language and database queries. The database steps
 * run in order: HandleCheckConfig may save a posted database choice to config.json and then reads
 * the published configuration before opening the database through openInstallDatabase, and
 * HandleImportDatabase opens it the same way before applying the schema. The two mutating handlers
 * refuse once the lock exists. The only shared state, the administrator test, sits behind a shared
 * mutex so it can be replaced while requests read it.
 */
#include "setup/install_api.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/dialect.h"
#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/product.h"
#include "core/router.h"
#include "core/schema.h"
#include "core/strutil.h"
#include "engine/index_generation.h"
#include "render/install_lang.h"
#include "setup/agreement.h"
#include "setup/install_lock.h"

namespace tq::setup {

namespace {

// Used when the SQLite path in the configuration is blank after trimming, both when opening the
// database and when labelling it in answers.
constexpr const char* kDefaultSQLitePath = "./data/tolvanic.db";
// Sent as release_time by the version endpoint.
constexpr const char* kReleaseTime = "20261119";

// Exact, case-sensitive comparison, so a lowercase "get" does not match.
bool MethodIs(const Request& req, const char* m) { return req.method == m; }

// Guards g_admin_check: readers take it shared and SetInstallAdminCheck takes it exclusively, so
// replacing the test never overlaps a request that is calling it.
std::shared_mutex g_admin_check_mu;
std::function<bool(const Request&)> g_admin_check;

// False while no test is installed; the empty std::function is tested before the call, because
// calling an empty one throws.
bool IsSignedInAdmin(const Request& req) {
  std::shared_lock lock(g_admin_check_mu);
  return g_admin_check && g_admin_check(req);
}

// Answers 405 with success false and the code repeated in the body.
void MethodRefused(Response& res, const char* message) {
  writeJSON(res, 405, ErrorResponse{false, 405, message});
}

// Copies each entry of a loaded language bundle into a JSON object so it can be encoded or sent.
Json BundleJSON(const render::InstallBundle& bundle) {
  Json obj = Json::object();
  for (const auto& [k, v] : bundle) obj[k] = v;
  return obj;
}

// Returns the bundle as JSON text for the page; a bundle that fails to load yields "{}", so the
// marker still receives a valid object literal. log_failure lets the page log only the requested
// language's failure and not that of the English copy.
std::string BundleText(const std::string& lang, bool log_failure) {
  Result<std::shared_ptr<const render::InstallBundle>> b = render::LoadInstallBundle(lang);
  if (!b.ok()) {
    if (log_failure) Logf("[install] failed to preload install i18n ({}): {}", lang, b.status().message());
    return "{}";
  }
  return EncodeJSON(BundleJSON(**b));
}

// One {code, label} object per install language, with the label looked up by InstallTr under
// "lang.label" and the code also passed as its last argument.
Json LanguageList() {
  Json list = Json::array();
  for (const std::string& f : render::ListInstallLanguages()) {
    list.push_back(SortedObject({{"code", f}, {"label", render::InstallTr(f, "lang.label", f)}}));
  }
  return list;
}

// Replaces the first occurrence of `placeholder`, if any.
void ReplaceOnce(std::string* page, std::string_view placeholder, std::string_view with) {
  // Only the first match is replaced, so the same marker text appearing later stays untouched; a
  // page without the marker comes back unchanged.
  size_t at = page->find(placeholder);
  if (at != std::string::npos) page->replace(at, placeholder.size(), with);
}

// A double-quoted script literal, written as the JSON writer writes strings:
// quotes, backslashes and control characters escaped, and "<", ">", "&",
// U+2028 and U+2029 as \u escapes, so that no value can close the script
// element or break the literal.
std::string QuotedLiteral(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace

// Takes the exclusive lock so no reader sees a half-assigned std::function; an empty function
// turns the test off again.
void SetInstallAdminCheck(std::function<bool(const Request&)> check) {
  std::unique_lock lock(g_admin_check_mu);
  g_admin_check = std::move(check);
}

// Copies the members, sorts them by key with byte-wise string_view comparison, then inserts them
// in that order. For example, {"success", "installed"} are inserted as installed, then success.
Json SortedObject(std::initializer_list<std::pair<const char*, Json>> members) {
  std::vector<std::pair<const char*, Json>> sorted(members);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return std::string_view(a.first) < b.first; });
  Json obj = Json::object();
  for (auto& [k, v] : sorted) obj[k] = std::move(v);
  return obj;
}

// Once the lock exists the page is not served: a process holding no database handle gets the 503
// restart notice, and any other process gets a 302 to the site root.
void HandleInstallPage(const Request& req, Response& res) {
  if (InstallLockPresent()) {
    if (NeedsPostInstallRestart()) return ServeInstallRestartRequired(req, res);
    return Redirect(res, 302, "/");
  }
  // A non-blank ?lang= overrides the resolved language; the raw value goes into the cookie, and
  // its mapped folder becomes the page's language.
  std::string lang = render::ResolveInstallLang(&req);
  std::string q(TrimSpace(QueryFirst(req, "lang")));
  if (!q.empty()) {
    render::SetInstallLangCookie(&res, q);
    lang = render::InstallLangFolder(q);
  }
  // Read from disk on each request, relative to the working directory; a missing file answers 404
  // in plain text.
  Result<std::string> page = ReadFile("./install/index.html");
  if (!page.ok()) {
    Logf("[install] failed to read install page: {}", page.status().message());
    return WritePlainError(res, 404, "Install page not found");
  }
  std::string html = std::move(*page);
  // Each marker includes its empty default ({}, [] or ""), so the script keeps valid values
  // wherever a marker is not found. The English bundle is always embedded as well, and its load
  // failure is not logged.
  ReplaceOnce(&html, "/*__TQ_INSTALL_I18N__*/{}", BundleText(lang, true));
  ReplaceOnce(&html, "/*__TQ_INSTALL_I18N_EN__*/{}", BundleText("en", false));
  ReplaceOnce(&html, "/*__TQ_INSTALL_LANGS__*/[]", EncodeJSON(LanguageList()));
  // The language is written as an escaped string literal rather than as raw text, because it comes
  // from the query or a cookie.
  ReplaceOnce(&html, "/*__TQ_INSTALL_LANG__*/\"\"", QuotedLiteral(lang));
  res.status = 200;
  SetBody(res, std::move(html), "text/html; charset=utf-8");
}

// Always answers 200; only the installed flag tells whether the lock exists.
void HandleCheckInstall(const Request&, Response& res) {
  writeJSON(res, 200, SortedObject({{"success", true}, {"installed", InstallLockPresent()}}));
}

void HandleInstallVersionAPI(const Request& req, Response& res) {
  if (!MethodIs(req, "GET")) return MethodRefused(res, "GET only");
  Json data = SortedObject({
      {"product_name", GetProductDisplayName()},
      {"product_code", BuildProductID()},
      {"version", kVersion},
      {"release_time", kReleaseTime},
      {"edition", kVariantQuery},
      {"edition_name", kVariantName},
      {"brand_name", GetBrandName()},
      {"brand_team", GetBrandTeam()},
      {"brand_url", GetOfficialLinkURL()},
      {"brand_host", GetBrandHost()},
      {"generator", GetGeneratorMeta()},
  });
  writeJSON(res, 200, SuccessResponse{true, std::move(data), "ok"});
}

void HandleInstallTermsAPI(const Request& req, Response& res) {
  if (!MethodIs(req, "GET")) return MethodRefused(res, "GET only");
  // A blank lang falls back to the default locale. An agreement file that cannot be read answers
  // 500 without passing on the read error.
  std::string lang(TrimSpace(QueryFirst(req, "lang")));
  if (lang.empty()) lang = GetDefaultLocale();
  Result<std::string> text = ReadFile(InstallAgreementPath(lang));
  if (!text.ok()) {
    return writeJSON(res, 500, ErrorResponse{false, 500, "unable to read product agreement"});
  }
  writeJSON(res, 200, SuccessResponse{true, SortedObject({{"content", *text}}), "ok"});
}

void HandleInstallI18n(const Request& req, Response& res) {
  if (!MethodIs(req, "GET")) return MethodRefused(res, "GET only");
  std::string q(TrimSpace(QueryFirst(req, "lang")));
  // Unlike the page, this handler stores the mapped folder in the cookie rather than the raw query
  // value, and it sets the cookie even when the bundle then fails with 404.
  std::string lang = q.empty() ? render::ResolveInstallLang(&req) : render::InstallLangFolder(q);
  render::SetInstallLangCookie(&res, lang);
  Result<std::shared_ptr<const render::InstallBundle>> b = render::LoadInstallBundle(lang);
  if (!b.ok()) {
    return writeJSON(res, 404, ErrorResponse{false, 404, "install language pack not found"});
  }
  // Only a bundle that loaded is marked cacheable for five minutes.
  SetHeader(res, "Cache-Control", "public, max-age=300");
  writeJSON(res, 200, BundleJSON(**b));
}

void HandleInstallLanguages(const Request& req, Response& res) {
  if (!MethodIs(req, "GET")) return MethodRefused(res, "GET only");
  // default is whatever ResolveInstallLang picks for this request, not a fixed code.
  Json data = SortedObject({{"languages", LanguageList()},
                            {"default", render::ResolveInstallLang(&req)}});
  writeJSON(res, 200, SortedObject({{"success", true}, {"data", std::move(data)}}));
}

void HandleInstallDatabaseOptions(const Request& req, Response& res) {
  if (!MethodIs(req, "GET")) return MethodRefused(res, "GET only");
  // A missing or unreadable config.json still answers success, with sqlite3 as the type.
  Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
  if (!loaded.ok()) {
    return writeJSON(res, 200, SortedObject({{"success", true}, {"database_type", "sqlite3"}}));
  }
  // Normalizes a copy, leaving the loaded configuration as it was.
  Config cfg = CloneConfig(**loaded);
  NormalizeDatabaseConfig(&cfg.Database);
  // Once installed, the endpoint's details are for a signed-in administrator only.
  if (InstallLockPresent() && !IsSignedInAdmin(req)) {
    return writeJSON(res, 200, SortedObject({{"success", true},
                                             {"database_type", cfg.Database.ActiveDatabaseType()}}));
  }
  // The password itself is never sent; has_password only tells whether a non-blank one is stored.
  const MySQLDBConfig& m = cfg.Database.MySQL;
  Json mysql = SortedObject({{"host", m.Host},
                             {"port", m.Port},
                             {"user", m.User},
                             {"database", m.Database},
                             {"has_password", !TrimSpace(m.Password).empty()}});
  writeJSON(res, 200, SortedObject({{"success", true},
                                    {"database_type", cfg.Database.ActiveDatabaseType()},
                                    {"mysql", std::move(mysql)}}));
}

// Only string fields are read, and a missing or non-string field counts as empty. On any error
// config.json stays as it was, because nothing is saved until the type has been accepted.
Status applyInstallDatabaseChoice(const Config* base, const Request& req) {
  if (base == nullptr) return InvalidArgument("invalid argument");
  Result<Json> body = ParseJSON(req.body);
  if (!body.ok()) return body.status();
  if (!body->is_object()) return InvalidArgument("json: cannot unmarshal into the database choice");
  auto field = [&](const char* key) -> std::string {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : "";
  };
  Config cfg = CloneConfig(*base);
  // The type is trimmed and lowercased, so " MySQL " selects mysql. Both sqlite and sqlite3 store
  // sqlite3, and anything else, blank included, is refused.
  std::string type = AsciiLower(TrimSpace(field("database_type")));
  if (type == "mysql") {
    cfg.Database.Type = "mysql";
    MySQLDBConfig& m = cfg.Database.MySQL;
    // A field that is blank after trimming keeps the stored value instead of clearing it; the port
    // is handled as text like the others.
    auto set = [&](std::string* target, const char* key) {
      std::string v(TrimSpace(field(key)));
      if (!v.empty()) *target = v;
    };
    set(&m.Host, "host");
    set(&m.Port, "port");
    set(&m.User, "user");
    set(&m.Database, "database");
    // The password is stored untrimmed, so surrounding spaces are kept, but an all-blank one
    // leaves the stored password in place.
    std::string password = field("password");
    if (!TrimSpace(password).empty()) m.Password = password;
  } else if (type == "sqlite" || type == "sqlite3") {
    cfg.Database.Type = "sqlite3";
  } else {
    return InvalidArgument("invalid argument");
  }
  NormalizeDatabaseConfig(&cfg.Database);
  // HandleCheckConfig reads the published configuration right after this returns.
  return SaveConfig(&cfg);
}

// For SQLite the file's folder is created first with mode 0755: "./data/x.db" creates "./data",
// while a bare file name needs none. "SELECT 1" proves the connection before the handle is
// returned.
Result<std::shared_ptr<Database>> openInstallDatabase(const Config* base) {
  if (base == nullptr) return InvalidArgument("invalid argument");
  Config cfg = CloneConfig(*base);
  NormalizeDatabaseConfig(&cfg.Database);
  if (cfg.Database.ActiveDatabaseType() != "mysql") {
    std::string path(TrimSpace(cfg.Database.SQLite3.Database));
    if (path.empty()) path = kDefaultSQLitePath;
    std::string dir = DirName(path);
    if (!dir.empty() && dir != ".") {
      Status made = MakeDirs(dir, 0755);
      if (!made.ok()) return made;
    }
  }
  Status opened = InitDB(cfg);
  if (!opened.ok()) return opened;
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Error("database unavailable");
  Result<DBValue> one = db->GetOnePrepared("SELECT 1");
  if (!one.ok()) return one.status();
  return db;
}

std::pair<std::string, std::string> installDatabaseLabel(const Config& cfg) {
  if (cfg.Database.ActiveDatabaseType() == "mysql") return {"MySQL", cfg.Database.MySQL.Database};
  std::string path(TrimSpace(cfg.Database.SQLite3.Database));
  return {"SQLite", path.empty() ? kDefaultSQLitePath : path};
}

// The SQL dialect comes from the published configuration rather than from db, and it is sqlite3
// when none is published.
Status applySchema(Database* db) {
  std::shared_ptr<const Config> cfg = GetConfig();
  std::string type = cfg != nullptr ? cfg->Database.ActiveDatabaseType() : "sqlite3";
  Status s = ApplyInstallSchema(db, type);
  if (!s.ok()) return s;
  EnsureSchema(db);
  // The full-text table may have been rebuilt.
  engine::BumpIndexGeneration();
  return Status::OK();
}

void HandleCheckConfig(const Request& req, Response& res) {
  // GET tests the saved configuration; POST first saves the posted database choice and then tests
  // it.
  if (!MethodIs(req, "GET") && !MethodIs(req, "POST")) return MethodRefused(res, "GET or POST");
  // Refused with 403 once the lock exists, before config.json is read.
  if (rejectInstallMutationIfInstalled(res)) return;
  Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
  // Every failure here answers HTTP 200 with success false and the error text, so the wizard reads
  // the outcome from the body; config_missing marks only the case of an unreadable file.
  if (!loaded.ok()) {
    return writeJSON(res, 200, SortedObject({{"success", false},
                                             {"message", "Failed to read config file"},
                                             {"error", loaded.status().message()},
                                             {"config_missing", true}}));
  }
  std::shared_ptr<const Config> cfg = *loaded;
  if (MethodIs(req, "POST")) {
    Status s = applyInstallDatabaseChoice(cfg.get(), req);
    if (!s.ok()) {
      return writeJSON(res, 200, SortedObject({{"success", false},
                                               {"message", "Failed to save database choice"},
                                               {"error", s.message()}}));
    }
    // Read again so that the connection test uses the choice just saved rather than the file as
    // loaded above.
    cfg = GetConfig();
  }
  Result<std::shared_ptr<Database>> db = openInstallDatabase(cfg.get());
  if (!db.ok()) {
    return writeJSON(res, 200, SortedObject({{"success", false},
                                             {"message", "Database connection failed"},
                                             {"error", db.status().message()}}));
  }
  // The label uses a normalized copy, matching what openInstallDatabase connected to.
  Config normal = CloneConfig(*cfg);
  NormalizeDatabaseConfig(&normal.Database);
  auto [label, name] = installDatabaseLabel(normal);
  writeJSON(res, 200, SortedObject({{"success", true},
                                    {"message", "Database configuration OK, connection successful"},
                                    {"database_type", label},
                                    {"database_name", name}}));
}

// The schema goes to the database named by config.json as it is on disk, opened afresh. Every
// answer carries sql_records: empty when the file or the connection fails, and one entry
// otherwise.
void HandleImportDatabase(const Request& req, Response& res) {
  if (!MethodIs(req, "POST")) return MethodRefused(res, "POST only");
  if (rejectInstallMutationIfInstalled(res)) return;
  Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
  if (!loaded.ok()) {
    return writeJSON(res, 200,
                     SortedObject({{"success", false},
                                   {"message", "Failed to read config file. Please configure config.json first."},
                                   {"error", loaded.status().message()},
                                   {"sql_records", Json::array()}}));
  }
  Result<std::shared_ptr<Database>> db = openInstallDatabase(loaded->get());
  if (!db.ok()) {
    return writeJSON(res, 200, SortedObject({{"success", false},
                                             {"message", "Database connection failed"},
                                             {"error", db.status().message()},
                                             {"sql_records", Json::array()}}));
  }
  Status s = applySchema(db->get());
  if (!s.ok()) {
    return writeJSON(res, 200,
                     SortedObject({{"success", false},
                                   {"message", "Database schema import failed, installation aborted"},
                                   {"error", s.message()},
                                   {"sql_records", Json::array({"✗ " + s.message()})}}));
  }
  // The reported file name is derived from the loaded configuration's type; a failure record
  // starts with ✗ and the success record with ✓.
  std::string file = "install/" + SchemaSQLFile((*loaded)->Database.ActiveDatabaseType());
  writeJSON(res, 200, SortedObject({{"success", true},
                                    {"message", "Database schema imported successfully"},
                                    {"sql_records", Json::array({"✓ applied " + file})}}));
}

}  // namespace tq::setup
