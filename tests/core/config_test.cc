/*
 * Exercises loading, saving and publishing of the deployment config inside a temporary working
 * folder per test. LoadConfig merges config.json over DefaultConfig and creates a token secret
 * when none is given. It rewrites the file with only the deployment sections at mode 0600, moves
 * site keys into the site settings file, and adds the ipgeo paths. A failed load leaves both the
 * file and the published record alone, but it still remembers the file path that SaveConfig and
 * ResolveUnderConfigDir rely on. Published records are immutable shared pointers that SaveConfig
 * and PublishConfig replace as a whole, so a reader's copy never changes.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "work_dir_fixture.h"

namespace tq {
namespace {

// Owns a temporary working folder: every test runs inside it.
class ConfigTest : public WorkDirTest {
 protected:



  // On a parse failure it records a failed expectation and returns a null Json, so callers
  // indexing into the result see null members instead of crashing.
  static Json ReadJSON(const std::string& name) {
    Result<Json> j = ParseJSON(Read(name));
    EXPECT_TRUE(j.ok()) << name;
    return j.ok() ? *j : Json();
  }

  // Masks off the file-type bits so the result compares directly with octal permissions such as
  // 0600u.
  static mode_t Mode(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  }

  // Loads "config.json" holding `text`; the test fails when loading fails.
  static std::shared_ptr<const Config> Load(const std::string& text) {
    // Callers must check for null before dereferencing, because a failed load returns nullptr
    // after reporting the status message.
    Write("config.json", text);
    Result<std::shared_ptr<const Config>> r = LoadConfig("config.json");
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }

  static std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    // Member names in iteration order, which lets tests check the order in which sections are
    // written.
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }

};

// The info line logged to stderr whenever the ipgeo section is added to config.json. Tests look
// for it as a substring of the captured log.
const char kIPGeoInfo[] = "info: [ipgeo] config.json 已补全默认 v4/v6 路径";

TEST_F(ConfigTest, EmptyFileGivesDefaultsAndIsRewritten) {
  ::testing::internal::CaptureStderr();
  std::shared_ptr<const Config> cfg = Load("{}");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(GetConfig(), cfg);

  // A secret generated on load is "tq_" followed by 48 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(cfg->Token.Secret, std::regex("tq_[0-9a-f]{48}"))) << cfg->Token.Secret;
  // The expected record takes the generated secret and the 03:00 reindex time, so the comparison
  // checks only the merge over the defaults.
  Config want = DefaultConfig();
  want.Token.Secret = cfg->Token.Secret;
  want.ReindexSchedule.Time = "03:00";
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->Document.Root, "docbase");

  // "{}" has no ipgeo section, so the load adds it and logs the info line. The file is then
  // rewritten with the deployment sections only.
  EXPECT_NE(log.find(kIPGeoInfo), std::string::npos) << log;
  Json file = ReadJSON("config.json");
  EXPECT_EQ(Keys(file),
            (std::vector<std::string>{"server", "database", "token", "admin", "document", "ipgeo"}));
  EXPECT_EQ(file["token"]["secret"], cfg->Token.Secret);
  EXPECT_EQ(Mode("config.json"), 0600u);

  // The rewritten file is complete: loading it again keeps the secret and
  // writes nothing.
  const std::string before = Read("config.json");
  ::testing::internal::CaptureStderr();
  // Reloading the rewritten file is a fixed point: same secret, no ipgeo log line, and identical
  // bytes.
  std::shared_ptr<const Config> again = Load(before);
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Token.Secret, cfg->Token.Secret);
  EXPECT_EQ(log.find("[ipgeo]"), std::string::npos) << log;
  EXPECT_EQ(Read("config.json"), before);
}

// Only the given members override the defaults. Unknown top-level keys are ignored, and an
// explicit null for oauth2 leaves OAuth2 empty.
TEST_F(ConfigTest, DecodingMergesOverDefaults) {
  std::shared_ptr<const Config> cfg = Load(R"({
    "server": {"port": 8080},
    "app": {"name": "My Docs"},
    "document": {"blocked_extensions": [], "allowed_extensions": [".md"]},
    "share": {"platforms": {"x": false}},
    "nav": {"directories": {"guide": {"alias": "Guide"}}, "top_nav": {"links": [{"text": "A"}]}},
    "surprise": {"ignored": true},
    "oauth2": null
  })");
  ASSERT_NE(cfg, nullptr);
  const Config def = DefaultConfig();
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->Server.Host, def.Server.Host);
  EXPECT_EQ(cfg->App.Name, "My Docs");
  EXPECT_EQ(cfg->App.LogoIcon, def.App.LogoIcon);
  // The site part passes the site-settings defaults: an empty list takes the default.
  EXPECT_EQ(cfg->Document.BlockedExtensions, def.Document.BlockedExtensions);
  EXPECT_EQ(cfg->Document.AllowedExtensions, std::vector<std::string>{".md"});
  EXPECT_EQ(cfg->Document.AllowedMediaExt, def.Document.AllowedMediaExt);
  // The given platform map is merged over the default map of 20 entries, so only "x" is switched
  // off.
  EXPECT_EQ(cfg->Share.Platforms.size(), 20u);
  for (const auto& [key, on] : cfg->Share.Platforms) EXPECT_EQ(on, key != "x") << key;
  // Directory overrides come only from "./cache/directories", never from config.json.
  EXPECT_EQ(cfg->Nav.Directories.count("guide"), 0u);
  ASSERT_EQ(cfg->Nav.TopNav.Links.size(), 1u);
  EXPECT_EQ(cfg->Nav.TopNav.Links[0].Text, "A");
  EXPECT_FALSE(cfg->OAuth2.has_value());
}

// Every case must fail with the "parse config: config.json: " prefix and name the offending path,
// with [n] marking array elements. A fractional number for an integer field is refused too. The
// file is left untouched, and GetConfig still returns the record from the good load.
TEST_F(ConfigTest, WrongTypeIsRefusedAndNothingChanges) {
  std::shared_ptr<const Config> good = Load("{}");
  ASSERT_NE(good, nullptr);
  const struct {
    const char* text;
    const char* cause;
  } kCases[] = {
      {R"({"server": {"port": "80"}})", "server.port"},
      {R"({"server": {"port": 80.5}})", "server.port"},
      {R"({"database": {"sqlite3": {"max_open_conns": true}}})", "database.sqlite3.max_open_conns"},
      {R"({"document": {"allowed_extensions": ".md"}})", "document.allowed_extensions"},
      {R"({"share": {"platforms": {"x": 1}}})", "share.platforms"},
      {R"({"nav": {"top_nav": {"links": [{"order": "1"}]}}})", "nav.top_nav.links[0].order"},
      {R"({"oauth2": {"admin_allow_map": {"a@b.c": 1}}})", "oauth2.admin_allow_map"},
      {R"({"token": []})", "token"},
      {"[]", "expected an object"},
      {"{", "invalid json"},
  };
  for (const auto& c : kCases) {
    Write("config.json", c.text);
    Result<std::shared_ptr<const Config>> r = LoadConfig("config.json");
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& msg = r.status().message();
    EXPECT_EQ(msg.rfind("parse config: config.json: ", 0), 0u) << c.text << " -> " << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << c.text << " -> " << msg;
    EXPECT_EQ(Read("config.json"), c.text) << c.text;
    EXPECT_EQ(GetConfig(), good) << c.text;
  }
}

// The type is trimmed and case-folded. Only "mysql" selects MySQL, and anything else, including
// "sqlite", "postgres" and empty, becomes "sqlite3". NormalizeDatabaseConfig stores that same
// value back into Type.
TEST_F(ConfigTest, DatabaseTypeIsMySQLOrSQLite) {
  const struct {
    const char* type;
    const char* want;
  } kCases[] = {
      {"MySQL ", "mysql"}, {" mysql", "mysql"}, {"MYSQL", "mysql"}, {"sqlite", "sqlite3"},
      {"sqlite3", "sqlite3"}, {"postgres", "sqlite3"}, {"", "sqlite3"},
  };
  for (const auto& c : kCases) {
    DatabaseConfig db;
    db.Type = c.type;
    EXPECT_EQ(db.ActiveDatabaseType(), c.want) << c.type;
    NormalizeDatabaseConfig(&db);
    EXPECT_EQ(db.Type, c.want) << c.type;
  }
}

TEST_F(ConfigTest, LegacyDatabaseKeysAreFoldedAndNeverWritten) {
  const struct {
    const char* database;
    const char* sqlite_path;
    const char* mysql_host;
    const char* mysql_user;
    const char* mysql_password;
    const char* mysql_database;
  } kCases[] = {
      {R"({"type": "mysql", "host": "db.local", "user": "u", "password": "p", "database": "docs"})",
       "./data/tolvanic.db", "db.local", "u", "p", "docs"},
      {R"({"database": "./data/old.db"})", "./data/old.db", "127.0.0.1", "", "", "tolvanic"},
      {R"({"sqlite3": {"database": "new.db"}, "database": "old.db"})", "new.db", "127.0.0.1", "", "",
       "tolvanic"},
  };
  for (const auto& c : kCases) {
    std::shared_ptr<const Config> cfg = Load(std::string(R"({"database": )") + c.database + "}");
    ASSERT_NE(cfg, nullptr) << c.database;
    const DatabaseConfig& db = cfg->Database;
    EXPECT_EQ(db.SQLite3.Database, c.sqlite_path) << c.database;
    EXPECT_EQ(db.MySQL.Host, c.mysql_host) << c.database;
    EXPECT_EQ(db.MySQL.User, c.mysql_user) << c.database;
    EXPECT_EQ(db.MySQL.Password, c.mysql_password) << c.database;
    EXPECT_EQ(db.MySQL.Database, c.mysql_database) << c.database;
    DatabaseConfig twice = db;
    // Normalizing an already folded record changes nothing.
    NormalizeDatabaseConfig(&twice);
    EXPECT_EQ(twice, db) << c.database;

    // The file was rewritten (it had no ipgeo section) without flat keys.
    Json written = ReadJSON("config.json")["database"];
    // The rewritten database section holds only these four members: the flat keys are never
    // written back.
    EXPECT_EQ(Keys(written), (std::vector<std::string>{"type", "prefix", "sqlite3", "mysql"}))
        << c.database;
    EXPECT_EQ(written["mysql"]["host"], c.mysql_host) << c.database;
  }
}

// Surrounding spaces are trimmed, leading "./" segments dropped, a trailing slash removed and
// backslashes turned into slashes, so "  ./docs/  " becomes "docs". Any of the following falls
// back to "docbase": an absolute or drive path, an empty segment from "//", a ".." segment, or
// nothing left after trimming. An inner "./" as in "a/./b" is kept.
TEST(NormalizeDocumentRoot, KeepsOnlySafeRelativeRoots) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"  ./docs/  ", "docs"}, {"./././a/b", "a/b"},   {"a/./b", "a/./b"},   {"docs", "docs"},
      {"a//b", "docbase"},     {"a/../b", "docbase"},  {"/srv/docs", "docbase"},
      {"C:\\docs", "docbase"}, {"\\srv", "docbase"},   {".", "docbase"},     {"./", "docbase"},
      {"", "docbase"},         {"  ", "docbase"},      {"..", "docbase"},    {"docs\\guide", "docs/guide"},
      {"./.", "docbase"},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeDocumentRoot(c.in), c.want) << "[" << c.in << "]";
}

TEST_F(ConfigTest, ResolveUnderConfigDirJoinsBelowTheConfigFolder) {
  // A failed load still remembers the path.
  Result<std::shared_ptr<const Config>> r = LoadConfig("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "read config: open config.json: no such file or directory");
  EXPECT_EQ(r.status().code(), Code::kNotFound);
  EXPECT_EQ(ConfigFilePath(), "config.json");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string w = cwd;
  const struct {
    const char* in;
    std::string want;
  } kCases[] = {
      {"cache/x.json", w + "/cache/x.json"},
      {"/etc/x", w + "/etc/x"},
      {"  a/./b/  ", w + "/a/b"},
      {"   ", ""},
  };
  // Paths are joined below the folder of the remembered config file, which is the working folder
  // here. A leading slash is joined under it as well, "a/./b/" is cleaned to "a/b", and a blank
  // input gives "".
  for (const auto& c : kCases) EXPECT_EQ(ResolveUnderConfigDir(c.in), c.want) << c.in;

  ASSERT_EQ(mkdir("conf", 0755), 0);
  Write("conf/app.json", "{}");
  // Loading from conf/ moves the base of later resolutions into that folder.
  ASSERT_TRUE(LoadConfig("conf/app.json").ok());
  EXPECT_EQ(ResolveUnderConfigDir("cache/x.json"), w + "/conf/cache/x.json");
}

// The whole oauth2 object must come through the rewrite that adds ipgeo. The token secret is kept,
// and "app" is moved out of config.json.
TEST_F(ConfigTest, OAuth2IsCarriedThroughWhenIPGeoIsAdded) {
  const Json oauth2 = ParseJSON(R"({
    "enabled": true,
    "mode": "admin_only",
    "client_id": "cid",
    "client_secret": "cs",
    "authorize_url": "https://id.example/authorize",
    "token_url": "https://id.example/token",
    "userinfo_url": "https://id.example/userinfo",
    "redirect_uri": "https://docs.example/callback",
    "scopes": "openid email",
    "cookie_secure": true,
    "admin_allow_emails": ["a@example.com"],
    "admin_allow_map": {"b@example.com": "bob", "a@example.com": "admin"}
  })").value();
  Json file = Json::object();
  file["token"] = {{"secret", "tq_fixed"}};
  file["app"] = {{"name", "My Docs"}};
  file["oauth2"] = oauth2;
  std::shared_ptr<const Config> cfg = Load(EncodeJSON(file));
  ASSERT_NE(cfg, nullptr);
  ASSERT_TRUE(cfg->OAuth2.has_value());
  EXPECT_EQ(cfg->OAuth2->AdminAllowMap.at("b@example.com"), "bob");

  Json written = ReadJSON("config.json");
  EXPECT_EQ(written["ipgeo"]["v4_xdb_path"], "data/ip2region/ip2region_v4.xdb");
  EXPECT_EQ(written["ipgeo"]["v6_xdb_path"], "data/ip2region/ip2region_v6.xdb");
  EXPECT_EQ(written["token"]["secret"], "tq_fixed");
  EXPECT_FALSE(written.contains("app"));
  // Same members, same values; the map is written with its keys sorted.
  Json want = oauth2;
  // The input lists b@ before a@, but the written map has its keys sorted.
  want["admin_allow_map"] = Json{{"a@example.com", "admin"}, {"b@example.com", "bob"}};
  EXPECT_EQ(written["oauth2"], want);
}

TEST_F(ConfigTest, SaveConfigRefusesUnsafePrefixAndWrites0600) {
  std::shared_ptr<const Config> loaded = Load("{}");
  ASSERT_NE(loaded, nullptr);
  // The mode is loosened first, so a successful save is seen to set 0600 itself and a refused one
  // is seen to leave 0644.
  ASSERT_EQ(chmod("config.json", 0644), 0);
  const struct {
    const char* prefix;
    bool ok;
  } kCases[] = {{"my-site", false}, {"tq prefix", false}, {"表_", false}, {"site_2", true}};
  for (const auto& c : kCases) {
    const std::string before = Read("config.json");
    std::shared_ptr<const Config> published = GetConfig();
    Config edit = CloneConfig(*published);
    edit.Database.Prefix = c.prefix;
    Status s = SaveConfig(&edit);
    EXPECT_EQ(s.ok(), c.ok) << c.prefix << ": " << s.message();
    if (c.ok) {
      EXPECT_EQ(ReadJSON("config.json")["database"]["prefix"], c.prefix);
      EXPECT_EQ(GetConfig()->Database.Prefix, c.prefix);
      EXPECT_EQ(Mode("config.json"), 0600u) << c.prefix;
    } else {
      EXPECT_EQ(s.message(),
                "invalid database prefix: only ASCII letters, digits and underscore are allowed");
      EXPECT_EQ(Read("config.json"), before) << c.prefix;
      EXPECT_EQ(Mode("config.json"), 0644u) << c.prefix;
      EXPECT_EQ(GetConfig(), published) << c.prefix;
    }
  }
  // A null record is refused with "nil config".
  EXPECT_EQ(SaveConfig(nullptr).message(), "nil config");
}

TEST_F(ConfigTest, SaveConfigWritesTheDeploymentSections) {
  // The failed load leaves no file but records the path that SaveConfig writes to.
  ASSERT_FALSE(LoadConfig("config.json").ok());  // remembers the path; no file yet
  Config cfg = DefaultConfig();
  cfg.Token.Secret = "tq_test";
  cfg.Admin.SiteURL = "https://docs.example/?a=1&b=2";
  cfg.Document.Root = "./docs/";
  cfg.Database.Host = "legacy-only";  // a flat key: cleared, never written
  cfg.OAuth2.emplace();
  cfg.OAuth2->Enabled = true;
  cfg.OAuth2->ClientID = "cid";
  cfg.App.Name = "Not Written";
  ASSERT_TRUE(SaveConfig(&cfg).ok());
  EXPECT_EQ(cfg.Document.Root, "docs");  // normalised in place
  EXPECT_EQ(Read("config.json"), R"({
    "server": {
        "host": "0.0.0.0",
        "port": 7766,
        "max_request_size": 67108864
    },
    "database": {
        "type": "sqlite3",
        "prefix": "tq_",
        "sqlite3": {
            "database": "./data/tolvanic.db",
            "max_open_conns": 1,
            "max_idle_conns": 1
        },
        "mysql": {
            "host": "127.0.0.1",
            "port": "3306",
            "user": "",
            "password": "",
            "database": "tolvanic",
            "charset": "utf8mb4",
            "collation": "utf8mb4_unicode_ci",
            "max_open_conns": 10,
            "max_idle_conns": 5
        }
    },
    "token": {
        "secret": "tq_test",
        "expire": 86400
    },
    "admin": {
        "username": "admin",
        "site_url": "https://docs.example/?a=1\u0026b=2"
    },
    "document": {
        "root": "docs"
    },
    "ipgeo": {
        "v4_xdb_path": "data/ip2region/ip2region_v4.xdb",
        "v6_xdb_path": "data/ip2region/ip2region_v6.xdb"
    },
    "oauth2": {
        "enabled": true,
        "client_id": "cid",
        "client_secret": "",
        "authorize_url": "",
        "token_url": "",
        "userinfo_url": "",
        "redirect_uri": ""
    }
})");
  EXPECT_EQ(Mode("config.json"), 0600u);
  // The published record equals the caller's record as normalized in place.
  EXPECT_EQ(*GetConfig(), cfg);
}

TEST_F(ConfigTest, PublishedRecordNeverChangesUnderAReader) {
  std::shared_ptr<const Config> reader = Load("{}");
  ASSERT_NE(reader, nullptr);
  Config edit = CloneConfig(*reader);
  edit.Server.Port = 9000;
  edit.Share.Platforms["x"] = false;
  ASSERT_TRUE(SaveConfig(&edit).ok());
  // The pointer taken before the save still shows the old port 7766 and "x" enabled, because
  // SaveConfig publishes a new record rather than changing the old one.
  EXPECT_EQ(reader->Server.Port, 7766);
  EXPECT_TRUE(reader->Share.Platforms.at("x"));
  EXPECT_EQ(GetConfig()->Server.Port, 9000);
  EXPECT_NE(GetConfig(), reader);
}

// The stage counter orders the two threads: 1 means the reader saw the first record, 2 means the
// main thread has published 9001, and 3 means the reader read again. The weak_ptr then shows the
// old record is freed once this test drops its last reference.
TEST_F(ConfigTest, EveryThreadReadsTheRecordPublishedLast) {
  // A thread that read a record keeps it only until the next publish; the
  // record it kept is let go once no thread holds it.
  std::shared_ptr<const Config> first = Load("{}");
  ASSERT_NE(first, nullptr);
  std::weak_ptr<const Config> gone = first;
  std::atomic<int> stage{0};
  std::atomic<int> seen_port{0};
  std::thread reader([&] {
    seen_port = GetConfig()->Server.Port;
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    seen_port = GetConfig()->Server.Port;
    stage = 3;
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(seen_port.load(), 7766);
  auto next = std::make_shared<Config>(CloneConfig(*first));
  next->Server.Port = 9001;
  PublishConfig(next);
  EXPECT_EQ(GetConfig()->Server.Port, 9001);
  EXPECT_EQ(GetConfig().get(), next.get());
  stage = 2;
  while (stage.load() != 3) std::this_thread::yield();
  EXPECT_EQ(seen_port.load(), 9001);
  reader.join();
  first.reset();
  EXPECT_TRUE(gone.expired());
}

// The result is true only when the file parses, ipgeo is an object, and both paths are non-blank
// strings. The no-file case runs first, before geo.json exists.
TEST_F(ConfigTest, DiskIPGeoPathsCompleteNeedsBothPaths) {
  const struct {
    const char* text;  // null: no file
    bool want;
  } kCases[] = {
      {nullptr, false},
      {R"({"ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "b.xdb"}})", true},
      {R"({"ipgeo": {"v4_xdb_path": "a.xdb", "v6_xdb_path": "  "}})", false},
      {R"({"ipgeo": {"v4_xdb_path": "a.xdb"}})", false},
      {R"({"ipgeo": "a.xdb"})", false},
      {R"({"ipgeo": {"v4_xdb_path": 4, "v6_xdb_path": "b.xdb"}})", false},
      {"{", false},
  };
  for (const auto& c : kCases) {
    if (c.text != nullptr) Write("geo.json", c.text);
    EXPECT_EQ(diskIPGeoPathsComplete("geo.json"), c.want) << (c.text ? c.text : "(no file)");
  }
}

// After the file loses its ipgeo section, the paths written back are the loaded record's x4 and
// x6, not the defaults. A second call finds both paths present, so it logs and writes nothing.
TEST_F(ConfigTest, PersistIPGeoDefaultsWritesOnlyWhenTheFileLacksThem) {
  ASSERT_NE(Load(R"({"token": {"secret": "tq_s"}, "ipgeo": {"v4_xdb_path": "x4", "v6_xdb_path": "x6"}})"),
            nullptr);
  Write("config.json", R"({"token": {"secret": "tq_s"}})");  // edited by hand meanwhile
  ::testing::internal::CaptureStderr();
  PersistIPGeoDefaultsIfNeeded();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(kIPGeoInfo), std::string::npos) << log;
  Json written = ReadJSON("config.json");
  EXPECT_EQ(written["ipgeo"]["v4_xdb_path"], "x4");
  EXPECT_EQ(written["ipgeo"]["v6_xdb_path"], "x6");

  const std::string complete = Read("config.json");
  ::testing::internal::CaptureStderr();
  PersistIPGeoDefaultsIfNeeded();
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  EXPECT_EQ(Read("config.json"), complete);
}

// Encoding and decoding must give back every field, here with a JsonReader given an empty path. An
// unset directory visibility is written as null, and a link with no children has no "children"
// member.
TEST(ConfigJSON, EveryRecordSurvivesARoundTrip) {
  Config cfg = DefaultConfig();
  cfg.Token.Secret = "tq_s";
  cfg.App.FaviconURL = "/cache/logo/favicon.png";
  cfg.App.FaviconRevision = 3;
  cfg.App.Keywords = "a,b";
  cfg.App.CustomMetaHTML = "<meta name=\"x\">";
  cfg.App.CustomFooterHTML = "<p>f</p>";
  cfg.App.TrustForwardedHost = true;
  cfg.App.FooterShowDevVersion = false;
  cfg.Admin.Email = "a@example.com";
  cfg.Language.EnableSwitch = true;
  cfg.Nav.DefaultDirectory = "guide";
  cfg.Nav.Directories["guide"] = {"Guide", "bx-book", "#2563eb", 2, std::nullopt};
  cfg.Nav.Directories["api"] = {"API", "", "", 1, false};
  TopNavLink link{"Home", "/", "bx-home", 1, true, "_self", {{"Sub", "/s", 1, true, "_blank"}}};
  cfg.Nav.TopNav.Links = {link, {"Blog", "/blog", "", 2, false, "", {}}};
  cfg.Share.Platforms["x"] = false;
  cfg.ReindexSchedule = {true, "04:30"};
  cfg.OAuth2 = OAuth2Config{};
  cfg.OAuth2->AdminAllowSubjects = {"sub-1"};
  cfg.OAuth2->DisableLocalLogin = true;

  Json encoded = ToJSON(cfg);
  Config decoded;
  JsonReader r(&encoded, "");
  FromJSON(r, &decoded);
  ASSERT_TRUE(r.status().ok()) << r.status().message();
  EXPECT_EQ(decoded, cfg);
  EXPECT_TRUE(encoded["nav"]["directories"]["guide"]["visible"].is_null());
  EXPECT_FALSE(encoded["nav"]["top_nav"]["links"][1].contains("children"));
}

// An empty nav still writes its empty directories object and links list. An empty share config
// gives "{}", and a default AppConfig writes only the members listed here.
TEST(ConfigJSON, EmptyNavIsWrittenWithItsObjectAndList) {
  EXPECT_EQ(EncodeJSON(ToJSON(NavConfig{})),
            R"({"default_directory":"","directories":{},"top_nav":{"links":[]}})");
  EXPECT_EQ(EncodeJSON(ToJSON(ShareConfig{})), "{}");
  EXPECT_EQ(EncodeJSON(ToJSON(AppConfig{})),
            R"({"name":"","logo_type":"","logo":"","logo_icon":"","logo_icon_color":"",)"
            R"("logo_icon_shape":"","logo_icon_size":0,"logo_font_size":0,"logo_text_color":"",)"
            R"("description":"","debug":false})");
}

// SQLitePath trims the configured path. MySQLConfigured needs both a non-blank user and a
// non-empty database.
TEST(DatabaseConfig, SQLitePathAndMySQLConfigured) {
  DatabaseConfig db;
  EXPECT_EQ(db.SQLitePath(), "./data/tolvanic.db");
  db.SQLite3.Database = "  ./x.db ";
  EXPECT_EQ(db.SQLitePath(), "./x.db");
  const struct {
    const char* user;
    const char* database;
    bool want;
  } kCases[] = {{"u", "d", true}, {" ", "d", false}, {"u", "", false}, {"", "", false}};
  for (const auto& c : kCases) {
    db.MySQL.User = c.user;
    db.MySQL.Database = c.database;
    EXPECT_EQ(db.MySQLConfigured(), c.want) << c.user << "/" << c.database;
  }
}

}  // namespace
}  // namespace tq

namespace tq {
namespace {

// Site keys given in config.json move into cache/site_settings.json, written at 0644 with seven
// sections in a fixed order. The reindex time "7:5" is padded to "07:05", and the nav directories
// are an empty object.
TEST_F(ConfigTest, SiteKeysOfConfigJSONMoveIntoTheSiteSettingsFile) {
  auto cfg = Load(R"({"app":{"name":"My Docs"},"reindex_schedule":{"enabled":true,"time":"7:5"}})");
  ASSERT_NE(cfg, nullptr);
  // config.json is rewritten with the deployment sections only; the site keys
  // live on in the site settings file.
  Json disk = ReadJSON("config.json");
  EXPECT_FALSE(disk.contains("app"));
  Json site = ReadJSON("cache/site_settings.json");
  EXPECT_EQ(site["app"]["name"], "My Docs");
  EXPECT_EQ(site["reindex_schedule"]["time"], "07:05");
  EXPECT_EQ(site["nav"]["directories"], Json::object());
  EXPECT_EQ(Mode("cache/site_settings.json"), 0644u);
  EXPECT_EQ(Keys(site), (std::vector<std::string>{"app", "document", "language", "template", "nav",
                                                  "share", "reindex_schedule"}));
}

}  // namespace
}  // namespace tq
