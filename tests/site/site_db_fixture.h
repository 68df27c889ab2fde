// The fixture of the public-site tests that need a database: the database
// fixture (a fresh SQLite file or MariaDB database per test, the temporary
// folder as working directory) with the installation SQL and the
// program-created tables, a published configuration whose document root is
// "docbase" in that folder, the AI settings at their defaults, and requests
// built without a server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../core/db_fixture.h"
#include "core/ai_settings.h"
#include "core/http.h"
#include "core/schema.h"

namespace tq::site::testing {

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::string content_type;
  std::string body;
  std::string cookie;
  std::string user_agent = "test-agent";
  std::string peer = "198.51.100.4";
};

inline Request MakeRequest(const RequestSpec& s) {
  Request r;
  r.method = s.method;
  r.target = s.target;
  r.path = s.target.substr(0, s.target.find('?'));
  r.remote_addr = s.peer;
  r.body = s.body;
  if (!s.content_type.empty()) r.headers.emplace("Content-Type", s.content_type);
  if (!s.cookie.empty()) r.headers.emplace("Cookie", s.cookie);
  if (!s.user_agent.empty()) r.headers.emplace("User-Agent", s.user_agent);
  return r;
}

// The values of the Set-Cookie headers of an answer.
inline std::vector<std::string> SetCookies(const Response& res) {
  std::vector<std::string> out;
  auto range = res.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

class SiteDBTest : public testing_db::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config cfg = TestConfig();
    cfg.Document.Root = "docbase";
    ConfigureTest(&cfg);
    Publish(cfg);
    Status s = ApplyInstallSchema(GetDB().get(), type(), std::string(TQ_SOURCE_DIR) + "/install");
    ASSERT_TRUE(s.ok()) << s.message();
    EnsureSchema(GetDB().get());
    std::filesystem::create_directories(dir_ + "/docbase");
    ASSERT_TRUE(EnsureAISettings().ok());
  }

  virtual void ConfigureTest(Config* cfg) {}

  // Writes a file below the document root, creating its folders.
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_) / "docbase" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  // Replaces the AI settings file and loads it.
  void SetAISettings(const std::string& json) {
    std::filesystem::create_directories(dir_ + "/cache");
    std::ofstream(dir_ + "/cache/ai_settings.json", std::ios::trunc) << json;
    Status s = EnsureAISettings();
    ASSERT_TRUE(s.ok()) << s.message();
  }

  int64_t Count(const std::string& sql, const DBArgs& args = {}) {
    Result<DBValue> v = GetDB()->GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.status().message();
    return v.ok() ? ToInt64(*v) : -1;
  }

  std::vector<DBRow> Rows(const std::string& sql, const DBArgs& args = {}) {
    Result<std::vector<DBRow>> r = GetDB()->GetAllPrepared(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.status().message();
    return r.ok() ? *r : std::vector<DBRow>{};
  }

  void Exec(const std::string& sql, const DBArgs& args = {}) {
    Status s = GetDB()->Exec(sql, args);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }
};

}  // namespace tq::site::testing
