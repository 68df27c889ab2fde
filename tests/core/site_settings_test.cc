/*
 * Exercises how the site settings file beside config.json is created, migrated, loaded, saved and
 * published. LoadConfig reads config.json, builds the settings file at kSiteSettingsPath from
 * config.json or a legacy docbase/doc_config.json when it is absent, moves inline nav directories
 * into files under cache/directories, applies defaults and publishes the record. SaveSiteSettings
 * normalises an edited clone, writes the file and only then republishes; GetConfig hands out the
 * shared, immutable record. Every test runs in the fixture's temporary folder, so relative paths
 * resolve there.
 */
#include "core/site_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/directory_settings.h"
#include "core/site_identity.h"

#include "work_dir_fixture.h"

namespace tq {
namespace {

class SiteSettingsTest : public WorkDirTest {
 protected:
  // After flagging a parse failure, this returns an empty Json so later lookups compare against
  // null instead of throwing.
  static Json ReadJSON(const std::string& name) {
    Result<Json> j = ParseJSON(Read(name));
    EXPECT_TRUE(j.ok()) << name;
    return j.ok() ? *j : Json();
  }
  // Returns nullptr on failure, so each caller asserts on it before dereferencing.
  static std::shared_ptr<const Config> Load(const std::string& config_json) {
    Write("config.json", config_json);
    Result<std::shared_ptr<const Config>> r = LoadConfig("config.json");
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : nullptr;
  }
};

// A missing file is built from config.json's app and share keys. The share platforms are filled
// out to the whole catalogue with "x" kept off, the inline directory map is empty and the reindex
// time defaults to "03:00".
TEST_F(SiteSettingsTest, MissingFileIsCreatedFromConfigJSONSiteKeys) {
  auto cfg = Load(R"({"app":{"name":"My Docs"},"share":{"platforms":{"x":false}}})");
  ASSERT_NE(cfg, nullptr);
  Json site = ReadJSON(kSiteSettingsPath);
  EXPECT_EQ(site["app"]["name"], "My Docs");
  ASSERT_EQ(site["share"]["platforms"].size(), 20u);
  for (auto it = site["share"]["platforms"].begin(); it != site["share"]["platforms"].end(); ++it) {
    EXPECT_EQ(it.value().get<bool>(), it.key() != "x") << it.key();
  }
  EXPECT_EQ(site["nav"]["directories"], Json::object());
  EXPECT_EQ(site["reindex_schedule"]["time"], "03:00");
  // No trailing newline, four-space indent.
  std::string text = Read(kSiteSettingsPath);
  // The file is written with a four-space indent and no trailing newline, which the first twelve
  // characters and the last one show.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 12), "{\n    \"app\":");
}

// The legacy file's default directory and top nav go into nav. Each directory becomes its own
// file, and the inline map stays empty, yet the loaded record holds both directories read back
// from those files, with "api" keeping order 2.
TEST_F(SiteSettingsTest, LegacyDocConfigFillsNavigationAndDirectoryFiles) {
  Write("docbase/doc_config.json", R"({"default_directory":"guide",
      "directories":{"guide":{"alias":"Guide"},"api":{"alias":"API","order":2}},
      "top_nav":{"links":[{"text":"Home","url":"/","visible":true}]}})");
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  Json site = ReadJSON(kSiteSettingsPath);
  EXPECT_EQ(site["nav"]["default_directory"], "guide");
  EXPECT_EQ(site["nav"]["top_nav"]["links"].size(), 1u);
  EXPECT_EQ(site["nav"]["directories"], Json::object());
  EXPECT_TRUE(std::filesystem::exists("cache/directories/guide.json"));
  EXPECT_TRUE(std::filesystem::exists("cache/directories/api.json"));
  ASSERT_EQ(cfg->Nav.Directories.size(), 2u);
  EXPECT_EQ(cfg->Nav.Directories.at("api").Order, 2);
}

// Fields absent from "{}" are read as zero values and then filled with defaults. The description
// stays empty and debug stays off, so not every field gets a non-zero default.
TEST_F(SiteSettingsTest, EmptyObjectFileReadsZeroValuesThenDefaults) {
  Write(kSiteSettingsPath, "{}");
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  const Config def = DefaultConfig();
  EXPECT_EQ(cfg->App.Name, StockSiteName());
  EXPECT_EQ(cfg->App.LogoType, "text");
  EXPECT_EQ(cfg->App.LogoIcon, "");
  EXPECT_EQ(cfg->App.LogoIconColor, "#2563eb");
  EXPECT_EQ(cfg->App.LogoIconSize, 28);
  EXPECT_EQ(cfg->App.LogoFontSize, 16);
  EXPECT_EQ(cfg->App.Description, "");
  EXPECT_FALSE(cfg->App.Debug);
  EXPECT_EQ(cfg->Document.AllowedExtensions, def.Document.AllowedExtensions);
  EXPECT_EQ(cfg->Document.AllowedMediaExt, def.Document.AllowedMediaExt);
  EXPECT_EQ(cfg->Document.MaxDepth, 4);
  EXPECT_EQ(cfg->Template.Path, def.Template.Path);
  EXPECT_EQ(cfg->Share.Platforms.size(), 20u);
  EXPECT_FALSE(cfg->ReindexSchedule.Enabled);
  EXPECT_EQ(cfg->ReindexSchedule.Time, "03:00");
  EXPECT_EQ(Read(kSiteSettingsPath), "{}");  // same root: not rewritten
}

// The document root from config.json overrides the one in the settings file, and the file is
// rewritten to match.
TEST_F(SiteSettingsTest, RootOfConfigJSONWinsAndFileIsRewritten) {
  Write(kSiteSettingsPath, R"({"document":{"root":"other"}})");
  auto cfg = Load(R"({"document":{"root":"docs"}})");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Document.Root, "docs");
  EXPECT_EQ(ReadJSON(kSiteSettingsPath)["document"]["root"], "docs");
}

