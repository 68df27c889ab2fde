/*
 * Tests llms.txt and llms-full.txt. filterLlmsDocs picks rows by section slug, and BuildLlmsTxt
 * and BuildLlmsFullTxt render them without a database. LlmsTest runs a real index job on each
 * engine, writes AI settings, refreshes the on-disk cache and checks what ServeLlmsCached answers.
 * The AI settings file is shared state, so TearDown writes the defaults back and reloads them
 * before the fixture cleans up.
 */
#include "engine/llms.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/ai_settings.h"
#include "core/fsutil.h"
#include "index_fixture.h"

namespace tq::engine {
namespace {

using testing_index::IndexFixture;

// Builds a document row with the columns the llms builders read. The id matters only to the
// indexed-text callback of BuildLlmsFullTxt.
DBRow Doc(const char* slug, const char* alias, const char* title, const char* url_path,
          const std::string& description = "", int64_t id = 0) {
  DBRow r;
  r["id"] = DBValue(id);
  r["directory_slug"] = DBValue(slug);
  r["directory_alias"] = DBValue(alias);
  r["title"] = DBValue(title);
  r["url_path"] = DBValue(url_path);
  r["description"] = DBValue(description);
  return r;
}

// Returns each row's slug in order, so filter results compare as plain lists.
std::vector<std::string> Slugs(const std::vector<DBRow>& rows) {
  std::vector<std::string> out;
  for (const DBRow& r : rows) out.push_back(ToString(r, "directory_slug"));
  return out;
}

TEST(LlmsFilter, ExactSlugsOrEverything) {
  const std::vector<DBRow> rows{Doc("manual", "", "A", "manual/a.md"), Doc("api", "", "B", "api/b.md")};
  using V = std::vector<std::string>;
  // An empty list, or a list holding "*", keeps every row in its order. Entries are trimmed, as "
  // api " shows, but matched with case, so "Manual" matches nothing.
  EXPECT_EQ(Slugs(filterLlmsDocs(rows, {})), (V{"manual", "api"}));
  EXPECT_EQ(Slugs(filterLlmsDocs(rows, {"manual", "*"})), (V{"manual", "api"}));
  EXPECT_EQ(Slugs(filterLlmsDocs(rows, {" api "})), (V{"api"}));
  EXPECT_EQ(Slugs(filterLlmsDocs(rows, {"Manual"})), V{});
}

// Sections are headed by alias, or by slug when the alias is empty, and an empty title becomes the
// URL path. URLs get one leading slash and lose a trailing one. Newlines in the summary and
// descriptions become spaces, and the title is trimmed. A description of exactly 120 characters
// stays whole, while 121 is cut to 120 plus a trailing mark. The count is in characters, not
// bytes, as the 121 multi-byte characters show.
TEST(LlmsTxt, SectionsLinksAndDescriptions) {
  const std::string d120(120, 'd');
  std::string zh;
  for (int i = 0; i < 121; ++i) zh += "文";
  const std::vector<DBRow> rows{
      Doc("manual", "Manual", "Intro", "manual/intro.md", "First\nline"),
      Doc("manual", "Manual", "", "/manual/untitled.md/", d120),
      Doc("api", "", "Ref", "api/ref.md", d120 + "x"),
      Doc("api", "", "Zh", "api/zh.md", zh),
  };
  std::string zh_cut;
  for (int i = 0; i < 120; ++i) zh_cut += "文";
  const std::string want =
      "# Docs\n> About us\n\n"
      "Filesystem-first documentation. Prefer Markdown URLs for LLM ingestion.\n"
      "\n## Manual\n"
      "- [Intro](/manual/intro.md): First line\n"
      "- [manual/untitled.md](/manual/untitled.md): " + d120 + "\n"
      "\n## api\n"
      "- [Ref](/api/ref.md): " + d120 + "\xE2\x80\xA6\n"
      "- [Zh](/api/zh.md): " + zh_cut + "\xE2\x80\xA6\n";
  EXPECT_EQ(BuildLlmsTxt("  Docs ", "About\nus", "", rows), want);
  // The base URL is trimmed and its trailing slash dropped before links are joined to it. An empty
  // summary leaves out the "> " line.
  std::string with_base = BuildLlmsTxt("Docs", "", " https://docs.example/ ", {rows[0]});
  EXPECT_NE(with_base.find("- [Intro](https://docs.example/manual/intro.md)"), std::string::npos);
  EXPECT_EQ(with_base.find("> "), std::string::npos);
}

// The root does not exist, so the entry body comes from the callback's indexed text for id 7; a
// cap of 0 cut nothing. With a cap of 30 the single entry does not fit. It is left out whole
// rather than truncated, cut_short is set, and only the header remains.
TEST(LlmsFullTxt, CapsWholeEntriesAndFallsBackToTheIndexedText) {
  const std::vector<DBRow> rows{Doc("s", "", "Gone", "s/gone.md", "", 7)};
  LlmsFullText full = BuildLlmsFullTxt("Docs", "", "/nonexistent-root", rows, 0,
                                       [](int64_t id) { return "indexed text of " + std::to_string(id); });
  EXPECT_FALSE(full.cut_short);
  EXPECT_EQ(full.text,
            "# Docs (full)\n\n## s/gone.md\nTitle: Gone\nURL: /s/gone.md\n\nindexed text of 7\n\n---\n\n");

  LlmsFullText capped = BuildLlmsFullTxt("Docs", "d", "/nonexistent-root", rows, 30,
                                         [](int64_t) { return std::string(100, 'x'); });
  EXPECT_TRUE(capped.cut_short);
  EXPECT_EQ(capped.text, "# Docs (full)\n> d\n\n");
}

class LlmsTest : public IndexFixture {
 protected:
  // The default AI settings are written back and reloaded, ignoring errors, so the next test
  // starts from defaults.
  void TearDown() override {
    AIConfig defaults = DefaultAIConfig();
    (void)writeAISettingsFile(&defaults);
    (void)EnsureAISettings();
    IndexFixture::TearDown();
  }
  // Sets llms-full on or off and the included sections ("*" for all), then reloads the settings so
  // the next call sees them.
  void SetAI(bool full, std::vector<std::string> dirs = {"*"}) {
    AIConfig ai = DefaultAIConfig();
    ai.LlmsFullEnabled = full;
    ai.LlmsIncludeDirectories = std::move(dirs);
    ASSERT_TRUE(writeAISettingsFile(&ai).ok());
    ASSERT_TRUE(EnsureAISettings().ok());
  }
  // A missing or unreadable cache file reads as empty, so a comparison fails instead of aborting
  // the test.
  std::string Cached(const char* name) {
    Result<std::string> t = ReadFile(std::string(kLlmsCacheDir) + "/" + name);
    return t.ok() ? *t : "";
  }
};

// With only "manual" included, the refresh writes an llms.txt without api entries. It also writes
// an llms-full.txt whose entry body is the raw file, front matter included. The full file is
// served as stored even when a base URL is given. Turning full output off answers 403, and turning
// llms.txt off answers 404, each with an error text.
TEST_P(LlmsTest, RefreshWritesBothFilesAndAnswersRefuse) {
  Write("manual/intro.md", "---\ndescription: Start here\n---\n# Intro\nHello.");
  Write("api/ref.md", "# Ref");
  ASSERT_EQ(RunJob().Status, "done");
  SetAI(true, {"manual"});
  RefreshLlmsCache();
  const std::string txt = Cached("llms.txt");
  EXPECT_NE(txt.find("- [Intro](/manual/intro.md): Start here\n"), std::string::npos) << txt;
  EXPECT_EQ(txt.find("api/ref.md"), std::string::npos);
  const std::string full = Cached("llms-full.txt");
  EXPECT_NE(full.find("## manual/intro.md\nTitle: Intro\nURL: /manual/intro.md\n\n---\ndescription"),
            std::string::npos);

  EXPECT_EQ(ServeLlmsCached(false, "").body, txt);
  EXPECT_EQ(ServeLlmsCached(true, "https://h").body, full);
  SetAI(false);
  LlmsAnswer refused = ServeLlmsCached(true, "");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error, "llms-full disabled");
  AIConfig off = DefaultAIConfig();
  off.LlmsTxtEnabled = false;
  ASSERT_TRUE(writeAISettingsFile(&off).ok());
  ASSERT_TRUE(EnsureAISettings().ok());
  EXPECT_EQ(ServeLlmsCached(false, "").status, 404);
  EXPECT_EQ(ServeLlmsCached(false, "").error, "llms.txt disabled");
}

// On a cache miss the file is built with the requesting base and stored. Later requests get links
// with their own base, and that holds for a base that only shares a prefix with the stored one or
// differs by a trailing slash. The stored file stays as it was first written.
TEST_P(LlmsTest, ACachedTextServesOnlyItsExactBaseURL) {
  Write("manual/intro.md", "# Intro");
  ASSERT_EQ(RunJob().Status, "done");
  SetAI(false);
  // A miss builds the file with the base URL of the request that asked.
  LlmsAnswer first = ServeLlmsCached(false, "https://docs.example.com.evil.test");
  EXPECT_NE(first.body.find("](https://docs.example.com.evil.test/manual/intro.md)"),
            std::string::npos);
  EXPECT_EQ(Cached("llms.txt"), first.body);

  const struct {
    const char* base;
    const char* link;
  } kCases[] = {
      {"https://docs.example.com", "](https://docs.example.com/manual/intro.md)"},
      {"https://docs.example.co", "](https://docs.example.co/manual/intro.md)"},
      {"https://docs.example.com.evil.test/", "](https://docs.example.com.evil.test/manual/intro.md)"},
      {"", "](/manual/intro.md)"},
  };
  for (const auto& c : kCases) {
    LlmsAnswer a = ServeLlmsCached(false, c.base);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(c.link), std::string::npos) << c.base << "\n" << a.body;
  }
  // Other base URLs never replace the cached file.
  EXPECT_EQ(Cached("llms.txt"), first.body);

