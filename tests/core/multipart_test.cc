/*
 * Exercises the multipart/form-data support through three entry points: MultipartBoundary reads
 * the boundary from a Content-Type value, ParseMultipartForm turns a whole request into
 * MultipartPart records, and MultipartParser does the same work on input fed in slices. The
 * one-shot and streamed tests share kBody, so both must agree on names, filenames and content. The
 * failure tests send malformed bodies, and bodies that pass tight MultipartLimits, through
 * ParseMultipartForm and expect a non-ok result.
 */
#include "core/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

// Builds the smallest request the parsing tests need: method, a single Content-Type header and the
// body.
Request Post(const std::string& content_type, const std::string& body) {
  Request r;
  r.method = "POST";
  r.headers.emplace("Content-Type", content_type);
  r.body = body;
  return r;
}

// Parts are separated by "\r\n--XyZ". The second delimiter has trailing blanks before its CRLF.
// The second part's header name and disposition value are in mixed case, and its content holds
// "-XyZ--" and "--Xy", which are not the delimiter and must stay content. The last part has an
// unquoted name and an empty body. The preamble and the epilogue after "--XyZ--" yield no parts,
// which is why exactly three are expected.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"user\"\r\n"
    "\r\n"
    "管理员 \"a\"\r\n"
    "--XyZ  \r\n"
    "content-disposition: Form-Data; name=\"upload\"; filename=\"a \\\"b\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line1\r\n-XyZ--\r\n--Xy\r\nline2\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=empty\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

// The media type and parameter names match regardless of case, quotes around a value are removed,
// and other parameters before boundary are skipped. A boundary that is missing or empty, a type
// other than form-data, a quoted value ending in a blank, a character such as '<', or an unclosed
// quote all give no value.
TEST(MultipartBoundary, FromContentType) {
  const struct {
    const char* type;
    const char* want;  // nullptr: none
  } kCases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data;BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=----abc123", "----abc123"},
      {"multipart/form-data", nullptr},
      {"multipart/mixed; boundary=x", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"ends in blank \"", nullptr},
      {"multipart/form-data; boundary=bad<char>", nullptr},
      {"multipart/form-data; boundary=\"unclosed", nullptr},
  };
  for (const auto& c : kCases) {
    std::optional<std::string> b = MultipartBoundary(c.type);
    if (c.want == nullptr) {
      EXPECT_FALSE(b.has_value()) << c.type;
    } else {
      EXPECT_EQ(b.value_or("<none>"), c.want) << c.type;
    }
  }
}

TEST(ParseMultipartForm, FieldsFilesAndBoundaryLookalikes) {
  Result<std::vector<MultipartPart>> parts = ParseMultipartForm(Post("multipart/form-data; boundary=XyZ", kBody));
  ASSERT_TRUE(parts.ok()) << parts.status().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "user");
  EXPECT_FALSE((*parts)[0].has_filename);
  EXPECT_EQ((*parts)[0].content, "管理员 \"a\"");
  EXPECT_EQ((*parts)[1].name, "upload");
  EXPECT_TRUE((*parts)[1].has_filename);
  // The header holds the escaped form a \"b\" inside the quotes, and parsing turns each
  // backslash-quote pair into a plain quote.
  EXPECT_EQ((*parts)[1].filename, "a \"b\".txt");
  EXPECT_EQ((*parts)[1].content_type, "text/plain");
  // The CRLF before the next delimiter belongs to that delimiter, so the content ends at "line2"
  // while its inner CRLFs stay.
  EXPECT_EQ((*parts)[1].content, "line1\r\n-XyZ--\r\n--Xy\r\nline2");
  EXPECT_EQ((*parts)[2].name, "empty");
  EXPECT_EQ((*parts)[2].content, "");
}

TEST(MultipartParser, SameResultWhateverThePieces) {
  // Each size cuts kBody at different offsets, so delimiters, header lines and the multi-byte
  // UTF-8 text are split across Feed calls. Every size must give the same output.
  for (size_t piece : {1u, 2u, 3u, 7u, 64u}) {
    std::string seen;
    MultipartParser::Callbacks cb;
    cb.on_part_begin = [&seen](const MultipartPart& p) {
      seen += "[" + p.name + "]";
      return Status::OK();
    };
    // A part's data may arrive over several calls, and appending joins the pieces so the check
    // does not depend on how the parser chunks them.
    cb.on_part_data = [&seen](std::string_view b) {
      seen.append(b);
      return Status::OK();
    };
    // The parser takes the bare boundary rather than a Content-Type; {} gives default limits.
    MultipartParser parser("XyZ", {}, std::move(cb));
    for (size_t at = 0; at < kBody.size(); at += piece) {
      ASSERT_TRUE(parser.Feed(std::string_view(kBody).substr(at, piece)).ok()) << piece;
    }
    // The closing delimiter has been fed by now, so Finish must succeed.
    EXPECT_TRUE(parser.Finish().ok()) << piece;
    EXPECT_EQ(seen, "[user]管理员 \"a\"[upload]line1\r\n-XyZ--\r\n--Xy\r\nline2[empty]") << piece;
  }
}

TEST(ParseMultipartForm, RefusesMalformedBodiesAndPassedLimits) {
  const std::string kType = "multipart/form-data; boundary=b";
  const std::string kPart = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  // Two parts, 8 bytes per part, 12 bytes in all and 128 header bytes. Each limit case below
  // crosses one of them: 3 parts, a 9-byte part, 7+7=14 bytes in total where each part is within
  // 8, and a 200-character name.
  MultipartLimits small;
  small.max_parts = 2;
  small.max_part_bytes = 8;
  small.max_total_bytes = 12;
  small.max_part_header_bytes = 128;
  // "boundary inside content" and "junk after boundary" put a line that starts with the delimiter
  // but continues with "X". Such a line is refused rather than read as content.
  const struct {
    const char* name;
    std::string body;
    MultipartLimits limits;
  } kCases[] = {
      {"no closing boundary", kPart + "data\r\n", {}},
      {"no boundary at all", "just text", {}},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", {}},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--b--", {}},
      {"no name", "--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--b--", {}},
      {"folded part header", "--b\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\r\nx\r\n--b--", {}},
      {"boundary inside content", kPart + "x\r\n--bX\r\n--b--", {}},
      {"junk after boundary", "--bX\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--", {}},
      {"too many parts", kPart + "1\r\n" + kPart + "2\r\n" + kPart + "3\r\n--b--", small},
      {"part too large", kPart + "123456789\r\n--b--", small},
      {"total too large", kPart + "1234567\r\n" + kPart + "1234567\r\n--b--", small},
      {"part header too large",
       "--b\r\nContent-Disposition: form-data; name=\"" + std::string(200, 'n') + "\"\r\n\r\nx\r\n--b--", small},
  };
  // Each case uses boundary "b". A case with no limits entry runs with the defaults.
  for (const auto& c : kCases) {
    EXPECT_FALSE(ParseMultipartForm(Post(kType, c.body), c.limits).ok()) << c.name;
  }
  // A type that is not multipart is refused.
  EXPECT_FALSE(ParseMultipartForm(Post("application/x-www-form-urlencoded", "a=1")).ok());
  // One 7-byte part fits every small limit, so the limits alone do not cause a refusal.
  EXPECT_TRUE(ParseMultipartForm(Post(kType, kPart + "1234567\r\n--b--"), small).ok());
}

}  // namespace
}  // namespace tq
