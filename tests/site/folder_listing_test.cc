#include "site/folder_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config.h"
#include "core/work_dir_fixture.h"
#include "engine/doc_resolve.h"
#include "site/internal/folder_doc_cache.h"
#include "site/internal/tree_watch.h"

namespace tq::site {
namespace {

class FolderListingTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Config cfg = DefaultConfig();
    // A relative root, so the answers depend on the process's current directory.
    cfg.Document.Root = "docbase";
    PublishConfig(std::make_shared<const Config>(std::move(cfg)));
  }
  void TearDown() override {
    // Publishing null keeps this config from leaking into later tests.
    PublishConfig(nullptr);
    WorkDirTest::TearDown();
  }
};

TEST(SitePathHref, EscapesWhatAPathCannotCarry) {
  // The cases show letters, digits, "-._~" and "+=;@&$,:" kept, along with '/'. Percent, '#',
  // space, '?', quotes, angle brackets, '*', '|', control bytes and each non-ASCII byte become
  // uppercase %XX.
  const struct {
    const char* path;
    const char* want;
  } kCases[] = {
      {"/guide/intro.md", "/guide/intro.md"},
      {"/guide/100%.md", "/guide/100%25.md"},
      {"/a#b c/d?e.md", "/a%23b%20c/d%3Fe.md"},
      {"/q'\"<>.md", "/q%27%22%3C%3E.md"},
      {"/\xE4\xB8\xAD\xE6\x96\x87/x.md", "/%E4%B8%AD%E6%96%87/x.md"},
      {"/ops: run*book|1/", "/ops:%20run%2Abook%7C1/"},
      {"/a\tb\x01.md", "/a%09b%01.md"},
      {"/v1.2_x-y~z/a+b=c;d@e&f$g,h", "/v1.2_x-y~z/a+b=c;d@e&f$g,h"},
  };
  for (const auto& c : kCases) EXPECT_EQ(SitePathHref(c.path), c.want) << c.path;
}

TEST_F(FolderListingTest, FolderLinksLeadToTheStandInDocumentOrTheListing) {
  Write("docbase/a/README.md", "# A\n");
  Write("docbase/a/sub/index.txt", "sub\n");
  Write("docbase/a/bare/x.md", "# X\n");
  Write("docbase/b/notes.md", "# Notes\n");
  Write("docbase/c/index.md", "# C\n");
  Write("docbase/c/README.md", "# Not this\n");
  const struct {
    const char* slug;
    const char* rel;
    const char* want;
  } kCases[] = {
      {"a", "", "/a/README.md"}, {"a", "sub", "/a/sub/index.txt"}, {"a", "bare", "/a/bare/"},
      {"b", "", "/b/"},          {"c", "", "/c/index.md"},          {"nosuch", "", "/nosuch/"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FolderHref(c.slug, c.rel), c.want) << c.slug << "/" << c.rel;
  }
}

TEST_F(FolderListingTest, AFolderLinkFollowsItsStandInDocumentOnTheNextCall) {
  Write("docbase/s/a.md", "# A\n");
  Write("docbase/s/sub/b.md", "# B\n");
  Write("docbase/t/sub/c.md", "# C\n");
  Write("docbase/t/sub/index.md", "# T\n");
  namespace fs = std::filesystem;
  // Each step changes the tree, then both links are asked twice (the second
  // answer comes from what the first kept).
  const struct {
    std::function<void()> change;
    const char* section;
    const char* folder;
  } kSteps[] = {
      {[] {}, "/s/", "/s/sub/"},
      {[] { Write("docbase/s/sub/README.md", "# R\n"); }, "/s/", "/s/sub/README.md"},
      {[] { Write("docbase/s/sub/index.md", "# I\n"); }, "/s/", "/s/sub/index.md"},
      {[] { Write("docbase/s/README.txt", "r\n"); }, "/s/README.txt", "/s/sub/index.md"},
      {[] { fs::remove("docbase/s/sub/index.md"); }, "/s/README.txt", "/s/sub/README.md"},
      {[] { fs::rename("docbase/s/sub/README.md", "docbase/s/sub/notes.md"); }, "/s/README.txt",
       "/s/sub/"},
      {[] { fs::remove("docbase/s/README.txt"); }, "/s/", "/s/sub/"},
      // A folder replaced by another under the same name.
      {[] {
         // The same folder name now holds different contents, so the kept answer for the old
         // folder must not survive.
         fs::rename("docbase/s/sub", "docbase/s/old");
         fs::rename("docbase/t/sub", "docbase/s/sub");
       },
       "/s/", "/s/sub/index.md"},
      // A stand-in that is a link, its target removed.
      {[] {
         Write("docbase/s/target.md", "# T\n");
         fs::create_symlink("../target.md", "docbase/s/old/index.md");
         fs::remove_all("docbase/s/sub");
         fs::rename("docbase/s/old", "docbase/s/sub");
       },
       "/s/", "/s/sub/index.md"},
      {[] { fs::remove("docbase/s/target.md"); }, "/s/", "/s/sub/"},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    kSteps[i].change();
    // The second round must match the first, so a kept answer has to be dropped or refreshed
    // whenever a step changed the tree.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(FolderHref("s", ""), kSteps[i].section) << "step " << i;
      EXPECT_EQ(FolderHref("s", "sub"), kSteps[i].folder) << "step " << i;
    }
  }
}

