/*
 * Exercises the documentation sidebar built by buildDocNav and buildSharedDocNav for one section
 * of the document root. It covers the order and titles of items, which link is active, which
 * folders are open, the previous and next neighbours, which files are left out, and how kept trees
 * follow changes on disk. The fixture publishes a config whose root is docbase and writes a small
 * guide section with an index, a README, a titled document, a code file and a subfolder. TearDown
 * resets the settle window and the config so later tests do not inherit them. Separate tests cover
 * navURLMatch and buildHomeNavHTML.
 */
#include "site/nav.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/config.h"
#include "core/work_dir_fixture.h"
#include "site/internal/file_state.h"
#include "site/internal/tree_watch.h"

namespace tq::site {
namespace {

class NavTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Config cfg = DefaultConfig();
    cfg.Document.Root = "docbase";
    // The config is published as a shared const snapshot, and TearDown publishes null to undo it.
    PublishConfig(std::make_shared<const Config>(std::move(cfg)));
    Write("docbase/guide/index.md", "# Guide home\n");
    Write("docbase/guide/README.md", "# Readme\n");
    // The front-matter title holds <, > and double quotes, which must come out escaped in both the
    // link text and the title attribute.
    Write("docbase/guide/intro.md", "---\ntitle: Intro <\"x\">\n---\nbody\n");
    // A non-Markdown file, listed under its own file name with a code icon.
    Write("docbase/guide/tool.go", "package main\n");
    Write("docbase/guide/setup/a.md", "# Setup A\n");
    Write("docbase/guide/setup/README.md", "# Setup readme\n");
  }
  void TearDown() override {
    // -1 restores the default settle window after the tests that set it to 0.
    internal::TestSetSettleWindow(-1);
    PublishConfig(nullptr);
    WorkDirTest::TearDown();
  }
  // Sets a file's times far enough back that caches may keep what they read.
  static void Age(const std::string& path) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Collects the text of every nav-text span in document order. The opening span tag searched for
  // is 23 characters long, so after the step pos sits on the first character of the text, which
  // runs up to the next </span>.
  static std::vector<std::string> Order(const std::string& html) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = html.find("<span class=\"nav-text\">", pos)) != std::string::npos) {
      pos += 23;
      out.push_back(html.substr(pos, html.find("</span>", pos) - pos));
    }
    return out;
  }
};

TEST_F(NavTest, TreeOrderTitlesAndNeighbours) {
  DocNav nav = buildDocNav("guide", "guide/intro.md");
  // The index is first, as the home item titled by its heading. Folders come before files, so
  // setup precedes intro. The section's own README.md is not listed while index.md exists. Inside
  // setup, README.md follows a.md, which is not byte order, because 'R' sorts before 'a' in ASCII.
  EXPECT_EQ(Order(nav.html),
            (std::vector<std::string>{"Guide home", "setup", "Setup A", "Setup readme",
                                      "Intro &lt;&#34;x&#34;&gt;", "tool.go"}))
      << nav.html;
  // rfind starting at position 0 can only match at 0, so this checks that the html begins with the
  // list tag.
  EXPECT_EQ(nav.html.rfind("<ul class=\"nav-list\" id=\"sidebarNavList\">", 0), 0u);
  // The active link carries the escaped front-matter title in its title attribute and uses the
  // file icon.
  EXPECT_NE(nav.html.find("<li class=\"nav-item doc\"><a class=\"nav-link active\" "
                          "href=\"/guide/intro.md\" title=\"Intro &lt;&#34;x&#34;&gt;\"><i "
                          "class='bx bx-file'></i>"),
            std::string::npos)
      << nav.html;
  EXPECT_NE(nav.html.find("<i class='bx bx-code-alt'></i><span class=\"nav-text\">tool.go"),
            std::string::npos);
  // The folder is collapsed while another document is open.
  EXPECT_NE(nav.html.find("<li class=\"nav-item category\"><a href=\"javascript:;\" class=\"nav-link "
                          "nav-category-toggle\"><i class='bx bx-folder text-warning nav-folder-icon'>"
                          "</i><span class=\"nav-text\">setup</span><i class='bx bx-chevron-right "
                          "arrow'></i></a><ul class=\"nav-sub-list\" style=\"display:none\">"),
            std::string::npos)
      << nav.html;
  // The neighbours follow the flattened item order: before intro comes setup/README.md and after
  // it comes tool.go, whose name also serves as its title.
  ASSERT_TRUE(nav.prev && nav.next);
  EXPECT_EQ(nav.prev->URL, "/guide/setup/README.md");
  EXPECT_EQ(nav.next->URL, "/guide/tool.go");
  EXPECT_EQ(nav.next->Name, "tool.go");
}

