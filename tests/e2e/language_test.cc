// The real binary with the shipped language packs: flag images under
// "/language/" and the translated restart notice.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace tq::e2e {
namespace {

// Serves files from a site folder holding a copy of the language folder, which the single test
// needs for flag images and restart-notice translations. The test starts the server without an
// install, then checks which /language/ paths answer 200, 403, 404 or 405. It then writes an
// install lock behind the server's back. It expects a 503 restart notice in the language named by
// the tq_install_lang cookie, or in English without that cookie.
void CopyLanguages(const TempDir& dir) {
  std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/language", dir.path() + "/language",
                        std::filesystem::copy_options::recursive);
}

TEST(LanguageFolder, ServesFlagsOnlyAndTranslatesTheRestartNotice) {
  TempDir dir;
  int port = FreePort();
  // The database path runs through config.json, which is a file, so no database can exist there.
  WriteConfig(dir, port, R"("database":{"type":"sqlite3","sqlite3":{"database":"config.json/blocked.db"}})");
  CopyLanguages(dir);
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  auto c = server.Client();

  auto flag = c.Get("/language/zh-cn/cn.svg");
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->status, 200);
  EXPECT_EQ(flag->get_header_value("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(flag->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(flag->get_header_value("Last-Modified").empty());
  // Only a flag SVG directly inside a language folder is served. Other files, the bare folder and
  // deeper paths get 403, and a language without a folder gets 404.
  const struct { const char* path; int status; } kCases[] = {
      {"/language/en/common.json", 403}, {"/language", 403}, {"/language/de/de.svg", 404},
      {"/language/en/x/en.svg", 403},
  };
  for (const auto& k : kCases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
  }
  auto post = c.Post("/language/en/en.svg", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  dir.Write("cache/install.lock", "written by another process\n");
  httplib::Headers zh = {{"Cookie", "tq_install_lang=zh-cn"}};
  auto page = c.Get("/", zh);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  EXPECT_NE(page->body.find("需要重启服务"), std::string::npos) << page->body;
  auto en = c.Get("/");
  ASSERT_TRUE(en);
  EXPECT_NE(en->body.find("Restart required"), std::string::npos) << en->body;
}

}  // namespace
}  // namespace tq::e2e