// The root is named relative to the working folder: a link kept in one
// working folder is never the answer in another.
TEST_F(FolderListingTest, AFolderLinkIsThatOfTheWorkingFolderItIsAskedIn) {
  namespace fs = std::filesystem;
  Write("docbase/w/README.md", "# here\n");
  const fs::path here = fs::current_path();
  const fs::path other = here / "other";
  fs::create_directories(other / "docbase/w");
  std::ofstream(other / "docbase/w/index.md") << "# there\n";
  for (int round = 0; round < 2; ++round) {
    // Each round switches the working folder and switches back, so every round, and TearDown, run
    // in the original folder.
    EXPECT_EQ(FolderHref("w", ""), "/w/README.md") << round;
    fs::current_path(other);
    EXPECT_EQ(FolderHref("w", ""), "/w/index.md") << round;
    fs::current_path(here);
  }
}

// The links of one page, checked under one pin of the change notices,
// follow their stand-ins from one page to the next.
TEST_F(FolderListingTest, SectionLinksOfOnePageFollowTheirStandIns) {
  Write("docbase/a/x.md", "# X\n");
  Write("docbase/b/README.md", "# B\n");
  const std::vector<std::string> slugs = {"a", "b", "none"};
  auto page = [&slugs] {
    // Each page call holds a Pin for as long as it makes its lookups.
    internal::TreeWatch::Pin pin(internal::TreeWatch::Get());
    std::vector<std::string> out;
    for (const std::string& slug : slugs) out.push_back(internal::KeptFolderLinkPath("docbase", slug, ""));
    return out;
  };
  const std::vector<std::string> first = {"/a/", "/b/README.md", "/none/"};
  EXPECT_EQ(page(), first);
  EXPECT_EQ(page(), first);
  Write("docbase/a/index.md", "# A\n");
  std::filesystem::remove("docbase/b/README.md");
  const std::vector<std::string> second = {"/a/index.md", "/b/", "/none/"};
  // After the tree changed between pages, the next page sees index.md for "a" and a listing for
  // "b". Unpinned calls afterwards agree.
  EXPECT_EQ(page(), second);
  for (size_t i = 0; i < slugs.size(); ++i) {
    EXPECT_EQ(internal::KeptFolderLinkPath("docbase", slugs[i], ""), second[i]) << slugs[i];
  }
  // Within one page a link asked again is the page's first answer; the next
  // page sees the change.
  {
    internal::TreeWatch::Pin pin(internal::TreeWatch::Get());
    EXPECT_EQ(internal::KeptFolderLinkPath("docbase", "b", ""), "/b/");
    Write("docbase/b/index.md", "# B\n");
    // Inside the pin, the new index.md is not seen; the page keeps its first answer.
    EXPECT_EQ(internal::KeptFolderLinkPath("docbase", "b", ""), "/b/");
    {
      internal::TreeWatch::Pin inner(internal::TreeWatch::Get());
      EXPECT_EQ(internal::KeptFolderLinkPath("docbase", "b", ""), "/b/") << "a nested pin is the same page";
    }
  }
  // With all pins released, the next page picks up b/index.md.
  EXPECT_EQ(page()[1], "/b/index.md");
}

TEST_F(FolderListingTest, ListsFoldersThenDocumentsWithTitles) {
  Write("docbase/s/b.md", "# Bee <b>\n");
  Write("docbase/s/A.txt", "text\n");
  Write("docbase/s/image.png", "png");
  Write("docbase/s/.hidden.md", "# Hidden\n");
  Write("docbase/s/z dir/x.md", "# X\n");
  Write("docbase/s/.git/config.md", "# Git\n");
  std::filesystem::create_directories("docbase/s/empty");
  // Expected: folders first, then documents. Dotfiles, dot-folders and the .png are left out,
  // while the empty folder is kept. A text file's title is its name, and a markdown file's title
  // is its first heading.
  std::optional<std::vector<FolderEntry>> list = ListDocFolder("docbase", "s", "");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> got;
  for (const FolderEntry& e : *list) got.push_back(e.title + " -> " + e.href);
  EXPECT_EQ(got, (std::vector<std::string>{"empty -> /s/empty/", "z dir -> /s/z%20dir/",
                                           "A.txt -> /s/A.txt", "Bee <b> -> /s/b.md"}));
  // Titles are HTML-escaped and hrefs percent-escaped. An empty list renders only the escaped
  // message paragraph.
  const std::string html = RenderFolderListingHTML(*list, "none");
  EXPECT_NE(html.find("<a class=\"tq-listing__link\" href=\"/s/z%20dir/\"><i class=\"bx bx-folder\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<span>Bee &lt;b&gt;</span>"), std::string::npos) << html;
  EXPECT_EQ(RenderFolderListingHTML({}, "No <docs>"), "<p class=\"tq-empty\">No &lt;docs&gt;</p>");
}

TEST_F(FolderListingTest, NothingForWhatIsNoFolderOfASection) {
  Write("docbase/s/a.md", "# A\n");
  Write("docbase/s/.hidden/x.md", "# X\n");
  Write("outside/x.md", "# X\n");
  // An absolute symlink from inside the section to a folder outside the root.
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), "docbase/s/link"), 0);
  const struct {
    const char* slug;
    const char* rel;
  } kCases[] = {
      {"s", "a.md"}, {"s", ".hidden"}, {"s", "nosuch"}, {".s", ""}, {"..", ""},
      {"s", "link"}, {"s", "../.."},   {"", ""},        {"s/..", ""},
  };
  // Refused: a file, a hidden folder, a missing folder, a hidden or ".." slug, a symlink leaving
  // the root, relative escapes, an empty slug and a slug containing a slash.
  for (const auto& c : kCases) {
    EXPECT_FALSE(ListDocFolder("docbase", c.slug, c.rel).has_value()) << c.slug << "/" << c.rel;
  }
  // The link out of the root is not listed either.
  std::optional<std::vector<FolderEntry>> list = ListDocFolder("docbase", "s", "");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "a.md");
}

}  // namespace
}  // namespace tq::site
