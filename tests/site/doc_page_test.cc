/*
 * Table-driven checks of the pure helpers behind document pages: format negotiation, download
 * filenames, date parsing, extension extraction, directory visibility values and search query
 * parsing. Each test feeds an array of cases to one function and tags any failure with its input.
 * No files or database are involved. Only the date test changes process state, by setting TZ.
 */
#include "site/doc_page.h"

#include <gtest/gtest.h>

#include <ctime>

#include "site/pages.h"

namespace tq::site {
namespace {

// The path is the target up to the first '?'; when there is no '?', find returns npos and substr
// keeps the whole target. Accept is added only when given, so an empty argument tests a missing
// header rather than an empty one.
Request Req(const std::string& target, const std::string& accept = "") {
  Request r;
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (!accept.empty()) r.headers.emplace("Accept", accept);
  return r;
}

TEST(WantsMarkdown, FormatQueryAndAcceptOrder) {
  const struct { const char* target; const char* accept; bool raw; } kCases[] = {
      {"/g/a.md?format=raw", "", true},
      {"/g/a.md?format=%20MARKDOWN%20", "", true},
      {"/g/a.md?format=md&format=html", "", true},
      {"/g/a.md?format=html", "", false},
      {"/g/a.md", "text/html, text/markdown", false},
      {"/g/a.md", "text/markdown, text/html", true},
      {"/g/a.md", "TEXT/MARKDOWN", true},
      {"/g/a.md", "*/*", false},
      {"/g/a.md", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(wantsMarkdown(Req(c.target, c.accept)), c.raw) << c.target << " | " << c.accept;
  }
}

TEST(SafeDownloadFilename, StripsQuotesAndBreaks) {
  // Directory parts are dropped, and quotes and CR/LF are removed. A name that ends up blank, or
  // is "..", falls back to "download".
  const struct { const char* in; const char* out; } kCases[] = {
      {"pack.zip", "pack.zip"},        {"a/b/my \"q\".zip", "my q.zip"},
      {"line\r\nbreak.7z", "linebreak.7z"}, {" \" ", "download"},
      {"..", "download"},              {"", "download"},
  };
  for (const auto& c : kCases) EXPECT_EQ(safeDownloadFilename(c.in), c.out) << c.in;
}

TEST(ParseDocDate, LayoutsInOrder) {
  // Setting TZ to UTC and calling tzset keeps the expected values independent of the host's zone
  // setting.
  setenv("TZ", "UTC", 1);
  tzset();
  // Worked offset: 10:00 at +02:00 is 08:00Z, so 1709632800 - 7200 = 1709625600, and the .250
  // fraction is dropped. A date alone maps to midnight, and dates before 1970 give negative
  // values.
  const struct { const char* in; int64_t want; } kCases[] = {
      {"2024-03-05T10:00:00Z", 1709632800},
      {"2024-03-05T10:00:00.250+02:00", 1709625600},
      {"2024-03-05", 1709596800},
      {" 2024/03/05 ", 1709596800},
      {"2024-03-05 10:00:00", 1709632800},
      {"2024-03-05 10:00", 1709632800},
      {"1960-01-01", -315619200},
  };
  for (const auto& c : kCases) {
    std::optional<int64_t> t = parseDocDate(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(*t, c.want) << c.in;
  }
  // Refused: free text, impossible days and months, single-digit fields, an out-of-range hour, a T
  // form without a zone, and an hour without minutes.
  for (const char* bad : {"", "March 5, 2024", "2024-02-30", "2024-13-01", "2024-3-5",
                          "2024-03-05T25:00:00Z", "2024-03-05T10:00:00", "2024-03-05 10"}) {
    EXPECT_FALSE(parseDocDate(bad).has_value()) << bad;
  }
}

TEST(RequestExt, LastSegmentOnly) {
  // Only the last path segment is looked at, and the result is lower-cased. A dot in a folder name
  // gives no extension, and a dotfile's whole name is its extension.
  const struct { const char* in; const char* out; } kCases[] = {
      {"guide/a.MD", ".md"}, {"guide.v2/setup", ""}, {"g/archive.tar.GZ", ".gz"}, {"g/.env", ".env"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RequestExt(c.in), c.out) << c.in;
}

TEST(DirectoryRowVisible, DriverValues) {
  // Per these cases, integers count as visible only when 1, while the doubles 1.0 and 1.9 count
  // and 0.5 does not. Strings are trimmed and case-insensitive: "yes" and "TRUE" count, but "on"
  // and "0" do not. Null is hidden.
  const struct { DBValue v; bool visible; const char* name; } kCases[] = {
      {DBValue(int64_t{1}), true, "1"},      {DBValue(int64_t{2}), false, "2"},
      {DBValue(1.0), true, "1.0"},           {DBValue(1.9), true, "1.9"},
      {DBValue(0.5), false, "0.5"},          {DBValue("yes"), true, "yes"},
      {DBValue(" TRUE "), true, "TRUE"},     {DBValue("on"), false, "on"},
      {DBValue(), false, "null"},            {DBValue("0"), false, "\"0\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(directoryRowVisible(c.v), c.visible) << c.name;
}

TEST(ParseSearchQuery, ClampsPagesWithoutOverflow) {
  // The page defaults to 1, and text, trailing junk, zero and negatives also give 1. A leading '+'
  // is accepted. Values too large for int64, and int64's maximum itself, clamp to 1000000; a
  // hugely negative value gives 1. The query text is trimmed.
  const struct { const char* target; const char* q; int64_t page; } kCases[] = {
      {"/api/search", "", 1},
      {"/api/search?q=%20install%20&page=3", "install", 3},
      {"/api/search?q=a&page=abc", "a", 1},
      {"/api/search?q=a&page=-5", "a", 1},
      {"/api/search?q=a&page=0", "a", 1},
      {"/api/search?q=a&page=%2B2", "a", 2},
      {"/api/search?q=a&page=99999999999999999999999", "a", 1000000},
      {"/api/search?q=a&page=-99999999999999999999999", "a", 1},
      {"/api/search?q=a&page=2x", "a", 1},
      {"/api/search?q=a&page=9223372036854775807", "a", 1000000},
  };
  for (const auto& c : kCases) {
    SearchQuery q = ParseSearchQuery(Req(c.target));
    EXPECT_EQ(q.text, c.q) << c.target;
    EXPECT_EQ(q.page, c.page) << c.target;
  }
}

}  // namespace
}  // namespace tq::site