TEST_F(NavTest, ActiveAndExpandedStatesByRequestPath) {
  // Request paths are matched loosely. A trailing slash or none, and a missing or upper-case .md
  // suffix, all reach the same item. A file name in a different case (Intro.md) matches nothing
  // and has no neighbours. The bare section path activates the home item without neighbours, while
  // naming index.md also gives it a next. A folder path opens that folder but has no neighbours.
  const struct {
    const char* path;
    bool home_active;
    bool setup_expanded;
    const char* prev;
    const char* next;
  } kCases[] = {
      {"guide/", true, false, "", ""},
      {"guide", true, false, "", ""},
      {"guide/index.md", true, false, "", "/guide/setup/a.md"},
      {"guide/index", true, false, "", "/guide/setup/a.md"},
      {"guide/setup/a.md", false, true, "/guide/index.md", "/guide/setup/README.md"},
      {"guide/setup/", false, true, "", ""},
      {"guide/intro", false, false, "/guide/setup/README.md", "/guide/tool.go"},
      {"guide/intro.MD", false, false, "/guide/setup/README.md", "/guide/tool.go"},
      {"guide/Intro.md", false, false, "", ""},
  };
  for (const auto& c : kCases) {
    DocNav nav = buildDocNav("guide", c.path);
    bool home = nav.html.find("<a class=\"nav-link active\" href=\"/guide/index.md\"") !=
                std::string::npos;
    EXPECT_EQ(home, c.home_active) << c.path;
    EXPECT_EQ(nav.html.find("category expanded") != std::string::npos, c.setup_expanded) << c.path;
    EXPECT_EQ(nav.prev ? nav.prev->URL : "", c.prev) << c.path;
    EXPECT_EQ(nav.next ? nav.next->URL : "", c.next) << c.path;
  }
}

TEST_F(NavTest, LeavesOutWhatIsNoDocument) {
  Write("docbase/guide/empty/.keep", "");
  Write("docbase/guide/images/logo.png", "png");
  Write("docbase/guide/.hidden.md", "# Hidden\n");
  Write("docbase/guide/.dot/x.md", "# Dot\n");
  Write("docbase/guide/a/b/c/deep.md", "# Deep\n");
  Write("docbase/guide/a/b/c/d/deeper.md", "# Deeper\n");
  Write("docbase/guide/Index.MD", "# Upper index\n");
  Write("docbase/guide/blank.md", "");
  std::filesystem::create_directories("outside");
  Write("outside/secret.md", "# Secret\n");
  // dir_ is the absolute work directory, so both links lead out of docbase into a sibling folder.
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), "docbase/guide/linked"), 0);
  ASSERT_EQ(symlink((dir_ + "/outside/secret.md").c_str(), "docbase/guide/secret.md"), 0);

  std::string html = buildDocNav("guide", "guide/intro.md").html;
  // Left out: a folder holding only a dot file, a folder holding only a PNG image, dot files and
  // dot folders, a document four folders below the section, and symlinks that lead outside the
  // root, whether to a folder or to a file.
  for (const char* gone : {"empty", "images", "Hidden", "Dot", "Deeper", "Secret", "linked"}) {
    EXPECT_EQ(html.find(std::string(">") + gone + "<"), std::string::npos) << gone;
  }
  // Kept: three levels of folders with their document, an upper-case Index.MD under its heading
  // title, and an empty Markdown file, which has no heading and so shows its file name.
  for (const char* shown : {">Deep<", ">Upper index<", ">blank.md<", ">a<", ">b<", ">c<"}) {
    EXPECT_NE(html.find(shown), std::string::npos) << shown << "\n" << html;
  }
}

