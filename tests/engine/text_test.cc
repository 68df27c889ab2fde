/*
 * Checks that JoinFields splits text on white space and joins the words with single spaces,
 * dropping leading and trailing blanks.
 */
#include "engine/internal/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tq::engine::internal {
namespace {

TEST(JoinFields, JoinsWordsBySingleSpaces) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"", ""},
      {"  \t\n ", ""},
      {"one", "one"},
      {"  one   two\tthree\n\v\f\rfour  ", "one two three four"},
      {"caf\xc3\xa9  na\xc3\xafve", "caf\xc3\xa9 na\xc3\xafve"},
      {"a\xe3\x80\x80" "b\xc2\xa0" "c\xe2\x80\x83" "d", "a b c d"},
      {"x\xff  y\xc3", "x\xff y\xc3"},
      {"\x1f" "a \x7f", "\x1f" "a \x7f"},
      {"\xe4\xbd\xbf\xe7\x94\xa8 \xe6\x96\x87", "\xe4\xbd\xbf\xe7\x94\xa8 \xe6\x96\x87"},
  };
  // Invalid byte sequences and control characters that are not white space pass through unchanged.
  // The multi-byte sequences between the letters in the sixth case become single spaces, as ASCII
  // blanks do.
  for (const auto& c : kCases) {
    EXPECT_EQ(JoinFields(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tq::engine::internal
