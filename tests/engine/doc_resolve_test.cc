#include "engine/doc_resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/config.h"

namespace tq::engine {
namespace {

namespace fs = std::filesystem;

class DocResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PublishConfig(std::make_shared<Config>());
    char tmpl[] = "/tmp/engine_resolve_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text = "x") {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string Rel(std::string_view slug, std::string_view sub) {
    DocFile f = ResolveDocFile(root_, slug, sub);
    if (f.found) {
      EXPECT_EQ(f.abs_path, fs::path(root_ + "/" + std::string(slug) + "/" + f.rel_path)
                                .lexically_normal()
                                .string());
    }
    return f.found ? f.rel_path : "<none>";
  }

  std::string root_;
};

TEST_F(DocResolveTest, SectionHomeFallbacksInOrder) {
  const char* kOrder[] = {"index.md", "index.markdown", "README.md", "README.txt", "index.txt"};
  for (const char* f : kOrder) Write(std::string("guide/") + f);
  // Each pass deletes the file that just won, so the next name in kOrder must take over. An empty
  // sub-path and a lone slash behave alike, and once all five files are gone nothing resolves.
  for (const char* want : kOrder) {
    EXPECT_EQ(Rel("guide", ""), want);
    EXPECT_EQ(Rel("guide", "/"), want);
    fs::remove(fs::path(root_) / "guide" / want);
  }
  EXPECT_EQ(Rel("guide", ""), "<none>");
}

// With setup.txt and setup/index.md both present, the sibling file wins; a later setup.md beats
// setup.txt, and surrounding slashes are ignored. The folder's own index is used only when no
// sibling remains. Inside a subfolder, index.txt is chosen over README.txt, unlike the section
// home order.
TEST_F(DocResolveTest, ExtensionlessFallbacks) {
  Write("guide/setup.txt");
  Write("guide/setup/index.md");
  EXPECT_EQ(Rel("guide", "setup"), "setup.txt");
  Write("guide/setup.md");
  EXPECT_EQ(Rel("guide", "/setup/"), "setup.md");
  fs::remove(fs::path(root_) / "guide/setup.md");
  fs::remove(fs::path(root_) / "guide/setup.txt");
  EXPECT_EQ(Rel("guide", "setup"), "setup/index.md");
  fs::remove(fs::path(root_) / "guide/setup/index.md");
  Write("guide/setup/README.txt");
  Write("guide/setup/index.txt");
  EXPECT_EQ(Rel("guide", "setup"), "setup/index.txt");
}

TEST_F(DocResolveTest, RefusesBlockedForeignFoldersAndEscapes) {
  Write("guide/run.sh");
  Write("guide/data.bin");
  Write("guide/pic.png");
  Write("guide/Intro.MD");
  fs::create_directories(fs::path(root_) / "guide/dir.md");
  Write("secret.md");
  const struct {
    const char* sub;
    const char* want;
  } kCases[] = {
      {"run.sh", "<none>"},   {"data.bin", "<none>"},      {"pic.png", "<none>"},
      {"dir.md", "<none>"},   {"Intro.MD", "Intro.MD"},
      {"../../etc/passwd.txt", "<none>"}, {"..\\..\\x.md", "<none>"},
  };
  // Blocked, unknown and media extensions are not documents, and neither is a folder whose name
  // ends in .md. Extension matching ignores case. Paths climbing above the root are refused,
  // whether written with slashes or backslashes.
  for (const auto& c : kCases) EXPECT_EQ(Rel("guide", c.sub), c.want) << c.sub;
  // A slug of .. is refused as well.
  EXPECT_EQ(Rel("..", "x.md"), "<none>");
  // Only leaving the root is refused; a path that stays under it resolves.
  EXPECT_EQ(Rel("guide", "../secret.md"), "../secret.md");
}

TEST_F(DocResolveTest, ReadRawByURLPath) {
  Write("guide/setup.md", "# Setup\n");
  Write("secret.md", "s");
  // Spaces and the outer slashes around the URL path are trimmed. rel_path is relative to the
  // section, while abs_path is the plain join.
  DocRaw r = ReadDocumentRawByURLPath(root_, " /guide/setup.md/ ");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.text, "# Setup\n");
  EXPECT_EQ(r.rel_path, "setup.md");
  EXPECT_EQ(r.abs_path, root_ + "/guide/setup.md");
  // None of these yields a found result: a climbing path, an empty path, a lone slash, or names
  // with no file behind them.
  for (const char* p : {"guide/../secret.md", "", "/", "guide/missing.md", "guide/x..md"}) {
    EXPECT_FALSE(ReadDocumentRawByURLPath(root_, p).found) << p;
  }
}

}  // namespace
}  // namespace tq::engine