TEST_F(NavTest, ReflectsTheDiskOnEveryCall) {
  // Aging these files and folders makes them old enough for caches to keep what they read, so the
  // checks below show that changes are noticed anyway.
  for (const char* p : {"docbase/guide/intro.md", "docbase/guide/index.md", "docbase/guide",
                        "docbase/guide/setup", "docbase/guide/setup/a.md"}) {
    Age(p);
  }
  EXPECT_NE(buildDocNav("guide", "guide/intro.md").html.find(">Setup A<"), std::string::npos);
  // Same size, same second: the new title must still show.
  Write("docbase/guide/setup/a.md", "# Setup B\n");
  std::string html = buildDocNav("guide", "guide/intro.md").html;
  EXPECT_NE(html.find(">Setup B<"), std::string::npos) << html;
  // A removed file and a new file each show on the very next call.
  std::filesystem::remove("docbase/guide/tool.go");
  html = buildDocNav("guide", "guide/intro.md").html;
  EXPECT_EQ(html.find("tool.go"), std::string::npos);
  Write("docbase/guide/new.md", "# Brand new\n");
  EXPECT_NE(buildDocNav("guide", "guide/intro.md").html.find(">Brand new<"), std::string::npos);
  // Without its index the README stands for the section; without either the
  // home item leads to the section's listing.
  std::filesystem::remove("docbase/guide/index.md");
  html = buildDocNav("guide", "guide/intro.md").html;
  EXPECT_NE(html.find("href=\"/guide/README.md\" title=\"Readme\"><i class='bx bx-home-alt'>"),
            std::string::npos)
      << html;
  std::filesystem::remove("docbase/guide/README.md");
  html = buildDocNav("guide", "guide/intro.md").html;
  EXPECT_NE(html.find("href=\"/guide/\" title=\"guide\"><i class='bx bx-home-alt'>"),
            std::string::npos)
      << html;
}

// A page's links and trees are checked against one read of the change
// notices: under a pin a change made meanwhile is not seen, and what was kept
// under the pin gives way to the change on the next page.
TEST_F(NavTest, APinnedPageSeesTheTreeAsOfItsStartAndTheNextPageTheChange) {
  // A settle window of 0 lets a tree count as settled at once, so it may be kept from the first
  // call.
  internal::TestSetSettleWindow(0);
  internal::TreeWatch& watch = internal::TreeWatch::Get();
  // These tests depend on kernel change notices, and Usable is asserted first so that a watch
  // without notices fails here.
  ASSERT_TRUE(watch.Usable());
  auto nav = [] { return buildDocNav("guide", "guide/intro.md").html; };
  ASSERT_NE(nav().find(">Setup A<"), std::string::npos);
  {
    // While any pin is held, Generation keeps the number read when the outer pin was taken, even
    // after a write inside a watched folder.
    internal::TreeWatch::Pin pin(watch);
    const uint64_t pinned = watch.Generation();
    Write("docbase/guide/setup/a.md", "# Setup A, pinned\n");
    EXPECT_EQ(watch.Generation(), pinned);
    {
      internal::TreeWatch::Pin inner(watch);
      EXPECT_EQ(watch.Generation(), pinned) << "an inner pin keeps the outer number";
    }
    EXPECT_EQ(watch.Generation(), pinned);
    (void)nav();  // whatever this page shows, it is kept with the pinned number
  }
  // Once the pin is released, the next page sees the newer generation and rebuilds, so the write
  // made under the pin shows.
  EXPECT_NE(nav().find(">Setup A, pinned<"), std::string::npos);
}

// A settled tree is kept while the kernel reports no change of its folders:
// every change shows on the very next call.
TEST_F(NavTest, KeptTreeFollowsEveryChange) {
  internal::TestSetSettleWindow(0);
  internal::TreeWatch& watch = internal::TreeWatch::Get();
  ASSERT_TRUE(watch.Usable());
  auto nav = [] { return buildDocNav("guide", "guide/intro.md").html; };
  EXPECT_NE(nav().find(">Setup A<"), std::string::npos);
  // Generation counts change notices. It rises on a write inside a watched folder and stays put
  // otherwise.
  const uint64_t before = watch.Generation();
  EXPECT_EQ(watch.Generation(), before) << "no change, no notice";
  // With no change, two calls give identical html from the kept tree.
  EXPECT_EQ(nav(), nav());
  Write("docbase/guide/setup/a.md", "# Setup A, renamed\n");
  EXPECT_GT(watch.Generation(), before) << "a write in a watched folder";
  // Each step makes one change after a call that lets the tree be kept, then checks the next call.
  // The steps are an edit, a removal, a new file, a rename, a new folder with a file, and removing
  // a whole folder. The first step has no change because the edit was already made above; only its
  // display is checked.
  const struct {
    std::function<void()> change;
    const char* present;  // "" when only `absent` matters
    const char* absent;
  } kSteps[] = {
      {[] {}, ">Setup A, renamed<", ">Setup A<"},
      {[] { std::filesystem::remove("docbase/guide/tool.go"); }, "", "tool.go"},
      {[this] { Write("docbase/guide/new.md", "# Brand new\n"); }, ">Brand new<", ""},
      {[] { std::filesystem::rename("docbase/guide/new.md", "docbase/guide/newer.md"); },
       "/guide/newer.md", "/guide/new.md"},
      {[this] { Write("docbase/guide/later/deep.md", "# Deep\n"); }, ">Deep<", ""},
      {[] { std::filesystem::remove_all("docbase/guide/setup"); }, ">Deep<", ">Setup A"},
  };
  // Steps run in order and build on each other: the rename needs new.md from the step before, and
  // the last step expects the later folder from the step before it.
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    EXPECT_FALSE(nav().empty());  // the tree is kept before the change
    kSteps[i].change();
    const std::string html = nav();
    if (*kSteps[i].present) {
      EXPECT_NE(html.find(kSteps[i].present), std::string::npos) << i << html;
    }
    if (*kSteps[i].absent) {
      EXPECT_EQ(html.find(kSteps[i].absent), std::string::npos) << i << html;
    }
  }
}

