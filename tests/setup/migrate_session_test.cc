// The migration session: its file codec, the file's form and mode, the
// direction names and the check of the SQLite path an administrator enters.
#include "setup/migrate_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"

namespace tq::setup {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh temporary folder, made current, with data/sub made for the path
// checks.
class SessionDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-session-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("data/sub");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
  fs::path old_;
};

// A missing file is no error, only no session.
TEST_F(SessionDir, MissingFileIsNoSessionAndDefaultsFillIn) {
  auto none = LoadDBMigrateSession();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  fs::create_directories("cache");
  // A file with only some fields loads, with the direction set to sqlite_to_mysql and no step
  // results.
  std::ofstream("cache/db_migrate_session.json") << R"({"params":{"host":"h"},"completed":["connect"]})";
  auto s = LoadDBMigrateSession();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE(s->has_value());
  EXPECT_EQ((*s)->Direction, "sqlite_to_mysql");
  EXPECT_TRUE((*s)->StepResults.empty());
  EXPECT_EQ((*s)->Params.Host, "h");
  EXPECT_TRUE((*s)->HasCompleted("connect"));

  // Each text breaks the form differently: cut-off JSON, an array at the top, a string where a
  // list belongs, and a string where a count belongs.
  const char* kBad[] = {"{", "[]", R"({"completed":"connect"})", R"({"step_results":{"a":"x"}})"};
  for (const char* text : kBad) {
    std::ofstream("cache/db_migrate_session.json", std::ios::trunc) << text;
    EXPECT_FALSE(LoadDBMigrateSession().ok()) << text;
  }
}

TEST_F(SessionDir, SavedWholeIndentedAndPrivate) {
  DBMigrateSession s;
  s.Direction = "mysql_to_sqlite";
  s.Params.Password = "s3cret";
  s.Params.Overwrite = true;
  s.SqlitePath = "./data/x.db";
  s.Completed = {"connect", "prepare"};
  s.StepResults = {{"prepare", 0}, {"accounts", 3}};
  s.TotalRows = 3;
  // Saving stamps UpdatedAt, so the session read back equals the one saved.
  ASSERT_TRUE(SaveDBMigrateSession(&s).ok());
  EXPECT_GT(s.UpdatedAt, 0);

  struct stat st{};
  ASSERT_EQ(stat("cache/db_migrate_session.json", &st), 0);
  // The session holds the MySQL password among its params, and the file is readable by its owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat("cache", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  const std::string text = Read("cache/db_migrate_session.json");
  // Two-space indentation, with the direction first and the params after it.
  EXPECT_EQ(text.rfind("{\n  \"direction\": \"mysql_to_sqlite\",\n  \"params\": {", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"accounts\": 3"), text.find("\"prepare\": 0")) << "map keys sorted";
  // Only the session file is left, so a temporary file used to write it is gone by then.
  EXPECT_EQ(std::distance(fs::directory_iterator("cache"), fs::directory_iterator()), 1)
      << "no temporary file stays";

  auto back = LoadDBMigrateSession();
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, s);
  // A null session is refused with an error instead of writing a file.
  EXPECT_EQ(SaveDBMigrateSession(nullptr).message(), "nil session");
  ClearDBMigrateSession();
  EXPECT_FALSE(fs::exists("cache/db_migrate_session.json"));
  ClearDBMigrateSession();  // nothing to delete: no failure
}

// Only mysql_to_sqlite is recognised, ignoring case and surrounding spaces; any other text, empty
// included, gives sqlite_to_mysql.
TEST(NormalizeMigrateDirection, OnlyOneOtherWord) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"mysql_to_sqlite", "mysql_to_sqlite"}, {"Mysql_To_Sqlite ", "mysql_to_sqlite"},
      {"sqlite_to_mysql", "sqlite_to_mysql"}, {"", "sqlite_to_mysql"}, {"sideways", "sqlite_to_mysql"},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeMigrateDirection(c.in), c.out) << c.in;
}

TEST_F(SessionDir, SQLitePathStaysInTheDataFolder) {
  Config cfg = DefaultConfig();
  // The configured path lies outside the data folder, yet an empty or blank entry, or that same
  // path, returns it unchanged.
  cfg.Database.SQLite3.Database = "/srv/site/main.db";
  // data/out leads out of the folder through a link, so a file under it must be refused.
  fs::create_directory_symlink("/tmp", "data/out");
  const std::string abs = dir_ + "/data/sub/y.db";
  const struct {
    std::string in;
    const char* want;  // nullptr: refused
  } kCases[] = {
      {"", "/srv/site/main.db"},
      {"  ", "/srv/site/main.db"},
      {"/srv/site/main.db", "/srv/site/main.db"},
      {"data/x.db", "./data/x.db"},
      {"./data/sub/x.db", "./data/sub/x.db"},
      {abs, "./data/sub/y.db"},
      {"data/sub/../x.db", "./data/x.db"},
      {"/etc/passwd", nullptr},
      {"../x.db", nullptr},
      {"data/../x.db", nullptr},
      {"data", nullptr},
      {"data/sub", nullptr},
      {"data\\x.db", nullptr},
      {"database.db", nullptr},
      {"data/out/x.db", nullptr},
  };
  // A path that names the folder itself, a subfolder, uses a backslash or only begins with "data"
  // is refused.
  for (const auto& c : kCases) {
    Result<std::string> r = ResolveMigrateSQLitePath(c.in, &cfg);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message().rfind("sqlite path must name a file in the data folder: \"", 0), 0u);
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // With no config the default site path is returned.
  EXPECT_EQ(*ResolveMigrateSQLitePath("", nullptr), "./data/tolvanic.db");
}

}  // namespace
}  // namespace tq::setup
