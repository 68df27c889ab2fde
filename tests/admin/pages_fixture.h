// The fixture of the console page tests: the console database fixture with
// a signed-in administrator, the shipped templates and language packs linked
// into the working folder and loaded, and calls of a handler that return its
// answer and JSON body.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "admin_fixture.h"
#include "core/json.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin::testing {

class ConsolePagesTest : public ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* d : {"template", "language"}) {
      std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/" + d, d);
    }
    render::TestResetI18n();
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
    cookie_ = SessionCookie(AddAdmin("root"), "root");
    std::filesystem::create_directories("docbase");
  }
  void TearDown() override {
    render::TestResetI18n();
    ConsoleDBTest::TearDown();
  }

  // Writes a file below the document root, creating its folders.
  void WriteDoc(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path("docbase") / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  int64_t Count(const std::string& sql, const DBArgs& args = {}) {
    Result<DBValue> v = GetDB()->GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.status().message();
    return v.ok() ? ToInt64(*v) : -1;
  }

  // Runs `handler` on a request of the signed-in administrator (or none).
  template <typename H>
  Response Call(H handler, const std::string& method, const std::string& target,
                const std::string& json_body = "", bool signed_in = true) {
    Request req = json_body.empty()
                      ? MakeRequest(target, method, signed_in ? cookie_ : "")
                      : MakePost(target, "application/json", json_body, signed_in ? cookie_ : "");
    req.method = method;
    Response res;
    handler(req, res);
    return res;
  }

  static Json Body(const Response& res) {
    Result<Json> j = ParseJSON(res.body);
    return j.ok() ? *j : Json();
  }

  std::string cookie_;
};

}  // namespace tq::admin::testing
