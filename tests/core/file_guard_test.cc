// The guards of served files: real paths under their root, active types;
// and the temporary files of interrupted saves.
#include "core/file_guard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/fsutil.h"
#include "core/work_dir_fixture.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

class FileGuardTest : public WorkDirTest {};

TEST_F(FileGuardTest, LinksAreFollowedOnlyWhileTheyStayInsideTheRoot) {
  Write("config.json", "{\"token\":{\"secret\":\"s\"}}");
  Write("static/css/site.css", "body{}");
  Write("elsewhere/real.css", "x");
  fs::create_symlink("../config.json", "static/leak.css");
  fs::create_symlink("css/site.css", "static/alias.css");
  fs::create_symlink("/", "static/root");
  fs::create_symlink("missing.css", "static/dangling.css");
  // Absolute links are followed too while they stay inside.
  fs::create_symlink(dir_ + "/static/css", "static/abs-css");
  fs::create_symlink(dir_ + "/elsewhere", "static/abs-out");
  // ".." after a link is the parent of the link's target, not of the link.
  fs::create_directories("elsewhere/deep");
  Write("elsewhere/secret.css", "s");
  fs::create_symlink("../elsewhere/deep", "static/deep");
  Write("static/secret.css", "public");
  // A root that is itself a link (a shared asset folder) resolves first.
  fs::create_directory_symlink(dir_ + "/elsewhere", "linked");
  const struct {
    const char* root;
    const char* path;
    bool under;
  } kCases[] = {
      {"./static", "./static/css/site.css", true},  {"./static", "./static/alias.css", true},
      {"./static", "./static", true},                {"./static", "./static/leak.css", false},
      {"./static", "./static/root", false},          {"./static", "./static/root/etc/passwd", false},
      {"./static", "./static/dangling.css", false},  {"./static", "./static/none.css", false},
      {"./static", "./staticx", false},              {"./linked", "./linked/real.css", true},
      {"./missing-root", "./missing-root/a", false}, {"./static", "./static/../config.json", false},
      {"./static", "./static/abs-css/site.css", true}, {"./static", "./static/abs-out/real.css", false},
      {"./static", "./static/../static/css/site.css", true}, {"./static/", "./static/alias.css", true},
      {"./static", "./static/css/site.css/x", false},  {"static", "static/css/../leak.css", false},
      {"static", "./static/css/site.css", true},       {"static", "static//css/./site.css", true},
      {"static", "static/deep/../secret.css", false},   {".", "static/css/site.css", true},
      {"", "static/alias.css", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(RealPathUnder(c.root, c.path), c.under) << c.root << " " << c.path;
  // An absolute path under a relative root, as the page handlers give it.
  const std::string abs = fs::current_path().string();
  EXPECT_TRUE(RealPathUnder("static", abs + "/static/alias.css"));
  EXPECT_FALSE(RealPathUnder("static", abs + "/static/leak.css"));
  EXPECT_FALSE(RealPathUnder("static", abs + "/static/none.css"));
  EXPECT_FALSE(RealPathUnder("static", abs + "/staticx/a.css"));
}

TEST_F(FileGuardTest, AKeptRootFollowsTheFolderItsPathLeadsTo) {
  // The root is a link swapped between two folders; a file of the second
  // links into the first. What lay under the old target is outside now.
  Write("a/x.md", "x");
  Write("b/y.md", "y");
  fs::create_symlink("../a/x.md", "b/to-a.md");
  fs::create_directory_symlink("a", "docs");
  ASSERT_TRUE(RealPathUnder("docs", "docs/x.md"));
  EXPECT_EQ(RealRootPath("docs"), fs::canonical("a").string());
  fs::remove("docs");
  fs::create_directory_symlink("b", "docs");
  EXPECT_FALSE(RealPathUnder("docs", "docs/to-a.md"));
  EXPECT_TRUE(RealPathUnder("docs", "docs/y.md"));
  EXPECT_EQ(RealRootPath("docs"), fs::canonical("b").string());
  // The target folder renamed and another made in its place: the kept path
  // no longer names the root's folder.
  fs::rename("b", "b2");
  fs::create_directory("b");
  Write("b/z.md", "z");
  fs::remove("docs");
  fs::create_directory_symlink("b2", "docs");
  EXPECT_EQ(RealRootPath("docs"), fs::canonical("b2").string());
  EXPECT_TRUE(RealPathUnder("docs", "docs/y.md"));
  EXPECT_FALSE(RealPathUnder("docs", "b/z.md"));
  fs::remove("docs");
  EXPECT_EQ(RealRootPath("docs"), "");
  EXPECT_FALSE(RealPathUnder("docs", "b2/y.md"));
}

TEST(IsActiveContentType, DocumentsThatCanHoldScript) {
  const struct {
    const char* type;
    bool active;
  } kCases[] = {
      {"image/svg+xml", true},   {"image/svg+xml; charset=utf-8", true}, {"Text/HTML; charset=utf-8", true},
      {"application/xhtml+xml", true}, {"text/xml; charset=utf-8", true}, {"application/xml", true},
      {"image/png", false},      {"text/plain; charset=utf-8", false},  {"text/css", false},
      {"application/pdf", false}, {"", false},                           {"text/html-not", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsActiveContentType(c.type), c.active) << c.type;
}

class SaveTemporariesTest : public WorkDirTest {};

TEST_F(SaveTemporariesTest, OnlyTheFilesOfEndedSavesAreRemoved) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string alive = std::to_string(getppid());  // a process that runs
  Write("config.json.tmp-" + dead + "-12", "{");
  Write("config.json.tmp-" + std::to_string(getpid()) + "-3", "{");  // this process: none under way yet
  Write("cache/site_settings.json.tmp-" + alive + "-9", "{");
  Write("cache/a/b/c.json.tmp-" + dead + "-1", "{");
  Write("cache/a/b/c/d/deep.json.tmp-" + dead + "-1", "{");  // below the depth
  Write("cache/x.tmp-12", "not a save");
  Write("cache/.tmp-1-2", "no name");
  Write("cache/y.tmp-1a-2", "not a pid");
  fs::create_directory_symlink("/tmp", "cache/link");
  std::vector<std::string> removed = RemoveStaleSaveTemporaries(".", 0);
  std::vector<std::string> more = RemoveStaleSaveTemporaries("./cache", 3);
  removed.insert(removed.end(), more.begin(), more.end());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {"./cache/a/b/c.json.tmp-" + dead + "-1",
                                   "./config.json.tmp-" + dead + "-12",
                                   "./config.json.tmp-" + std::to_string(getpid()) + "-3"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(fs::exists("cache/site_settings.json.tmp-" + alive + "-9"));
  EXPECT_TRUE(fs::exists("cache/a/b/c/d/deep.json.tmp-" + dead + "-1"));
  EXPECT_TRUE(fs::exists("cache/x.tmp-12"));
  EXPECT_TRUE(RemoveStaleSaveTemporaries("./no-such-folder", 3).empty());
}

}  // namespace
}  // namespace tq