// Text that is not JSON, an array, and a field of the wrong type each fail the load with the same
// message prefix, and the file's bytes stay unchanged.
TEST_F(SiteSettingsTest, DamagedFileFailsLoadAndIsLeftAsItIs) {
  const char* kCases[] = {"{not json", "[1,2]", R"({"app":{"name":5}})"};
  for (const char* text : kCases) {
    Write(kSiteSettingsPath, text);
    Write("config.json", "{}");
    Result<std::shared_ptr<const Config>> r = LoadConfig("config.json");
    ASSERT_FALSE(r.ok()) << text;
    // rfind from position 0 equal to 0 is a prefix test.
    EXPECT_EQ(r.status().message().rfind("site settings: parse site settings: ", 0), 0u)
        << text << " -> " << r.status().message();
    EXPECT_EQ(Read(kSiteSettingsPath), text);
  }
}

// The first load moves "a" and "b" into files and empties the inline map.
TEST_F(SiteSettingsTest, InlineDirectoriesMoveIntoFilesUnlessFilesExist) {
  Write(kSiteSettingsPath, R"({"nav":{"directories":{"a":{"alias":"A"},"b":{"alias":"B"}}}})");
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->Nav.Directories.size(), 2u);
  EXPECT_EQ(ReadJSON(kSiteSettingsPath)["nav"]["directories"], Json::object());
  EXPECT_TRUE(std::filesystem::exists("cache/directories/a.json"));

  // Files already present win over the inline map.
  std::filesystem::remove("cache/directories/b.json");
  Write(kSiteSettingsPath, R"({"nav":{"directories":{"c":{"alias":"C"}}}})");
  cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  // Only "a" remains because the inline "c" is discarded rather than merged when directory files
  // already exist, and no file is written for it.
  ASSERT_EQ(cfg->Nav.Directories.size(), 1u);
  EXPECT_EQ(cfg->Nav.Directories.count("a"), 1u);
  EXPECT_FALSE(std::filesystem::exists("cache/directories/c.json"));
  EXPECT_EQ(ReadJSON(kSiteSettingsPath)["nav"]["directories"], Json::object());
}

