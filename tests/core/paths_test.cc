/*
 * Checks the path helpers: lexical CleanPath, NormalizeURLPath, the predicates for sensitive
 * folders and language-pack flag icons, the extension allow-list for static files, and
 * ResolveUnderRoot, which joins a relative path onto a document root and refuses results outside
 * it. Each test is a table of inputs and expected outputs, and every failure is tagged with its
 * input.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tq {
namespace {

// ".." is dropped at the root ("/../a" gives "/a") but kept when a relative path has nothing left
// to cancel ("a/../../b" gives "../b"). Empty input gives ".".
TEST(CleanPath, FollowsLexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "."},          {".", "."},           {"/", "/"},          {"//a///b", "/a/b"},
      {"/a/./b/", "/a/b"}, {"/a/../b", "/b"},    {"/../a", "/a"},     {"../a", "../a"},
      {"a/../../b", "../b"}, {"a/b/..", "a"},   {"/a/b/../../..", "/"}, {"./", "."},
      {"../../x/..", "../.."},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Every result shown is rooted: "a/b" becomes "/a/b", and "." or "/.." collapse to "/".
TEST(NormalizeURLPath, CleansDotsAndSlashes) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "/"}, {".", "/"}, {"/a//b/../c/", "/a/c"}, {"a/b", "/a/b"}, {"/", "/"},
      {"/..", "/"}, {"/x/./y", "/x/y"},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeURLPath(c.in), c.want) << c.in;
}

// Matching is done after normalization, so "//data//x" and "/static/x/../../data/a" are both
// caught, and it works on whole segments, so "/database" passes. Under /cache only the logo folder
// is open. Under /language only a flag .svg lying directly inside a pack folder is open, and the
// extension is matched without regard to case.
TEST(IsBlockedSensitivePath, GuardsPrivateFolders) {
  const struct {
    const char* path;
    bool blocked;
  } kCases[] = {
      {"/data", true},
      {"/cache", true},
      {"/language", true},
      {"/data/x.db", true},
      {"/cache/site_settings.json", true},
      {"/cache/logo", false},
      {"/cache/logo/logo.png", false},
      {"/language/en/flag.svg", false},
      {"/language/en/flag.SVG", false},
      {"/language/en/sub/flag.svg", true},
      {"/language/flag.svg", true},
      {"/language/en/common.json", true},
      {"//data//x", true},
      {"/static/x/../../data/a", true},
      {"/database", false},
      {"/guide/data", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsBlockedSensitivePath(c.path), c.blocked) << c.path;
}

// The file must sit directly in a named pack under /language. A blank pack name, a backslash, a
// ".." segment, a non-svg extension or the wrong top folder fails.
TEST(IsLanguagePackFlagSVGPath, NeedsPackAndSvgFile) {
  const struct {
    const char* path;
    bool flag;
  } kCases[] = {
      {"/language/en/flag.svg", true},  {"/language/zh-cn/cn.Svg", true},
      {"/language/en/../x.svg", false}, {"/language/en/flag.png", false},
      {"/language/ /flag.svg", false},  {"/language/a\\b/flag.svg", false},
      {"/language/", false},            {"/languages/en/flag.svg", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsLanguagePackFlagSVGPath(c.path), c.flag) << c.path;
}

// Case and a leading slash are ignored. A trailing ".bak", ".." anywhere in the name, a trailing
// slash, no extension, or .txt, .html and .json all fail.
TEST(IsSafeStaticRelativePath, AllowsOnlyListedExtensions) {
  const struct {
    const char* rel;
    bool ok;
  } kCases[] = {
      {"css/site.CSS", true}, {"app.js", true},      {"fonts/a.woff2", true},
      {"app.js.bak", false},  {"a..b.css", false},   {"", false},
      {".", false},           {"notes.txt", false},  {"index.html", false},
      {"x.json", false},      {"/img/a.png", true},  {"dir/", false},
      {"../a.css", false},    {"noext", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsSafeStaticRelativePath(c.rel), c.ok) << c.rel;
}

// A leading slash, and even "/.." at the start, is read inside the root. A bare "..", a climb past
// the root, or the backslash form "..\\x" fails with the fixed message.
TEST(ResolveUnderRoot, RefusesEscapes) {
  const std::string root = "/srv/docs";
  const struct {
    const char* rel;
    bool ok;
    const char* want;
  } kCases[] = {
      {"guide/intro.md", true, "/srv/docs/guide/intro.md"},
      {"/guide/intro.md", true, "/srv/docs/guide/intro.md"},
      {"", true, "/srv/docs"},
      {"a/./b/../c.md", true, "/srv/docs/a/c.md"},
      {"../x", false, ""},
      {"a/../../x", false, ""},
      {"..\\x", false, ""},
      {"..", false, ""},
      {"/../x", true, "/srv/docs/x"},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = ResolveUnderRoot(root, c.rel);
    ASSERT_EQ(r.ok(), c.ok) << c.rel;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.rel;
    } else {
      EXPECT_EQ(r.status().message(), "path escapes document root") << c.rel;
    }
  }
}

// With a relative root the result is absolute, taken from the working directory at call time.
TEST(ResolveUnderRoot, RelativeRootCountsFromWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  Result<std::string> r = ResolveUnderRoot("docbase", "a.md");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string(cwd) + "/docbase/a.md");
}

}  // namespace
}  // namespace tq
