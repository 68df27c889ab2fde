/*
 * Checks QuoteText's double-quoted form, which escapes quotes, backslashes, control and invalid
 * bytes and some non-printing code points while keeping other UTF-8, and HexEncode's two
 * lower-case digits per byte.
 */
#include "core/strutil.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

TEST(QuoteText, GoQuotedForm) {
  const struct { const char* in; const char* want; } kCases[] = {
      {"dup", "\"dup\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"中文 é", "\"中文 é\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"<&>", "\"<&>\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(HexEncode, TwoLowerCaseDigitsAByte) {
  EXPECT_EQ(HexEncode(""), "");
  // The explicit length 5 keeps the leading zero byte in the input.
  EXPECT_EQ(HexEncode(std::string("\x00\x09\x10\xab\xff", 5)), "000910abff");
}

}  // namespace
}  // namespace tq
