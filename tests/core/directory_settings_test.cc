/*
 * Tests the per-directory navigation settings, which are kept as one JSON file per slug under
 * cache/directories. The early cases check slug validation and icon color normalization. The rest
 * cover the file cycle: Save writes an indented record, Load reads it back, LoadAll gathers every
 * readable file into a map keyed by slug, and Delete removes it. File names percent-encode
 * characters such as ':' and '%', while files named by the raw slug are still found and replaced
 * on save. Later cases cover bulk save, the import from docbase/doc_config.json through
 * EnsureDirectoryConfigs, and override calls that publish changes to the config GetConfig returns.
 */
#include "core/directory_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "work_dir_fixture.h"

namespace tq {
namespace {

// Adds nothing to WorkDirTest; its Write and Read helpers are used below with relative paths such
// as cache/directories.
class DirectorySettingsTest : public WorkDirTest {
 protected:
};

// Sets only Alias and leaves every other field at its default, so round trips below are told apart
// by alias alone.
NavDirectory Dir(const std::string& alias) {
  NavDirectory d;
  d.Alias = alias;
  return d;
}

TEST(IsSafeDirectorySlug, RefusesControlsSlashesAndDots) {
  // Spaces, non-ASCII text and punctuation such as ':' or '?' are allowed. A slug fails when it is
  // empty, is " . " or "..", contains "..", a slash, a backslash, a tab, a NUL or the other
  // rejected bytes, or exceeds 128 characters.
  const struct { std::string slug; bool ok; } kCases[] = {
      {"guide", true},
      {"开发 指南", true},
      {" guide ", true},
      {"a\x7f", false},
      {"a\xC2\x85" "b", false},
      {"a:b", true},
      {"a?b", true},
      {"a|b", true},
      {"a*b", true},
      {"a\"b", true},
      {"a<b>", true},
      {"100% #1", true},
      {std::string(128, 'a'), true},
      {"", false},
      {" . ", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {std::string(129, 'a'), false},
      {"\xff\xfe", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isSafeDirectorySlug(c.slug), c.ok) << ::testing::PrintToString(c.slug);
  }
  // 128 code points of three bytes each are fine, 129 are not.
  std::string cjk;
  // This is 384 bytes and still passes, while 129 ASCII bytes fail, so the limit counts characters
  // rather than bytes.
  for (int i = 0; i < 128; ++i) cjk += "文";
  EXPECT_TRUE(isSafeDirectorySlug(cjk));
  EXPECT_FALSE(isSafeDirectorySlug(cjk + "文"));
}

TEST(NormalizeDirectoryIconColor, GivesLowerCaseSixDigitsOrEmpty) {
  // Surrounding spaces are trimmed and one leading '#' is optional. A three-digit color expands
  // digit by digit (" FA0 " gives "#ffaa00"), and six digits are lowercased. Any other length, a
  // non-hex digit or a doubled '#' gives "".
  const struct { const char* in; const char* want; } kCases[] = {
      {" FA0 ", "#ffaa00"}, {"#12AB9f", "#12ab9f"}, {"12ab9f", "#12ab9f"}, {"#aBc", "#aabbcc"},
      {"#12345", ""},       {"red", ""},            {"", ""},             {"#ggg", ""},
      {"##abc", ""},        {"\xff\xfe\xfd", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeDirectoryIconColor(c.in), c.want) << c.in;
}

TEST_F(DirectorySettingsTest, SaveWritesIndentedRecordWithNewline) {
  // The empty third field is absent from the written JSON, while the unset Visible is written as
  // null. Keys are indented four spaces and the file ends with a newline.
  ASSERT_TRUE(SaveDirectoryConfigFile("guide", NavDirectory{"Guide", "bx-book", "", 3, std::nullopt}).ok());
  EXPECT_EQ(Read("cache/directories/guide.json"),
            "{\n    \"alias\": \"Guide\",\n    \"icon\": \"bx-book\",\n    \"order\": 3,\n"
            "    \"visible\": null\n}\n");
  struct stat st {};
  ASSERT_EQ(stat("cache/directories/guide.json", &st), 0);
  // Only the permission bits are compared: owner read-write, group and others read-only.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::optional<NavDirectory> d = LoadDirectoryConfigFile("guide");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (NavDirectory{"Guide", "bx-book", "", 3, std::nullopt}));
}

TEST_F(DirectorySettingsTest, UnsafeSlugsAreRefusedAndNothingIsWritten) {
  // Each of these fails slug validation, so save and delete return the same message and load
  // returns nothing. The checks after the loop confirm that no file was written outside the
  // folder.
  for (const char* slug : {"..", "../x", "a/b", "", "."}) {
    Status s = SaveDirectoryConfigFile(slug, NavDirectory{});
    EXPECT_EQ(s.message(), "invalid directory slug") << slug;
    EXPECT_EQ(DeleteDirectoryConfigFile(slug).message(), "invalid directory slug") << slug;
    EXPECT_FALSE(LoadDirectoryConfigFile(slug).has_value()) << slug;
  }
  EXPECT_FALSE(std::filesystem::exists("cache/x.json"));
  EXPECT_FALSE(std::filesystem::exists("x.json"));
}

TEST_F(DirectorySettingsTest, FileNamesAreEncodedInsideTheFolder) {
  const struct {
    const char* slug;
    const char* file;
  } kCases[] = {
      {"guide", "guide.json"},
      {"开发 指南", "开发 指南.json"},
      {"a:b", "a%3Ab.json"},
      {"what? *|<x>\"", "what%3F %2A%7C%3Cx%3E%22.json"},
      {"100%", "100%25.json"},
      {"a%3Ab", "a%253Ab.json"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DirectoryConfigPath(c.slug), std::string("./cache/directories/") + c.file) << c.slug;
    ASSERT_TRUE(SaveDirectoryConfigFile(c.slug, Dir(std::string("alias ") + c.slug)).ok()) << c.slug;
    EXPECT_TRUE(std::filesystem::exists(std::string("cache/directories/") + c.file)) << c.slug;
    std::optional<NavDirectory> d = LoadDirectoryConfigFile(c.slug);
    ASSERT_TRUE(d.has_value()) << c.slug;
    EXPECT_EQ(d->Alias, std::string("alias ") + c.slug);
  }
  // LoadAll turns file names back into slugs, so each of the six slugs appears exactly once as its
  // own key.
  DirectoryMap all = LoadAllDirectoryConfigFiles();
  EXPECT_EQ(all.size(), std::size(kCases));
  for (const auto& c : kCases) EXPECT_EQ(all.count(c.slug), 1u) << c.slug;
  for (const auto& c : kCases) ASSERT_TRUE(DeleteDirectoryConfigFile(c.slug).ok()) << c.slug;
  EXPECT_TRUE(LoadAllDirectoryConfigFiles().empty());
}

TEST_F(DirectorySettingsTest, FilesOfOlderNamesStayReadable) {
  // An older release wrote "100%" as "100%.json" and "50%off" as "50%off.json".
  Write("cache/directories/100%.json", "{\"alias\":\"Full\"}");
  Write("cache/directories/50%off.json", "{\"alias\":\"Half\"}");
  // "100%25.json" does not exist here, so the lookup falls back to the raw-named file.
  ASSERT_EQ(LoadDirectoryConfigFile("100%")->Alias, "Full");
  // "50%off" holds no valid escape, because 'o' is not a hex digit, yet LoadAll still keys it by
  // its raw name.
  DirectoryMap all = LoadAllDirectoryConfigFiles();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("100%").Alias, "Full");
  EXPECT_EQ(all.at("50%off").Alias, "Half");
  // Saving writes today's name and retires the older file.
  ASSERT_TRUE(SaveDirectoryConfigFile("100%", Dir("New")).ok());
  EXPECT_FALSE(std::filesystem::exists("cache/directories/100%.json"));
  EXPECT_EQ(LoadAllDirectoryConfigFiles().at("100%").Alias, "New");
  // Delete also removes a raw-named file.
  ASSERT_TRUE(DeleteDirectoryConfigFile("50%off").ok());
  EXPECT_FALSE(std::filesystem::exists("cache/directories/50%off.json"));
}

TEST_F(DirectorySettingsTest, LoadAllSkipsBadEntries) {
  // Only this file yields an entry, even with three bytes ahead of its JSON. The .txt file, the
  // directory named x.json, malformed JSON, a string where a number belongs and a top-level array
  // are each skipped without failing the call.
  Write("cache/directories/guide.json", "\xEF\xBB\xBF{\"alias\":\"Guide\",\"visible\":false}");
  Write("cache/directories/notes.txt", "{}");
  std::filesystem::create_directories("cache/directories/x.json");
  Write("cache/directories/broken.json", "{oops");
  Write("cache/directories/typed.json", "{\"order\":\"first\"}");
  Write("cache/directories/list.json", "[]");
  DirectoryMap all = LoadAllDirectoryConfigFiles();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("guide").Alias, "Guide");
  EXPECT_EQ(all.at("guide").Visible, std::optional<bool>(false));
}

TEST_F(DirectorySettingsTest, LoadAllWithoutFolderIsEmpty) { EXPECT_TRUE(LoadAllDirectoryConfigFiles().empty()); }

TEST_F(DirectorySettingsTest, DeleteOfMissingFileSucceeds) {
  EXPECT_TRUE(DeleteDirectoryConfigFile("nothing").ok());
}

TEST_F(DirectorySettingsTest, SaveAllSkipsUnsafeKeysAndTrims) {
  // " a " is stored under the trimmed key "a", and "../evil" is skipped without failing the whole
  // call, so two entries result.
  DirectoryMap m{{" a ", Dir("A")}, {"../evil", Dir("E")}, {"b", Dir("B")}};
  ASSERT_TRUE(SaveAllDirectoryConfigFiles(&m).ok());
  // A null map is accepted and returns OK.
  ASSERT_TRUE(SaveAllDirectoryConfigFiles(nullptr).ok());
  DirectoryMap all = LoadAllDirectoryConfigFiles();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.count("a"), 1u);
  EXPECT_FALSE(std::filesystem::exists("cache/evil.json"));
}

TEST_F(DirectorySettingsTest, EnsureImportsFromLegacyFileOnce) {
  // With the folder empty, EnsureDirectoryConfigs takes directories from this file, writes each
  // one to the folder and fills cfg.Nav.Directories.
  Write("docbase/doc_config.json", R"({"directories":{"guide":{"alias":"G"}}})");
  Config cfg = DefaultConfig();
  DirectoryMap inline_dirs;
  ASSERT_TRUE(EnsureDirectoryConfigs(&cfg, &inline_dirs).ok());
  EXPECT_EQ(cfg.Nav.Directories.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists("cache/directories/guide.json"));

  // With a file in the folder, inline entries are dropped.
  DirectoryMap more{{"api", Dir("API")}};
  Config cfg2 = DefaultConfig();
  // Now that guide.json exists, the inline "api" entry is cleared from the map rather than
  // imported, and only the folder's contents reach the config.
  ASSERT_TRUE(EnsureDirectoryConfigs(&cfg2, &more).ok());
  EXPECT_TRUE(more.empty());
  EXPECT_EQ(cfg2.Nav.Directories.size(), 1u);
  EXPECT_EQ(cfg2.Nav.Directories.count("guide"), 1u);
}

TEST_F(DirectorySettingsTest, OverrideSaveAndDeletePublish) {
  // LoadConfig publishes the config that GetConfig returns; the override calls below change both
  // the folder and that published config.
  Write("config.json", "{}");
  ASSERT_TRUE(LoadConfig("config.json").ok());
  ASSERT_TRUE(SaveDirectoryOverride("guide", Dir("Guide")).ok());
  EXPECT_EQ(GetConfig()->Nav.Directories.at("guide").Alias, "Guide");
  // A refused slug leaves the published map at its single entry.
  EXPECT_FALSE(SaveDirectoryOverride("a/b", NavDirectory{}).ok());
  EXPECT_EQ(GetConfig()->Nav.Directories.size(), 1u);

  // A reload sees the same overrides (load -> save -> load).
  Result<std::shared_ptr<const Config>> again = LoadConfig("config.json");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Nav.Directories, GetConfig()->Nav.Directories);

  // Delete removes the entry from the published config and its file from the folder.
  ASSERT_TRUE(DeleteDirectoryOverride("guide").ok());
  EXPECT_TRUE(GetConfig()->Nav.Directories.empty());
  EXPECT_FALSE(std::filesystem::exists("cache/directories/guide.json"));
}

}  // namespace
}  // namespace tq
