#include "render/assets.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include "core/work_dir_fixture.h"

namespace tq::render {
namespace {

class AssetURLTest : public WorkDirTest {
 protected:
  static void Touch(const std::string& name, time_t t) {
    Write(name, "x");
    struct utimbuf times = {t, t};
    ASSERT_EQ(utime(name.c_str(), &times), 0);
  }
};

TEST_F(AssetURLTest, VersionFromFileTimeElseFallback) {
  SetAssetVersion("");  // forgets links kept by earlier tests
  Touch("static/app.css", 1700000000);
  Touch("template/default/assets/logo.svg", 1700000001);
  Touch("assets/own.svg", 1700000002);
  Touch("template/default/assets/own.svg", 1700000003);
  std::filesystem::create_directories("static/dir");
  SetAssetVersion(" 9.9.9 ");
  const struct { const char* in; const char* want; } kCases[] = {
      {"/static/app.css", "/static/app.css?v=1700000000"},
      {"static/app.css", "static/app.css?v=1700000000"},
      {"/static/app.css?x=1", "/static/app.css?x=1&v=1700000000"},
      {"/assets/logo.svg", "/assets/logo.svg?v=1700000001"},
      {"/assets/own.svg", "/assets/own.svg?v=1700000002"},
      {"/template/default/assets/logo.svg", "/template/default/assets/logo.svg?v=1700000001"},
      {"/static/missing.js", "/static/missing.js?v=9.9.9"},
      {"/static/dir", "/static/dir?v=9.9.9"},
      {"/static/../static/app.css", "/static/../static/app.css?v=1700000000"},
      {"  ", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(AssetURL(c.in), c.want) << c.in;
  SetAssetVersion("");
  EXPECT_EQ(AssetURL("/static/missing.js"), "/static/missing.js?v=3.54.1");
}

// A link is kept for a second: a changed file shows its new version once that
// second has passed, not on the very next page.
TEST_F(AssetURLTest, ChangedFileGetsItsNewVersionWithinASecond) {
  SetAssetVersion("");
  Touch("static/live.css", 1700000000);
  EXPECT_EQ(AssetURL("/static/live.css"), "/static/live.css?v=1700000000");
  Touch("static/live.css", 1700000100);
  EXPECT_EQ(AssetURL("/static/live.css"), "/static/live.css?v=1700000000");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(AssetURL("/static/live.css"), "/static/live.css?v=1700000100");
}

}  // namespace
}  // namespace tq::render
