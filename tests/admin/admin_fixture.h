// Fixtures of the console tests: requests built without a server, and the
// database fixture with the installation SQL applied, a published
// configuration with a token secret, and administrator rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../core/db_fixture.h"
#include "admin/password.h"
#include "admin/session.h"
#include "core/config.h"
#include "core/http.h"
#include "core/schema.h"

namespace tq::admin::testing {

// A request for `target` ("/path?query") with the given method, peer and cookie header.
inline Request MakeRequest(const std::string& target, const std::string& method = "GET",
                           const std::string& cookie = "") {
  Request r;
  r.method = method;
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  r.remote_addr = "203.0.113.7";
  if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
  return r;
}

// A POST request with a body of the given content type.
inline Request MakePost(const std::string& target, const std::string& content_type,
                        const std::string& body, const std::string& cookie = "") {
  Request r = MakeRequest(target, "POST", cookie);
  if (!content_type.empty()) r.headers.emplace("Content-Type", content_type);
  r.body = body;
  return r;
}

// The "name=value" pairs of the Set-Cookie headers, joined as a Cookie header.
inline std::string CookieHeaderOf(const Response& res) {
  std::string out;
  auto range = res.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string pair = it->second.substr(0, it->second.find(';'));
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

// The Cookie header of a fresh session of (id, name).
inline std::string SessionCookie(int64_t id, const std::string& name) {
  Response res;
  setAuthCookies(res, MakeRequest("/"), id, name);
  return CookieHeaderOf(res);
}

// The password of the seeded administrators and its hash, computed once.
inline constexpr const char* kAdminPassword = "correct-horse";
inline const std::string& AdminPasswordHash() {
  static const std::string* h = new std::string(*HashPassword(kAdminPassword));
  return *h;
}

class ConsoleDBTest : public testing_db::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config cfg = TestConfig();
    cfg.Token.Secret = "tq_test_secret";
    cfg.Admin.Username.clear();
    cfg.Document.Root = "docbase";
    ConfigureTest(&cfg);
    Publish(cfg);
    Status s = ApplyInstallSchema(GetDB().get(), type(), std::string(TQ_SOURCE_DIR) + "/install");
    ASSERT_TRUE(s.ok()) << s.message();
    EnsureSchema(GetDB().get());
  }

  virtual void ConfigureTest(Config* cfg) {}

  // Inserts an administrator; its id.
  int64_t AddAdmin(const std::string& name, const std::string& hash = AdminPasswordHash()) {
    Result<int64_t> id = GetDB()->InsertPrepared(
        "INSERT INTO tq_admins (username, password_hash, created_at, updated_at) VALUES (?, ?, 1, 1)",
        {name, hash});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }

  void Exec(const std::string& sql, const DBArgs& args = {}) {
    Status s = GetDB()->Exec(sql, args);
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  // Publishes a copy of the configuration changed by `edit`.
  template <typename F>
  void EditConfig(F&& edit) {
    Config cfg = CloneConfig(*GetConfig());
    edit(&cfg);
    PublishTestConfig(cfg);
  }
};

}  // namespace tq::admin::testing