// A section that is a link to a release folder follows the link when it is
// swapped for one to another release, though no watched folder changed.
TEST_F(NavTest, KeptTreeFollowsASwappedSectionLink) {
  internal::TestSetSettleWindow(0);
  Write("docbase/v1/one.md", "# Release one\n");
  Write("docbase/v2/two.md", "# Release two\n");
  // The section is a relative directory symlink inside docbase, which resolves to docbase/v1.
  std::filesystem::create_directory_symlink("v1", "docbase/live");
  auto nav = [] { return buildDocNav("live", "live/one.md").html; };
  EXPECT_NE(nav().find(">Release one<"), std::string::npos);
  EXPECT_EQ(nav(), nav());
  // The link is swapped by creating live.new and renaming it over live, so live always exists and
  // points at either v1 or v2.
  std::filesystem::create_directory_symlink("v2", "docbase/live.new");
  std::filesystem::rename("docbase/live.new", "docbase/live");
  const std::string html = nav();
  EXPECT_NE(html.find(">Release two<"), std::string::npos) << html;
  // The old release must be gone entirely, not merged with the new one.
  EXPECT_EQ(html.find(">Release one<"), std::string::npos) << html;
}

TEST_F(NavTest, SettledTreeGivesEachPathItsOwnSidebar) {
  for (const char* p : {"docbase/guide/index.md", "docbase/guide/README.md", "docbase/guide/intro.md",
                        "docbase/guide/tool.go", "docbase/guide/setup/a.md",
                        "docbase/guide/setup/README.md", "docbase/guide/setup", "docbase/guide"}) {
    // Aging lets the first round settle, so the second round runs on a kept tree.
    Age(p);
  }
  const struct {
    const char* path;
    const char* active;  // the href of the one active item
    const char* next;
  } kCases[] = {
      {"guide/intro.md", "/guide/intro.md", "/guide/tool.go"},
      {"guide/setup/a.md", "/guide/setup/a.md", "/guide/setup/README.md"},
      {"guide/index.md", "/guide/index.md", "/guide/setup/a.md"},
  };
  // Twice over: the second round is answered from the settled tree.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : kCases) {
      // The shared variant hands back its html by pointer, which must not be null here and must
      // equal what buildDocNav returns for the same path.
      SharedDocNav shared = buildSharedDocNav("guide", c.path);
      ASSERT_NE(shared.html, nullptr) << c.path;
      DocNav nav = buildDocNav("guide", c.path);
      EXPECT_EQ(*shared.html, nav.html) << c.path;
      const std::string active = "<a class=\"nav-link active\" href=\"";
      // Exactly one active link per page, and it must be this path's item: a tree kept for one
      // path must not carry another path's active mark.
      size_t at = nav.html.find(active);
      ASSERT_NE(at, std::string::npos) << c.path;
      EXPECT_EQ(nav.html.compare(at + active.size(), std::string(c.active).size(), c.active), 0)
          << c.path << " round " << round;
      // Searching again from just past the first match must find no second active link.
      EXPECT_EQ(nav.html.find(active, at + 1), std::string::npos) << c.path;
      EXPECT_EQ(nav.next ? nav.next->URL : "", c.next) << c.path;
    }
  }
}

