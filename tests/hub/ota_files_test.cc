// Update package names, the safe join, versions, the listing and SHA-256.
#include "hub/ota_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "../core/work_dir_fixture.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

// The product name and the .zip extension are case-sensitive, and a version needs three numeric
// parts. The name is checked on its last path segment after either separator, with trailing spaces
// trimmed, so a trailing slash leaves nothing to accept.
TEST(OTAFileNames, OnlyThisProductsPackagesAndPartialFiles) {
  const struct {
    const char* name;
    bool allowed;
  } kCases[] = {
      {"tolvanic-3.54.1.zip", true},      {"tolvanic-3.54.1.zip.part", true}, {"tolvanic-10.0.123.zip", true},
      {"tolvanic-3.54.zip", false},       {"Tolvanic-3.54.1.zip", false},     {"tolvanic-3.54.1.ZIP", false},
      {"tolvanic-3.54.1.zip.tmp", false}, {"quenlyx-3.54.1.zip", false},      {"", false},
      {"sub/tolvanic-3.54.1.zip", true},  {"x\\tolvanic-3.54.1.zip ", true},  {"tolvanic-3.54.1.zip/", false},
  };
  // Each case is checked alone, with the name in the failure output.
  for (const auto& c : kCases) EXPECT_EQ(otaAllowedBasename(c.name), c.allowed) << c.name;
  EXPECT_TRUE(otaIsPartialName("tolvanic-1.2.3.zip.part"));
  EXPECT_FALSE(otaIsPartialName("tolvanic-1.2.3.zip"));
}

TEST(OTAFileNames, BaseNamesJoinsAndVersions) {
  // Splits on both slash and backslash and trims trailing spaces, so a name ending in a separator
  // gives an empty base.
  EXPECT_EQ(filepathBaseSafe("a\\b/c.zip "), "c.zip");
  EXPECT_EQ(filepathBaseSafe("dir/"), "");
  EXPECT_EQ(filepathBaseSafe("plain"), "plain");
  const struct {
    const char* name;
    bool ok;
  } kJoins[] = {
      {"../tolvanic-3.54.1.zip", true}, {"sub\\tolvanic-3.54.1.zip", true}, {"tolvanic-3.54.1.zip", true},
      {"..", false},                     {"tolvanic-3..1.zip", false},       {"/etc/passwd", false},
  };
  // The join keeps only the base name and requires a package name. So "../x" and "sub\x" both land
  // directly in the root, while "..", a malformed version or an absolute system path gives invalid
  // argument.
  for (const auto& c : kJoins) {
    Result<std::string> p = otaSafeJoin("/srv/site/", c.name);
    EXPECT_EQ(p.ok(), c.ok) << c.name;
    if (p.ok()) {
      EXPECT_EQ(*p, "/srv/site/tolvanic-3.54.1.zip") << c.name;
    } else {
      EXPECT_EQ(p.status().message(), "invalid argument") << c.name;
    }
  }
  // The version is read the same way for partial files and for names with a folder. Another
  // product's name gives an empty string.
  EXPECT_EQ(parseOTAVersionFromName("tolvanic-3.54.1.zip.part"), "3.54.1");
  EXPECT_EQ(parseOTAVersionFromName("x/tolvanic-3.54.1.zip"), "3.54.1");
  EXPECT_EQ(parseOTAVersionFromName("quenlyx-3.54.1.zip"), "");
}

TEST(OTASemVer, PartsAndOrder) {
  // A leading v and anything after "-" or "+" are dropped. A part that is not a number becomes 0,
  // an empty string gives one zero, and a part too large for int64 becomes 0.
  EXPECT_EQ(otaSemVerParts("v3.54.1-beta+7"), (std::vector<int64_t>{3, 54, 1}));
  EXPECT_EQ(otaSemVerParts("3.x.1"), (std::vector<int64_t>{3, 0, 1}));
  EXPECT_EQ(otaSemVerParts(""), (std::vector<int64_t>{0}));
  EXPECT_EQ(otaSemVerParts("V2.99999999999999999999"), (std::vector<int64_t>{2, 0}));
  const struct {
    const char* a;
    const char* b;
    int want;
  } kCases[] = {{"3.10.0", "3.9.9", 1}, {"3.54", "3.54.0", 0}, {"1.0.0", "1.0.1", -1}, {"v2", "2.0", 0}};
  // Parts compare as numbers, so 10 beats 9, and missing parts count as zero, so "3.54" equals
  // "3.54.0".
  for (const auto& c : kCases) EXPECT_EQ(otaSemVerCompare(c.a, c.b), c.want) << c.a << " " << c.b;
}

class OTAFolderTest : public WorkDirTest {
 protected:
  // Sets both the access and modification times to mtime.
  void Touch(const std::string& name, const std::string& data, time_t mtime) {
    Write(name, data);
    utimbuf t{mtime, mtime};
    utime(name.c_str(), &t);
  }
};

TEST_F(OTAFolderTest, ListsNewestVersionFirstCompleteBeforePartial) {
  Result<std::vector<otaFileEntry>> empty = scanOTAFiles(dir_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The modification times are chosen against the expected order: the partial 3.10.0 file is
  // newest and the complete 3.10.0 is oldest. So the listing order must come from the version and
  // then complete before partial.
  Touch("tolvanic-3.9.0.zip", "old", 300);
  Touch("tolvanic-3.10.0.zip.part", "pp", 500);
  Touch("tolvanic-3.10.0.zip", "new!", 100);
  Touch("quenlyx-9.9.9.zip", "other", 100);
  Touch("notes.txt", "", 100);
  // A folder named like a package is not listed; the scan above counts only the three package
  // files.
  std::filesystem::create_directory("tolvanic-9.9.9.zip");
  Result<std::vector<otaFileEntry>> files = scanOTAFiles(dir_);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].filename, "tolvanic-3.10.0.zip");
  EXPECT_EQ((*files)[1].filename, "tolvanic-3.10.0.zip.part");
  EXPECT_TRUE((*files)[1].is_partial);
  EXPECT_EQ((*files)[2].filename, "tolvanic-3.9.0.zip");
  // The JSON form of an entry, with edition and verify_state taken from the entry's defaults.
  EXPECT_EQ(EncodeJSON(ToJSON((*files)[0])),
            "{\"filename\":\"tolvanic-3.10.0.zip\",\"version\":\"3.10.0\",\"edition\":\"free\",\"size_bytes\":4,"
            "\"modified_at\":100,\"is_partial\":false,\"verify_state\":\"unknown\"}");
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(scanOTAFiles(dir_ + "/missing").ok());
}

TEST_F(OTAFolderTest, VerifiesSHA256) {
  Write("tolvanic-1.0.0.zip", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // An empty expected digest counts as a match and returns the computed lowercase digest. An
  // uppercase expected digest also matches, and a missing file gives false with an empty digest.
  EXPECT_EQ(verifyOTAFileSHA256("tolvanic-1.0.0.zip", ""), std::make_pair(true, digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(verifyOTAFileSHA256("tolvanic-1.0.0.zip", upper), std::make_pair(true, digest));
  EXPECT_EQ(verifyOTAFileSHA256("tolvanic-1.0.0.zip", std::string(64, '0')), std::make_pair(false, digest));
  EXPECT_EQ(verifyOTAFileSHA256("missing.zip", ""), std::make_pair(false, std::string()));
}

}  // namespace
}  // namespace tq::hub::testing
