/*
 * Tests the scan of one top-level section folder under the document root. It checks that each file
 * counts in exactly one class, the depth limit, refusal of slugs that leave the root, the sorted
 * list of all sections with its JSON form, and byte formatting. The fixture gives each test a
 * fresh docbase folder and publishes a Config with a chosen MaxDepth through the process-wide
 * PublishConfig. The scan reads that published value, so Publish must run before the scan it
 * should affect.
 */
#include "engine/dir_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/config.h"

namespace tq::engine {
namespace {

namespace fs = std::filesystem;

class DirStatsTest : public ::testing::Test {
 protected:
  // The docbase folder sits inside a fresh mkdtemp folder, so its parent is what TearDown removes.
  // Publish(0) puts the default depth in place before any scan.
  void SetUp() override {
    char tmpl[] = "/tmp/tq-dirstats-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::string(tmpl) + "/docbase";
    fs::create_directories(root_);
    Publish(0);
  }
  void TearDown() override {
    // The published config is process-wide, so teardown resets it for the tests that follow.
    Publish(0);
    fs::remove_all(fs::path(root_).parent_path());
  }
  void Publish(int64_t max_depth) {
    Config cfg = DefaultConfig();
    cfg.Document.MaxDepth = max_depth;
    PublishConfig(std::make_shared<const Config>(cfg));
  }
  void Write(const std::string& rel, size_t size) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }
  std::string root_;
};

TEST_F(DirStatsTest, CountsEachFileInOneClass) {
  Write("s/a.md", 10);
  Write("s/b.png", 20);
  Write("s/c.sh", 30);
  Write("s/d.xyz", 40);
  Write("s/.hidden.md", 50);
  Write("s/notes.txt", 5);
  fs::create_symlink(root_ + "/s/a.md", root_ + "/s/link.md");
  // The slug is passed with spaces around it and the reported Slug is "s", so the scan trims it.
  // Of the seven entries, .hidden.md is left out entirely. The six others each fall into one
  // class: 3 documents (2 of them markdown), 1 media, 1 skipped and 1 other, and 3+1+1+1 = 6.
  Result<std::optional<DirFSStat>> r = ScanTopDirectoryStats(root_, " s ");
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(r->has_value());
  const DirFSStat& s = **r;
  EXPECT_EQ(s.Slug, "s");
  EXPECT_EQ(s.FileCount, 6);
  EXPECT_EQ(s.DocCount, 3);  // a.md, link.md (a link counts by its name), notes.txt
  EXPECT_EQ(s.MdCount, 2);
  EXPECT_EQ(s.MediaCount, 1);
  EXPECT_EQ(s.SkippedCount, 1);
  EXPECT_EQ(s.OtherCount, 1);
  // The link is not followed: its size is the length of its target path, as a symlink's own size
  // is. The hidden file's 50 bytes count nowhere.
  EXPECT_EQ(s.TotalSize, 10 + 20 + 30 + 40 + 5 + static_cast<int64_t>((root_ + "/s/a.md").size()));
  EXPECT_EQ(s.SubdirCount, 0);
}

TEST_F(DirStatsTest, DepthLimitCountsFoldersOneLevelFurtherThanFiles) {
  Write("s/top.md", 1);
  Write("s/a/one.md", 1);
  Write("s/a/b/two.md", 1);
  // With MaxDepth 1 only top.md is counted, yet folder a at that level still counts as a
  // subfolder. With the default depth, both a and a/b count and all three files are reached.
  Publish(1);
  Result<std::optional<DirFSStat>> r = ScanTopDirectoryStats(root_, "s");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->FileCount, 1);
  EXPECT_EQ((*r)->SubdirCount, 1);
  Publish(0);  // default 4
  r = ScanTopDirectoryStats(root_, "s");
  EXPECT_EQ((*r)->FileCount, 3);
  EXPECT_EQ((*r)->SubdirCount, 2);
}

TEST_F(DirStatsTest, RefusesSlugsThatLeaveTheRoot) {
  Write("plain.md", 1);
  // Each of these slugs is refused with the same message, whether it climbs, nests, hides, is
  // empty, or holds a backslash or a double dot.
  for (const char* slug : {"..", "a/b", ".hidden", "", "x\\y", "a..b"}) {
    Result<std::optional<DirFSStat>> r = ScanTopDirectoryStats(root_, slug);
    ASSERT_FALSE(r.ok()) << slug;
    EXPECT_EQ(r.status().message(), "path escapes document root") << slug;
  }
  // A slug naming a file is not an error but an empty result; a missing slug is an error.
  Result<std::optional<DirFSStat>> file = ScanTopDirectoryStats(root_, "plain.md");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(file->has_value());
  EXPECT_FALSE(ScanTopDirectoryStats(root_, "missing").ok());

  Write("b/x.md", 1);
  Write("a/y.md", 1);
  // Folder b was written before a, yet a comes first, so the list is sorted by slug. plain.md is a
  // file and is not listed.
  Result<std::vector<DirFSStat>> all = ScanAllTopDirectoryStats(root_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Slug, "a");
  // The exact string pins the order of the JSON keys.
  EXPECT_EQ(EncodeJSON(ToJSON((*all)[0])),
            R"({"slug":"a","subdir_count":0,"file_count":1,"doc_count":1,"md_count":1,)"
            R"("media_count":0,"other_count":0,"skipped_count":0,"total_size":1})");
}

TEST(FormatBytes, UsesTheLargestUnitReached) {
  const struct {
    int64_t n;
    const char* want;
  } kCases[] = {
      {0, "0 B"},           {-5, "0 B"},
      {1023, "1023 B"},     {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048576, "1.0 MB"},
      {int64_t{3} << 30, "3.0 GB"}, {int64_t{2048} << 40, "2048.0 TB"},
  };
  // Worked example: 1536 / 1024 = 1.5, shown as 1.5 KB. Negative sizes give 0 B, and TB is the
  // largest unit, so 2048 TB is not carried further.
  for (const auto& c : kCases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace tq::engine
