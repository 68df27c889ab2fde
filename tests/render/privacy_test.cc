/*
 * Checks the masking helpers against one table of inputs and wanted outputs. Also checks that
 * PrivacyHTML wraps a value's mask and its full form in escaped markup labelled with a kind.
 */
#include "render/privacy.h"

#include <gtest/gtest.h>

#include <functional>

namespace tq::render {
namespace {

TEST(Masks, Table) {
  using Fn = std::function<std::string(std::string_view)>;
  const Fn text = MaskText, ip = MaskIP, url = MaskDisplayURL, email = MaskEmail,
           user = MaskUsername;
  const struct { const Fn* fn; const char* in; const char* want; } kCases[] = {
      {&text, "x", "*"},
      {&text, "ab", "a***"},
      {&text, "bob", "b***b"},
      {&text, "alice", "al***e"},
      {&text, "王小明", "王***明"},
      {&text, "\xff\xfe\xfd", "\xEF\xBF\xBD***\xEF\xBF\xBD"},
      {&text, "  alice  ", "al***e"},
      {&user, "   ", ""},
      {&ip, "192.168.1.20", "192.***.***.20"},
      {&ip, "2001:db8::1", "2001:db8:****"},
      {&ip, "10.0.0", "10***0"},
      {&ip, "42", "4***"},
      {&url, "ftp://docs.abcdefg.xyz/a/b?x=1", "ftp://do***.ab***.xyz/***"},
      {&url, "ftp://127.0.0.1:8080/", "ftp://127.***.***.1:8080"},
      {&url, "FTP://Abcdefg.xyz", "ftp://Ab***.xyz"},
      {&url, "ftp://[2001:db8::1]:8080/p", "ftp://[***]:8080/***"},
      {&url, "[::1]:8080", "[***]:8080"},
      {&url, "localhost:3000?x", "lo***:3000/***"},
      {&url, "ftp:///path", "ft***h"},
      {&email, "alice@abcdefg.xyz", "al***@ab***.xyz"},
      {&email, "a@b.c", "*@*.c"},
      {&email, "a.b@mail.co.uk", "a.***@ma***.uk"},
      {&email, "@abcdefg.xyz", "@a***z"},
      {&email, "bob@", "b***@"},
      {&email, "bob@host", "bo***@h***"},
  };
  // Each row calls its function through the pointer, and the input is printed on failure to name
  // the row.
  for (const auto& c : kCases) EXPECT_EQ((*c.fn)(c.in), c.want) << c.in;
}

TEST(PrivacyHTML, MarkupWithBothFormsEscaped) {
  // The kind is trimmed and lowercased ("EMAIL " becomes "email"), and an empty kind becomes
  // "text". A kind holding markup is escaped into both attributes, the mask is taken from the raw
  // value and then escaped, and a blank value yields no markup at all.
  EXPECT_EQ(PrivacyHTML("EMAIL ", "alice@abcdefg.xyz"),
            "<span class=\"tq-privacy tq-privacy--email\" data-privacy-kind=\"email\" tabindex=\"0\" "
            "title=\"悬停显示完整\"><span class=\"tq-privacy__mask\">al***@ab***.xyz</span>"
            "<span class=\"tq-privacy__full\">alice@abcdefg.xyz</span></span>");
  EXPECT_EQ(PrivacyHTML("", "<b>bob</b>"),
            "<span class=\"tq-privacy tq-privacy--text\" data-privacy-kind=\"text\" tabindex=\"0\" "
            "title=\"悬停显示完整\"><span class=\"tq-privacy__mask\">&lt;b***&gt;</span>"
            "<span class=\"tq-privacy__full\">&lt;b&gt;bob&lt;/b&gt;</span></span>");
  EXPECT_EQ(PrivacyHTML("x\"><script>", "v"),
            "<span class=\"tq-privacy tq-privacy--x&#34;&gt;&lt;script&gt;\" "
            "data-privacy-kind=\"x&#34;&gt;&lt;script&gt;\" tabindex=\"0\" title=\"悬停显示完整\">"
            "<span class=\"tq-privacy__mask\">*</span><span class=\"tq-privacy__full\">v</span></span>");
  EXPECT_EQ(PrivacyHTML("ip", "   "), "");
}

}  // namespace
}  // namespace tq::render