TEST_F(SiteSettingsTest, LoadSaveLoadRoundTrips) {
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  // The override is saved on its own before the site edit, and the later save still keeps "guide"
  // in the record while the inline map stays empty.
  ASSERT_TRUE(SaveDirectoryOverride("guide", NavDirectory{"Guide", "bx-book", "", 1, true}).ok());
  Config edit = CloneConfig(*GetConfig());
  edit.App.Name = "Handbook";
  edit.App.CustomFooterHTML = "<p>x</p>";
  edit.App.FooterShowDevVersion = false;
  // Media extensions are trimmed, lower-cased, given a dot and deduplicated keeping the first
  // occurrence, then the default audio extensions are appended.
  edit.Document.AllowedMediaExt = {"PNG", " jpg", ".png"};
  edit.Nav.TopNav.Links = {TopNavLink{"Home", "/", "", 1, true, "", {}}};
  edit.Share.Platforms["qq"] = false;
  edit.ReindexSchedule = {true, " 7 : 5 "};
  ASSERT_TRUE(SaveSiteSettings(&edit).ok());
  std::shared_ptr<const Config> saved = GetConfig();
  EXPECT_EQ(saved->Document.AllowedMediaExt,
            (std::vector<std::string>{".png", ".jpg", ".mp3", ".wav", ".m4a", ".aac", ".flac",
                                      ".oga", ".opus"}));
  EXPECT_EQ(saved->ReindexSchedule.Time, "07:05");
  EXPECT_EQ(saved->Nav.Directories.count("guide"), 1u);
  EXPECT_EQ(ReadJSON(kSiteSettingsPath)["nav"]["directories"], Json::object());

  // A fresh load of the written file must equal the saved record section by section.
  Result<std::shared_ptr<const Config>> again = LoadConfig("config.json");
  ASSERT_TRUE(again.ok()) << again.status().message();
  const Config& a = **again;
  EXPECT_EQ(a.App, saved->App);
  EXPECT_EQ(a.Document, saved->Document);
  EXPECT_EQ(a.Nav, saved->Nav);
  EXPECT_EQ(a.Share, saved->Share);
  EXPECT_EQ(a.ReindexSchedule, saved->ReindexSchedule);
  EXPECT_EQ(a.Language, saved->Language);
}

// Both a null edit and a write blocked by a file standing where the cache folder should be fail,
// and GetConfig still returns the very same pointer, so publishing happens only after a successful
// write.
TEST_F(SiteSettingsTest, SaveFailureKeepsThePublishedRecord) {
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  EXPECT_FALSE(SaveSiteSettings(nullptr).ok());
  std::filesystem::remove_all("cache");
  Write("cache", "a file where the folder should be");
  Config edit = CloneConfig(*cfg);
  edit.App.Name = "Never";
  EXPECT_FALSE(SaveSiteSettings(&edit).ok());
  EXPECT_EQ(GetConfig(), cfg);
}

TEST_F(SiteSettingsTest, ConcurrentReadersSeeOnlyWholeRecords) {
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  // Each save writes a record whose name and description agree; a reader must
  // never see them disagree.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const Config> c = GetConfig();
        // The record loaded before the first save does not satisfy the name and description
        // relation, so it is skipped.
        if (c == cfg) continue;  // the record loaded before the first save
        if ("d-" + c->App.Name != c->App.Description || c->App.Keywords != c->App.Name) ++torn;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Config edit = CloneConfig(*GetConfig());
    edit.App.Name = "site" + std::to_string(i);
    edit.App.Description = "d-" + edit.App.Name;
    edit.App.Keywords = edit.App.Name;
    ASSERT_TRUE(SaveSiteSettings(&edit).ok());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last save wins both in memory and on disk.
  EXPECT_EQ(GetConfig()->App.Name, "site199");
  EXPECT_EQ(ReadJSON(kSiteSettingsPath)["app"]["name"], "site199");
}

// Hours and minutes are trimmed and may carry a sign. A missing or extra field, text that is not a
// number, an overflowing value, an hour of 24 or more and a minute of 60 or more are all refused.
// NormalizeReindexSchedule then writes "03:00" for any invalid time and leaves Enabled untouched.
TEST(ParseReindexScheduleTime, AcceptsHourAndMinuteOnly) {
  const struct { const char* in; bool valid; int h, m; const char* norm; } kCases[] = {
      {" 7 : 5 ", true, 7, 5, "07:05"}, {"23:59", true, 23, 59, "23:59"},
      {"+1:-0", true, 1, 0, "01:00"},   {"24:00", false, 0, 0, "03:00"},
      {"7", false, 0, 0, "03:00"},      {"07:05:00", false, 0, 0, "03:00"},
      {"aa:bb", false, 0, 0, "03:00"},  {"", false, 0, 0, "03:00"},
      {"12:60", false, 0, 0, "03:00"},  {"99999999999:1", false, 0, 0, "03:00"},
      {"\xff:\xfe", false, 0, 0, "03:00"},
  };
  for (const auto& c : kCases) {
    ReindexTime t = ParseReindexScheduleTime(c.in);
    EXPECT_EQ(t.valid, c.valid) << c.in;
    if (c.valid) {
      EXPECT_EQ(t.hour, c.h) << c.in;
      EXPECT_EQ(t.minute, c.m) << c.in;
    }
    ReindexScheduleConfig s{true, c.in};
    NormalizeReindexSchedule(&s);
    EXPECT_EQ(s.Time, c.norm) << c.in;
    EXPECT_TRUE(s.Enabled) << c.in;
  }
}

