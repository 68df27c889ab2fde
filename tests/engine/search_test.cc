/*
 * Tests document search in two layers. The first layer is the pure text helpers that cut snippets,
 * collapse white space, mark matches and turn typed queries into FTS5 syntax. The second is
 * SearchDocumentsInDir against an index that the fixture builds for each database engine. Each
 * query test writes Markdown files and runs the indexing job through Reindex before searching. A
 * search tries the engine's full-text index and falls back to LIKE, and SearchPage::source tells
 * which one answered. Totals can be kept between calls, and one test checks that each kept total
 * is recounted after a reindex.
 */
#include "engine/search.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/index_generation.h"
#include "index_fixture.h"

namespace tq::engine {
namespace {

using testing_index::IndexFixture;

// ---- Text functions ----

TEST(SearchSnippet, WindowsAroundTheFirstOccurrence) {
  const std::string before(100, 'a');
  const std::string text = before + "Needle" + std::string(100, 'b');
  // With the needle at offset 100, the snippet keeps 36 characters on each side of it and marks
  // both cut ends with an ellipsis.
  std::string s = BuildSearchSnippet(text, "needle", 36, 140);
  EXPECT_EQ(s, "\xE2\x80\xA6" + std::string(36, 'a') + "Needle" + std::string(36, 'b') +
                   "\xE2\x80\xA6");

  // Matching ignores case. A text shorter than the limit, with the match at its start, comes back
  // whole with no ellipsis.
  EXPECT_EQ(BuildSearchSnippet("needle at the start", "NEEDLE", 36, 140), "needle at the start");
  // No occurrence: the start of the text, cut to 139 characters and "…".
  std::string none = BuildSearchSnippet(std::string(200, 'x'), "zzz", 36, 140);
  // 139 characters plus the one-character ellipsis make up the limit of 140, so the ellipsis
  // counts as a character.
  EXPECT_EQ(none, std::string(139, 'x') + "\xE2\x80\xA6");
  // Multi-byte text is cut by characters.
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "文档";
  // The result is 31 characters of three bytes each plus the three-byte ellipsis. The limit of 10
  // is not held, and an empty query takes the no-match path from the start of the text.
  EXPECT_EQ(BuildSearchSnippet(cjk, "", 36, 10).size(), 31u * 3 + 3);  // at least 32 characters
  // Input made only of white space gives an empty snippet, not an ellipsis.
  EXPECT_EQ(BuildSearchSnippet(" \r\n\t ", "x", 36, 140), "");
}

TEST(SearchSnippet, CollapsesWhiteSpace) {
  // Carriage returns, newlines and tabs all count as white space. Each run becomes one space and
  // both ends are trimmed.
  EXPECT_EQ(collapseSearchWS("  a\r\nb\rc\n\td   e  "), "a b c d e");
  // The non-breaking space is left in place, so it is not treated as white space here.
  EXPECT_EQ(collapseSearchWS("a\u00a0b"), "a\u00a0b");
}

TEST(SearchHighlight, MarksEveryOccurrenceEscaped) {
  const struct {
    const char* text;
    const char* query;
    const char* want;
  } kCases[] = {
      {"Install the CLI on Linux", "cli", "Install the <mark>CLI</mark> on Linux"},
      {"<b> & <b>", "<b>", "<mark>&lt;b&gt;</mark> &amp; <mark>&lt;b&gt;</mark>"},
      {"aaaa", "aa", "<mark>aa</mark><mark>aa</mark>"},
      {"Tom's \"x\"", " ", "Tom&#39;s &#34;x&#34;"},
      {"ÄRGER und ärger", "ärger", "<mark>ÄRGER</mark> und <mark>ärger</mark>"},
      {"", "x", ""},
  };
  // Text outside the marks is HTML-escaped, with quotes as numeric entities. Matches do not
  // overlap, so "aa" in "aaaa" gives two marks. A query of one space marks nothing, and case
  // folding covers non-ASCII letters.
  for (const auto& c : kCases) EXPECT_EQ(HighlightSearchTerms(c.text, c.query), c.want) << c.text;
}

TEST(SearchFoldIndex, FindsCaseInsensitively) {
  // The result counts code points, not bytes: 6 for WORLD in Hello World, and 3 for the match
  // after three CJK characters.
  EXPECT_EQ(indexFoldRunes(U"Hello World", U"WORLD"), 6);
  EXPECT_EQ(indexFoldRunes(U"ab", U"abc"), -1);
  // An empty needle gives -1, not a match at position 0.
  EXPECT_EQ(indexFoldRunes(U"abc", U""), -1);
  EXPECT_EQ(indexFoldRunes(U"数据库存储", U"存储"), 3);
}

TEST(SearchFTSQuery, KeepsTheSyntaxAndPhrasesCJKRuns) {
  const struct {
    const char* query;
    const char* want;
  } kCases[] = {
      {"install guide", "install guide"},
      {"inst* OR zebra NOT fish", "inst* OR zebra NOT fish"},
      {"\"exact phrase\" title:x NEAR(a b)", "\"exact phrase\" title:x NEAR(a b)"},
      {"使用数据库", "\"使 用 数 据 库\""},
      {"API文档 OR 指南*", "\"API 文 档\" OR \"指 南\"*"},
      {"\"部署指南 now\"", "\"部 署 指 南 now\""},
      {"say \"hi", "say \"hi"},
      {"a\tb\x01" "c", "a b c"},
      {"   ", ""},
  };
  // FTS5 operators, prefixes, column filters and NEAR groups pass through unchanged. A CJK run
  // becomes a quoted phrase of single characters, and a trailing * stays after the closing quote.
  // A CJK run inside an existing phrase is spaced out within it. An unclosed quote is left alone,
  // tabs and control bytes become spaces, and a blank query becomes empty.
  for (const auto& c : kCases) EXPECT_EQ(BuildFTS5Query(c.query), c.want) << c.query;
}

// ---- Queries (both engines) ----

class SearchTest : public IndexFixture {
 protected:
  // Only writes the file; nothing is searchable until Reindex has run the indexing job.
  void Index(const std::string& rel, const std::string& text) { Write(rel, text); }
  // Any job status other than done fails the test.
  void Reindex() { ASSERT_EQ(RunJob().Status, "done"); }
  static std::vector<std::string> Paths(const SearchPage& p) {
    std::vector<std::string> out;
    for (const DBRow& r : p.rows) out.push_back(ToString(r, "url_path"));
    // Sorting makes the comparison independent of the rank order the engine returns.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(SearchTest, FullTextFindsWordsApartAndFillsTheRow) {
  Index("guide/cli.md", "---\ndescription: The tool\n---\n# Install the CLI on Linux\n"
                        "First omega comes, then many words, then alpha at the end.");
  Index("guide/other.md", "# Other\nNothing to see.");
  Reindex();
  // The two words stand far apart in the text, yet one query finds the document, so terms need not
  // be adjacent.
  SearchPage p = SearchDocumentsInDir("alpha omega", "", 1, 20);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.source, SearchSource::kFullText);
  EXPECT_EQ(p.total, 1);
  const DBRow& r = p.rows[0];
  EXPECT_EQ(ToString(r, "url_path"), "guide/cli.md");
  // url_path keeps the directory in front of the name, while rel_path is relative to that
  // directory.
  EXPECT_EQ(ToString(r, "rel_path"), "cli.md");
  // The description comes from the front matter, and the title from the first heading.
  EXPECT_EQ(ToString(r, "description"), "The tool");
  EXPECT_EQ(ToString(r, "title"), "Install the CLI on Linux");
  // The row carries a snippet, not the full content text.
  EXPECT_EQ(r.count("content_text"), 0u);
  EXPECT_NE(ToString(r, "snippet").find("omega"), std::string::npos);