TEST_F(NavTest, SectionsOutsideTheRootGiveNothing) {
  // Slugs that climb out of the root yield empty html and no neighbours.
  for (const char* slug : {"..", "../x", "guide/../../x"}) {
    DocNav nav = buildDocNav(slug, "x");
    EXPECT_EQ(nav.html, "") << slug;
    EXPECT_FALSE(nav.prev || nav.next) << slug;
  }
  std::filesystem::create_directories("elsewhere");
  Write("elsewhere/x.md", "# X\n");
  // A section that is a symlink leading outside the root yields nothing, just like a climbing
  // slug.
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), "docbase/escape"), 0);
  EXPECT_EQ(buildDocNav("escape", "escape/x.md").html, "");
  // A missing section still has its home item.
  EXPECT_NE(buildDocNav("nosuch", "nosuch/a.md").html.find("href=\"/nosuch/\""),
            std::string::npos);
}

TEST_F(NavTest, HrefsOfOddNamesArePercentEncoded) {
  // Names with %, #, a space, ?, quotes and a folder of non-ASCII bytes. Hrefs must percent-encode
  // these byte by byte: % becomes %25, # becomes %23 and a space becomes %20.
  Write("docbase/odd/100%.md", "# Full\n");
  Write("docbase/odd/a#b c.md", "# Hash\n");
  Write("docbase/odd/\xE4\xB8\xAD\xE6\x96\x87/q?'\".md", "# Chinese folder\n");
  DocNav nav = buildDocNav("odd", "odd/100%.md");
  const struct {
    const char* href;
  } kCases[] = {
      {"href=\"/odd/\""},
      {"href=\"/odd/100%25.md\""},
      {"href=\"/odd/a%23b%20c.md\""},
      {"href=\"/odd/%E4%B8%AD%E6%96%87/q%3F%27%22.md\""},
  };
  for (const auto& c : kCases) EXPECT_NE(nav.html.find(c.href), std::string::npos) << c.href << "\n" << nav.html;
  EXPECT_NE(nav.html.find("<a class=\"nav-link active\" href=\"/odd/100%25.md\""), std::string::npos);
  // The neighbours keep the names as they are; the page escapes them.
  ASSERT_TRUE(nav.next.has_value());
  EXPECT_EQ(nav.next->URL, "/odd/a#b c.md");
}

TEST(NavURLMatch, DropsOneMarkdownSuffix) {
  // navURLMatch compares two paths after dropping one .md or .markdown suffix from each, so a.md
  // matches a.markdown. The suffix's case is ignored (.MD), but the rest of the path is compared
  // case-sensitively. A .txt suffix is not dropped.
  const struct { const char* a; const char* b; bool match; } kCases[] = {
      {"/g/intro.md", "/g/intro", true},      {"/g/intro.md", "/g/intro.MD", true},
      {"/g/intro.md", "/g/Intro.md", false},  {"/g/a.markdown", "/g/a", true},
      {"/g/a.md", "/g/a.markdown", true},     {"/g/a.txt", "/g/a", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(navURLMatch(c.a, c.b), c.match) << c.a << " " << c.b;
}

TEST(BuildHomeNavHTML, ItemsWithIconsColoursAndFallbacks) {
  std::vector<tpl::ValueMap> dirs = {
      {{"slug", "guide"}, {"alias", "The <Guide>"}, {"icon", " bx bx-book "}, {"icon_color", "#ABC"},
       {"url", "/guide/README.md"}},
      {{"slug", "api"}, {"alias", ""}, {"icon", ""}, {"icon_color", "red"}},
  };
  // The alias is escaped, and the slug stands in when the alias is empty. The icon is trimmed, and
  // bx-folder stands in when it is empty. #ABC is lower-cased and expanded to #aabbcc. The second
  // item, with colour red and no icon, gets no style. With no url, the href is /slug/.
  EXPECT_EQ(buildHomeNavHTML(dirs),
            "<ul class=\"nav-list\" id=\"sidebarNavList\">"
            "<li class=\"nav-item doc\"><a class=\"nav-link\" href=\"/guide/README.md\"><i class='bx "
            "bx-book' style=\"color: #aabbcc\"></i><span class=\"nav-text\">The &lt;Guide&gt;</span>"
            "</a></li>"
            "<li class=\"nav-item doc\"><a class=\"nav-link\" href=\"/api/\"><i class='bx "
            "bx-folder'></i><span class=\"nav-text\">api</span></a></li></ul>");
}

}  // namespace
}  // namespace tq::site