// Entries are trimmed, lower-cased and given a dot; blanks and repeats are dropped. Extras are
// added only when missing: in the second case " " is dropped, ".Mp3" becomes ".mp3", the extra
// ".mp3" is skipped and "wav" is added as ".wav".
TEST(MergeMissingMediaExt, NormalisesAndKeepsFirstOccurrence) {
  const struct { std::vector<std::string> in, extra, want; } kCases[] = {
      {{"PNG", "jpg", ".png"}, {".mp3"}, {".png", ".jpg", ".mp3"}},
      {{" ", ".Mp3"}, {".mp3", "wav"}, {".mp3", ".wav"}},
      {{}, {}, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(mergeMissingMediaExt(c.in, c.extra), c.want) << ::testing::PrintToString(c.in);
  }
}

// A stock name in any case becomes its canonical form and also fills the empty logo. The icon size
// is clamped to 48, the "/etc" root is replaced with "docbase", and a negative max file size
// becomes 10485760 (10 × 1024 × 1024).
TEST(ApplySiteSettingsDefaults, FillsAndNormalises) {
  SiteSettings s;
  s.App.Name = " tolvanic ";
  s.App.LogoIconSize = 60;
  s.Document.Root = "/etc";
  s.Document.MaxFileSize = -1;
  s.Share.Platforms = {{"x", false}, {"myspace", true}};
  applySiteSettingsDefaults(&s);
  EXPECT_EQ(s.App.Name, "Tolvanic");
  EXPECT_EQ(s.App.Logo, "Tolvanic");
  EXPECT_EQ(s.App.LogoIconSize, 48);
  EXPECT_EQ(s.Document.Root, "docbase");
  EXPECT_EQ(s.Document.MaxFileSize, 10485760);
  EXPECT_EQ(s.Share.Platforms.size(), 20u);
  EXPECT_FALSE(s.Share.Platforms.at("x"));
  EXPECT_EQ(s.ReindexSchedule.Time, "03:00");
  // A second pass must change nothing.
  SiteSettings again = s;
  applySiteSettingsDefaults(&again);
  EXPECT_EQ(again, s);  // idempotent
}

// GetTopNavLinks drops hidden links and children and sorts by order, keeping input order on ties
// ("A" before "B"). An empty target becomes "_self".
TEST_F(SiteSettingsTest, TopNavLinksAreVisibleOrderedAndTargeted) {
  auto cfg = Load("{}");
  ASSERT_NE(cfg, nullptr);
  Config edit = CloneConfig(*cfg);
  edit.Nav.TopNav.Links = {
      TopNavLink{"Two", "/2", "", 2, true, "_blank",
                 {TopNavChild{"c2", "/c2", 2, true, ""}, TopNavChild{"c1", "/c1", 1, true, "_top"},
                  TopNavChild{"hidden", "/h", 0, false, ""}}},
      TopNavLink{"A", "/a", "", 1, true, "", {}},
      TopNavLink{"Hidden", "/h", "", 0, false, "", {}},
      TopNavLink{"B", "/b", "", 1, true, "", {TopNavChild{"h", "/h", 0, false, ""}}},
  };
  ASSERT_TRUE(SaveSiteSettings(&edit).ok());
  std::vector<TopNavLink> links = GetTopNavLinks();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].Text, "A");
  EXPECT_EQ(links[0].Target, "_self");
  EXPECT_EQ(links[1].Text, "B");
  EXPECT_TRUE(links[1].Children.empty());
  EXPECT_EQ(links[2].Text, "Two");
  EXPECT_EQ(links[2].Target, "_blank");
  ASSERT_EQ(links[2].Children.size(), 2u);
  EXPECT_EQ(links[2].Children[0].Text, "c1");
  EXPECT_EQ(links[2].Children[1].Target, "_self");
  // Filtering and sorting work on a copy, so the published record keeps all four links.
  EXPECT_EQ(GetConfig()->Nav.TopNav.Links.size(), 4u);  // published record unchanged
}

}  // namespace
}  // namespace tq
