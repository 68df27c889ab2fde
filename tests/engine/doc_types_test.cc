/*
 * Tests the extension lists and the text helpers built on them. It covers which extensions count
 * as documents, blocked or media, the highlight language, source and markdown rendering, title and
 * description extraction, character-based truncation and search text. PublishDocLists publishes a
 * Config whose three lists replace the built-in ones. SetUp and TearDown publish empty lists,
 * which leave the built-in lists in force, so each test starts and ends on them.
 */
#include "engine/doc_types.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/config.h"

namespace tq::engine {
namespace {

// Publishes a record whose document section has the given lists.
void PublishDocLists(std::vector<std::string> allowed, std::vector<std::string> blocked,
                     std::vector<std::string> media) {
  auto cfg = std::make_shared<Config>();
  cfg->Document.AllowedExtensions = std::move(allowed);
  cfg->Document.BlockedExtensions = std::move(blocked);
  cfg->Document.AllowedMediaExt = std::move(media);
  PublishConfig(cfg);
}

class DocTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { PublishDocLists({}, {}, {}); }
  void TearDown() override { PublishDocLists({}, {}, {}); }
};

TEST_F(DocTypesTest, BuiltinListsHaveTheirSizes) {
  // These counts pin the built-in lists, so any change to those lists must be made here too.
  EXPECT_EQ(DocExts().size(), 44u);
  EXPECT_EQ(BlockedExts().size(), 25u);
  EXPECT_EQ(BuiltinMediaExts().size(), 36u);
  EXPECT_EQ(BuiltinMediaExts().front(), ".png");
  EXPECT_EQ(BuiltinMediaExts().back(), ".epub");
}

TEST_F(DocTypesTest, BuiltinTypeTests) {
  const struct {
    const char* ext;
    bool doc, blocked, media;
  } kCases[] = {
      {".MD", true, false, false},  {".md", true, false, false},  {"", false, false, false},
      {".sh", false, true, false},  {".dat", false, true, false}, {".pdf", false, false, true},
      {".ZIP", false, false, true}, {".xyz", false, false, false}, {".Go", true, false, false},
  };
  // Matching ignores case, and an empty extension is in no list.
  for (const auto& c : kCases) {
    EXPECT_EQ(IsAllowedDocExt(c.ext), c.doc) << c.ext;
    EXPECT_EQ(IsBlockedDocExt(c.ext), c.blocked) << c.ext;
    EXPECT_EQ(IsAllowedMediaExt(c.ext), c.media) << c.ext;
  }
}

TEST_F(DocTypesTest, ConfiguredListsReplaceBuiltinOnes) {
  // The configured doc list is cleaned: the empty entry is dropped, .Abc becomes .abc, and .SH is
  // removed because the blocked list wins. That leaves exactly .md and .abc. The blocked and media
  // lists replace their built-in ones the same way.
  PublishDocLists({".md", ".SH", "", ".Abc"}, {".sh", ".pdf"}, {".pdf", ".png"});
  EXPECT_FALSE(IsAllowedDocExt(".sh"));   // blocked wins
  EXPECT_TRUE(IsAllowedDocExt(".abc"));
  EXPECT_FALSE(IsAllowedDocExt(".txt"));  // not in the configured list
  EXPECT_FALSE(IsBlockedDocExt(".dat"));  // only the built-in list blocks it
  EXPECT_FALSE(IsAllowedMediaExt(".pdf"));  // blocked
  EXPECT_TRUE(IsAllowedMediaExt(".PNG"));
  EXPECT_FALSE(IsAllowedMediaExt(".zip"));
  EXPECT_EQ(AllowedDocExts(), (std::vector<std::string>{".md", ".abc"}));
}

TEST_F(DocTypesTest, HighlightLang) {
  const struct {
    const char* ext;
    const char* lang;
  } kCases[] = {{".md", "markdown"}, {".JSON", "json"}, {".vue", "xml"}, {".cxx", "cpp"},
                {".h", "c"},         {".abc", "abc"},   {"", ""},        {".log", "plaintext"}};
  // An unknown extension falls back to itself without the dot, and a known one may map to another
  // name, such as .vue to xml or .h to c. .log maps to plaintext, and an empty extension gives an
  // empty name.
  for (const auto& c : kCases) EXPECT_EQ(highlightLang(c.ext), c.lang) << c.ext;
}

TEST_F(DocTypesTest, RenderDocumentSourceBlock) {
  // Non-markdown input is escaped inside a code block, with quotes written as numeric entities.
  // Markdown, matched case-insensitively, becomes HTML with an id taken from the heading text.
  EXPECT_EQ(RenderDocument("{\"a\": \"<b>&'\"}", ".json", "/g"),
            "<pre class=\"tq-source\"><code class=\"language-json\">"
            "{&#34;a&#34;: &#34;&lt;b&gt;&amp;&#39;&#34;}</code></pre>");
  EXPECT_EQ(RenderDocument("# Hi", ".MD", "/g"), "<h1 id=\"hi\">Hi</h1>\n");
}

TEST_F(DocTypesTest, ExtractDocTitle) {
  const std::string long81(81, 'x');
  // When no usable line is found, the title is the file name without its extension. A shebang is
  // skipped, a line comment loses its marker, and a block comment or a line starting with -- is
  // not used. An 81-character first line is too long. Leading bytes, blank lines and space-only
  // lines are skipped, and the chosen line is trimmed. For markdown, a front matter title wins,
  // then the first heading anywhere.
  const struct {
    std::string text;
    const char* path;
    std::string want;
  } kCases[] = {
      {"#!/usr/bin/env python\nprint(1)", "a/tool.py", "tool"},
      {"# comment\nx = 1", "a/tool.py", "comment"},
      {"// Package main runs.\npackage main", "main.go", "Package main runs."},
      {long81 + "\nmore", "notes.txt", "notes"},
      {"\xEF\xBB\xBF\n  \n  First line  \nsecond", "notes.txt", "First line"},
      {"/* block */", "x.css", "x"},
      {"-- sql", "q.sql", "q"},
      {"", "empty.txt", "empty"},
      {"---\ntitle: Front\n---\n# Head", "Intro.MD", "Front"},
      {"text\n# Head\n", "Intro.MD", "Head"},
      {"no heading", "Intro.MD", "Intro"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExtractDocTitle(c.text, c.path), c.want) << c.text;
}

TEST_F(DocTypesTest, ExtractDocDescription) {
  // For plain text and source files, the first line is taken as the title and left out, and runs
  // of spaces collapse. A first line too long to be a title stays in the description, as the
  // 100-character case shows.
  EXPECT_EQ(ExtractDocDescription("Title line\nbody  text here\n", ".txt", 0), "body text here");
  const std::string long_line = "Firstword " + std::string(90, 'y');
  EXPECT_EQ(ExtractDocDescription(long_line + "\nnext", ".txt", 0), long_line + " next");
  EXPECT_EQ(ExtractDocDescription("# Go Title\nthen words", ".go", 0), "then words");
  // Markdown prefers the front matter description, with inline markup removed. Without one, the
  // body is used: heading text is kept and code and link markup is stripped.
  EXPECT_EQ(ExtractDocDescription("---\ndescription: A **bold** one\n---\nbody", ".md", 0),
            "A bold one");
  EXPECT_EQ(ExtractDocDescription("# T\n\nSome `code` and [link](x).", ".md", 0),
            "T Some code and link.");
  EXPECT_EQ(ExtractDocDescription("   ", ".txt", 0), "");
  // A limit of 5 keeps 4 characters and adds a three-byte marker, so the marker counts toward the
  // limit.
  EXPECT_EQ(ExtractDocDescription("abcdefghij", ".md", 5), "abcd\xE2\x80\xA6");
}

TEST_F(DocTypesTest, TruncateRunes) {
  const struct {
    const char* text;
    int max;
    const char* want;
  } kCases[] = {
      {"abcdefghij", 5, "abcd\xE2\x80\xA6"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 0, "abcdefghij"},
      {"  abc  ", 1, "a"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xE2\x80\xA6"},
      {"\xFF\xFF\xFF", 2, "\xEF\xBF\xBD\xE2\x80\xA6"},
  };
  for (const auto& c : kCases) EXPECT_EQ(TruncateRunes(c.text, c.max), c.want) << c.text;
}

TEST_F(DocTypesTest, IndexTextForSearch) {
  // Tabs, newlines, runs of spaces and the three-byte sequence between c and d all become single
  // spaces, and the ends are trimmed. For .markdown, markup characters are removed as well.
  EXPECT_EQ(IndexTextForSearch("  a\tb\n\nc\xE3\x80\x80" "d  ", ".txt"), "a b c d");
  EXPECT_EQ(IndexTextForSearch("# Head\n**bold** `x`", ".markdown"), "Head bold x");
}

}  // namespace
}  // namespace tq::engine
