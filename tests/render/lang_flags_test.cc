#include "render/lang_flags.h"

#include <gtest/gtest.h>

#include "core/work_dir_fixture.h"
#include "render/i18n.h"

namespace tq::render {
namespace {

class LangFlagsTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetI18n();
    Write("language/zh-cn/common.json", R"({"a":"b"})");
    Write("language/zh-cn/cn.svg", "<svg>cn</svg>");
    Write("language/zh-cn/cn.png", "png");
    std::filesystem::create_directories("language/zh-cn/dir.svg");
    Write("language/xx/x.svg", "<svg/>");  // not a pack: no common.json
    InitI18n("./language", "zh-cn");
  }
  void TearDown() override {
    TestResetI18n();
    WorkDirTest::TearDown();
  }
  static Response Get(const std::string& path, const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.path = path;
    req.target = path;
    Response res;
    ServeLanguagePackAsset(req, res);
    return res;
  }
};

TEST_F(LangFlagsTest, ServesOnlySVGsOfInstalledPacks) {
  const struct { const char* path; const char* method; int status; } kCases[] = {
      {"/language/zh-cn/cn.svg", "GET", 200},
      {"/language/zh_CN/cn.svg", "GET", 200},  // looked up by its normal form
      {"/language/zh-cn/cn.svg", "POST", 405},
      {"/language/zh-cn/cn.png", "GET", 403},
      {"/language/zh-cn/a/cn.svg", "GET", 403},
      {"/language/zh-cn/../en/cn.svg", "GET", 403},
      {"/language/xx/x.svg", "GET", 404},
      {"/language/zh-cn/dir.svg", "GET", 404},
      {"/language/zh-cn/none.svg", "GET", 404},
      {"/language/common.json", "GET", 403},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Get(c.path, c.method).status, c.status) << c.method << " " << c.path;
  }
  Response ok = Get("/language/zh-cn/cn.svg");
  EXPECT_EQ(ok.get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(ok.get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Get("/language/zh-cn/cn.svg", "POST").body, "Method Not Allowed\n");
}

}  // namespace
}  // namespace tq::render