  // After a refresh the cache is site-relative and serves requests without a base.
  RefreshLlmsCache();
  EXPECT_NE(Cached("llms.txt").find("](/manual/intro.md)"), std::string::npos);
  EXPECT_NE(ServeLlmsCached(false, "https://docs.example.com").body.find(
                "](https://docs.example.com/manual/intro.md)"),
            std::string::npos);
}

// Two 5 MB files together go past kLlmsFullCap. The first entry is kept whole and the second is
// dropped with no partial text. kLlmsFullNotice ends the file, and the size stays within the cap
// plus the notice.
TEST_P(LlmsTest, FullFileEntriesAfterTheCapAreLeftOutWithANotice) {
  Write("s/a.md", std::string(5 * 1024 * 1024, 'a'));
  Write("s/b.md", std::string(5 * 1024 * 1024, 'b'));
  ASSERT_EQ(RunJob().Status, "done");
  SetAI(true);
  RefreshLlmsCache();
  const std::string full = Cached("llms-full.txt");
  EXPECT_NE(full.find("## s/a.md"), std::string::npos);
  EXPECT_EQ(full.find("## s/b.md"), std::string::npos);
  EXPECT_EQ(full.substr(full.size() - std::string(kLlmsFullNotice).size()), kLlmsFullNotice);
  EXPECT_LE(full.size(), static_cast<size_t>(kLlmsFullCap) + std::string(kLlmsFullNotice).size());
}

// Instantiates the LlmsTest cases for each database parameter.
TQ_INSTANTIATE_DB_TESTS(LlmsTest);

}  // namespace
}  // namespace tq::engine