  SearchPage cli = SearchDocumentsInDir("  cli  ", "", 1, 20);
  ASSERT_EQ(cli.rows.size(), 1u);
  EXPECT_EQ(ToString(cli.rows[0], "title_html"), "Install the <mark>CLI</mark> on Linux");

  // A query of only white space returns no rows.
  EXPECT_TRUE(SearchDocumentsInDir(" \t ", "", 1, 20).rows.empty());
}

TEST_P(SearchTest, ChineseWordsInsideSentencesAreFound) {
  Index("zh/a.md", "# 部署指南\n我们使用数据库存储文档，并且定期备份。");
  Index("zh/b.md", "# 其他\n这里没有相关内容。");
  Reindex();
  const struct {
    const char* query;
    const char* path;
  } kCases[] = {{"数据库", "zh/a.md"}, {"文档", "zh/a.md"}, {"部署", "zh/a.md"}, {"备", "zh/a.md"}};
  for (const auto& c : kCases) {
    SearchPage p = SearchDocumentsInDir(c.query, "", 1, 20);
    ASSERT_EQ(p.rows.size(), 1u) << c.query;
    EXPECT_EQ(ToString(p.rows[0], "url_path"), c.path) << c.query;
    // SQLite finds them in its full-text table; MariaDB has no n-gram parser and uses LIKE.
    EXPECT_EQ(p.source, mysql() ? SearchSource::kLike : SearchSource::kFullText) << c.query;
    // The HTML snippet marks the match whichever engine answered.
    EXPECT_NE(ToString(p.rows[0], "snippet_html").find("<mark>"), std::string::npos) << c.query;
  }
}

TEST_P(SearchTest, LikeAnswersWhatFullTextDoesNotFind) {
  Index("s/install.md", "# Installation\nRun the installer from 1942 onwards.");
  Index("s/other.md", "# Other\nUnrelated words here.");
  Reindex();
  const struct {
    const char* query;
    SearchSource source;
    size_t rows;
  } kCases[] = {
      {"stall", SearchSource::kLike, 1},      // part of a word
      {"42%", SearchSource::kLike, 1},        // "%" is a wildcard of LIKE
      {"Inst_ll", SearchSource::kLike, 1},    // and so is "_"
      {"nowhere", SearchSource::kNone, 0},
      {"\"unbalanced", SearchSource::kNone, 0},
      {"') OR 1=1 --", SearchSource::kNone, 0},
      {"NEAR( AND * ^ :", SearchSource::kNone, 0},
  };
  for (const auto& c : kCases) {
    SearchPage p = SearchDocumentsInDir(c.query, "", 1, 20);
    // kNone means no engine returned rows, and that includes queries the full-text parser cannot
    // read.
    EXPECT_EQ(p.source, c.source) << c.query;
    EXPECT_EQ(p.rows.size(), c.rows) << c.query;
  }
  // None of the operator-laden queries changed the documents table; it still holds two rows.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + T("documents")), 2);
}

TEST_P(SearchTest, PagesDirectoriesAndSizes) {
  for (int i = 0; i < 60; ++i) {
    // Forty documents go under a/ and twenty under b/. The extra ab/x.md shows that a directory
    // filter of "a" does not match by prefix.
    Index((i < 40 ? "a/" : "b/") + std::to_string(i) + ".md", "# Doc\ncommonword text " + std::to_string(i));
  }
  Index("ab/x.md", "# X\ncommonword too");
  Reindex();
  const struct {
    int64_t page, size;
    const char* dir;
    size_t rows;
    int64_t total;
  } kCases[] = {
      {1, 0, "", 20, 61},  {1, 80, "", 50, 61}, {0, 20, "", 20, 61}, {2, 50, "", 11, 61},
      {1, 50, "a", 40, 40}, {1, 50, " b ", 20, 20}, {1, 50, "a/b", 50, 61}, {1, 50, "..", 50, 61},
  };
  // Size 0 becomes 20 and 80 is capped at 50. Page 2 of 50 holds the last 11 of 61 rows. The
  // directory name is trimmed, and a nested or ".." directory is ignored, so all 61 rows match.
  for (const auto& c : kCases) {
    SearchPage p = SearchDocumentsInDir("commonword", c.dir, c.page, c.size);
    EXPECT_EQ(p.rows.size(), c.rows) << c.page << "/" << c.size << "/" << c.dir;
    EXPECT_EQ(p.total, c.total) << c.page << "/" << c.size << "/" << c.dir;
  }
  // Page 0 starts with the same document as page 1, so page 0 is read as page 1.
  EXPECT_EQ(ToString(SearchDocumentsInDir("commonword", "", 0, 20).rows.front(), "id"),
            ToString(SearchDocumentsInDir("commonword", "", 1, 20).rows.front(), "id"));
  // A page beyond the full-text results is answered by LIKE, which finds no more either.
  SearchPage beyond = SearchDocumentsInDir("commonword", "", 5, 20);
  EXPECT_TRUE(beyond.rows.empty());
}

TEST_P(SearchTest, FullTextSyntaxReachesTheEngine) {
  if (mysql()) GTEST_SKIP() << "MySQL reads the query in natural-language mode";
  Index("q/install.md", "# Installation\nThe installer sets up zebrafish tanks.");
  Index("q/upgrade.md", "# Upgrade\nKeep the tanks full of water.");
  Index("q/zh.md", "# 部署指南\n我们使用数据库存储文档。");
  Index("q/other.md", "# Other\nfull water fish");
  Reindex();
  const struct {
    const char* query;
    std::vector<std::string> paths;
  } kCases[] = {
      {"instal*", {"q/install.md"}},                              // prefix
      {"zebrafish OR upgrade", {"q/install.md", "q/upgrade.md"}},  // OR
      {"tanks NOT zebrafish", {"q/upgrade.md"}},                  // NOT
      {"\"full of water\"", {"q/upgrade.md"}},                    // phrase
      {"\"water full\"", {}},                                     // order counts in a phrase
      {"数据库", {"q/zh.md"}},                                     // CJK run as a phrase
      {"库数据", {}},
      {"部署 OR zebrafish", {"q/install.md", "q/zh.md"}},
  };
  for (const auto& c : kCases) {
    SearchPage p = SearchDocumentsInDir(c.query, "", 1, 20);
    EXPECT_EQ(Paths(p), c.paths) << c.query;
    if (!c.paths.empty()) {
      EXPECT_EQ(p.source, SearchSource::kFullText) << c.query;
    }
    EXPECT_EQ(p.total, static_cast<int64_t>(c.paths.size())) << c.query;
  }
  // A query FTS5 refuses is answered by LIKE over the text as typed.
  SearchPage refused = SearchDocumentsInDir("tanks\"", "", 1, 20);
  // FTS5 refuses the lone trailing quote, and LIKE on the literal text finds nothing, so the
  // source is kNone.
  EXPECT_EQ(refused.source, SearchSource::kNone);
  SearchPage like = SearchDocumentsInDir("(tanks", "", 1, 20);
  // FTS5 also refuses "(tanks". LIKE then looks for the literal parenthesis, which no document
  // holds yet.
  EXPECT_TRUE(like.rows.empty());
  Index("q/paren.md", "# Paren\nsee (tanks and more");
  Reindex();
  SearchPage paren = SearchDocumentsInDir("(tanks", "", 1, 20);
  EXPECT_EQ(Paths(paren), std::vector<std::string>{"q/paren.md"});
  // Once a document with the literal text is indexed, LIKE answers the refused query.
  EXPECT_EQ(paren.source, SearchSource::kLike);
}

TEST_P(SearchTest, APagePastTheLastResultKeepsTheTotal) {
  for (int i = 0; i < 45; ++i) Index("p/" + std::to_string(i) + ".md", "# Doc\npastword " + std::to_string(i));
  Reindex();
  for (int64_t page : {3, 4, 9}) {
    SearchPage p = SearchDocumentsInDir("pastword", "", page, 20);
    // With 45 rows at 20 per page, page 3 holds rows 41 to 45 and pages 4 and 9 are empty. Every
    // page still reports a total of 45, not 0.
    EXPECT_EQ(p.rows.size(), page == 3 ? 5u : 0u) << page;
    EXPECT_EQ(p.total, 45) << page;
  }
  // "astwor" lies inside a word, so only LIKE finds it. Page 4 is past all 45 matches, yet the
  // total is still counted.
  SearchPage like = SearchDocumentsInDir("astwor", "", 4, 20);  // LIKE only
  EXPECT_TRUE(like.rows.empty());
  EXPECT_EQ(like.total, 45);
}

TEST_P(SearchTest, AKeptTotalFollowsEveryChangeOfTheIndex) {
  // Pages of one row, so that each total is counted (and kept) rather than
  // read off a page that is not full.
  const std::string word = "zephyrword";
  const auto total = [&](const char* dir) { return SearchDocumentsInDir(word, dir, 1, 1).total; };
  const uint64_t start = IndexGeneration();
  for (const char* f : {"guide/a.md", "guide/b.md", "notes/c.md"}) Index(f, "# T\n" + word);
  Reindex();
  ASSERT_EQ(total(""), 3);
  ASSERT_EQ(total("guide"), 2);
  // Reindexing moves the generation forward.
  EXPECT_GT(IndexGeneration(), start);

  const struct {
    const char* step;
    std::function<void()> change;
    int64_t all, guide;
  } kSteps[] = {
      {"unchanged", [] {}, 3, 2},
      {"added", [&] { Index("guide/d.md", "# D\n" + word); }, 4, 3},
      {"removed", [&] { Remove("notes/c.md"); }, 3, 3},
      {"word taken out", [&] { Index("guide/a.md", "# A\nnothing"); }, 2, 2},
      {"section removed", [&] { Remove("guide"); }, 0, 0},
  };
  for (const auto& s : kSteps) {
    s.change();
    Reindex();
    EXPECT_EQ(total(""), s.all) << s.step;
    EXPECT_EQ(total("guide"), s.guide) << s.step;
    // This third call comes after the guide query, so it can read the kept total, which must still
    // equal the fresh count.
    EXPECT_EQ(total(""), s.all) << s.step << " (kept)";
  }
}

TEST_P(SearchTest, ListIndexedDocumentsOrdersBySectionAndSkipsHidden) {
  Index("b/z.md", "# Z");
  Index("a/y.md", "# Y");
  Index("hidden/h.md", "# H");
  Reindex();
  // Giving b a sort_order of 1 puts b/z.md ahead of a/y.md in the listing.
  ASSERT_TRUE(DB().Exec("UPDATE " + T("directories") + " SET sort_order = 1 WHERE slug = 'b'").ok());
  // visible = 0 drops hidden/h.md from the list, which leaves two rows.
  ASSERT_TRUE(DB().Exec("UPDATE " + T("directories") + " SET visible = 0 WHERE slug = 'hidden'").ok());
  Result<std::vector<DBRow>> rows = ListIndexedDocuments();
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(ToString((*rows)[0], "url_path"), "b/z.md");
  EXPECT_EQ(ToString((*rows)[0], "directory_slug"), "b");
  EXPECT_EQ(ToString((*rows)[0], "directory_alias"), "b");
  EXPECT_EQ(ToString((*rows)[1], "url_path"), "a/y.md");
}

TQ_INSTANTIATE_DB_TESTS(SearchTest);

}  // namespace
}  // namespace tq::engine
