/*
 * Checks the two custom HTML sanitizers and the resource URL check with table-driven cases.
 * SanitizeCustomMetaHTML keeps only meta and link tags and HTML comments, and puts each kept tag
 * on its own line. SanitizeCustomFooterHTML returns the trimmed input as written unless something
 * outside a script body breaks a rule. Each refusal is matched on its exact status message, and
 * length limits are counted in code points after trimming.
 */
#include "core/custom_html.h"

#include <gtest/gtest.h>

#include <string>

namespace tq {
namespace {

// These texts are compared with EXPECT_EQ against status().message(), so any change of wording in
// the sanitizer must be copied here or every refusal case fails.
const char kTooLong8192[] = "content exceeds max length (8192 characters)";
const char kTooLong32768[] = "content exceeds max length (32768 characters)";
const char kNul[] = "illegal control characters are not allowed";
const char kForbidden[] = "forbidden HTML tags are not allowed";
const char kEvent[] = "inline event attributes are not allowed";
const char kProtocol[] = "javascript:/vbscript: protocols are not allowed";
const char kData[] = "data:text/html is not allowed";
const char kResource[] = "resource URLs must use http(s), //, or site-relative paths";
const char kHeadTag[] = "only <meta>, <link> tags and HTML comments are allowed in head meta HTML";
const char kHeadText[] = "head meta HTML must contain only meta/link tags and comments";

// Builds the long inputs for the limit tests; for example, Repeat("文", 3) is three characters of
// three UTF-8 bytes each, nine bytes in all.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeCustomMetaHTML, KeepsMetaLinkAndComments) {
  // The expected outputs show the rules: tags split by spaces or placed side by side are joined
  // with one newline, blank input becomes "", tag case and spaces inside a tag are kept, and
  // "data:" followed by ordinary text is allowed.
  const struct { std::string in, want; } kCases[] = {
      {"<meta name=\"a\" content=\"b\">\n<link rel=\"icon\" href=\"/f.ico\">",
       "<meta name=\"a\" content=\"b\">\n<link rel=\"icon\" href=\"/f.ico\">"},
      {"<meta a=1> <meta b=2> <meta c=3>", "<meta a=1>\n<meta b=2>\n<meta c=3>"},
      {"<!-- hello -->", "<!-- hello -->"},
      {"  ", ""},
      {"<LINK rel=stylesheet href='https://cdn.example/x.css'>",
       "<LINK rel=stylesheet href='https://cdn.example/x.css'>"},
      {"< meta charset=utf-8 >", "< meta charset=utf-8 >"},
      {"<link href=\"//cdn.example/a.css\" rel=stylesheet><link href=\"#x\">",
       "<link href=\"//cdn.example/a.css\" rel=stylesheet>\n<link href=\"#x\">"},
      {"<meta property=\"og:title\" content=\"data: text, not html\">",
       "<meta property=\"og:title\" content=\"data: text, not html\">"},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = SanitizeCustomMetaHTML(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(SanitizeCustomMetaHTML, RefusesEverythingElse) {
  // "<metadata x>" is refused as a head tag, so the tag name is matched whole, not as a prefix. A
  // tab in "java\tscript:" and spaces before the colon in "VBScript :" and "DATA : Text/HTML" are
  // still caught. A relative "x.css" fails the resource rule. The length 12 keeps the embedded NUL
  // in the string.
  const struct { std::string in; const char* err; } kCases[] = {
      {"hello", kHeadText},
      {"<meta a=1> trailing", kHeadText},
      {"<script src=\"/x.js\"></script>", kHeadTag},
      {"<style>p{}</style>", kHeadTag},
      {"<metadata x>", kHeadTag},
      {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">", kProtocol},
      {"<meta content=\"0;url=java\tscript:alert(1)\">", kProtocol},
      {"<meta content=\"VBScript :x\">", kProtocol},
      {"<link rel=\"icon\" href=\"ftp://x/f.ico\">", kResource},
      {"<link href=\"x.css\">", kResource},
      {"<base href=\"/\">", kForbidden},
      {"<meta onload=\"x()\">", kEvent},
      {"<meta content=\"x\" ONerror = 1>", kEvent},
      {"<link href=\"data:text/html;base64,xx\">", kData},
      {"<meta content=\"DATA : Text/HTML\">", kData},
      {"</ svg>", kForbidden},
      {std::string("<meta a=\"\0\">", 12), kNul},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = SanitizeCustomMetaHTML(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.status().message(), c.err) << c.in;
  }
}

TEST(SanitizeCustomFooterHTML, StoresScriptsAsEntered) {
  // Each input is wrapped in two spaces and a newline and must come back exactly as written.
  // Script bodies are not inspected, even when they hold "<iframe>" in a string or "javascript:"
  // in a comment. An href of a single space is accepted.
  const std::string kCases[] = {
      "<script>document.onclick=function(){location='javascript:void 0'}</script>",
      "<a href=\"#top\">Top</a> <img src=\"//cdn.example/x.png\">",
      "<p>Made with care</p>",
      "<a href=\"HTTPS://example.com\">x</a><a href=\"/about\">a</a><a href=\" \">b</a>",
      "<p>one</p><script>if (a < b) x = \"<iframe>\";</script><p>two</p>",
      "<SCRIPT type=\"module\">const onx = 1; // onx= javascript:</SCRIPT >",
      "<button>content is not an attribute: don't care</button>",
  };
  for (const std::string& in : kCases) {
    Result<std::string> r = SanitizeCustomFooterHTML("  " + in + "\n");
    ASSERT_TRUE(r.ok()) << in << ": " << r.status().message();
    EXPECT_EQ(*r, in);
  }
}

TEST(SanitizeCustomFooterHTML, RefusesOutsideScriptBodies) {
  // The first case shows that a script tag's own attributes are still checked. The "no end" case
  // shows that a script never closed does not hide the rest of the text from the checks.
  const struct { std::string in; const char* err; } kCases[] = {
      {"<script onload=\"x()\"></script>", kEvent},
      {"<a href=\"mailto:a@b.example\">mail</a>", kResource},
      {"<iframe src=\"https://x.example\"></iframe>", kForbidden},
      {"<FORM action=/x>", kForbidden},
      {"<a href=\"javascript:alert(1)\">x</a>", kProtocol},
      {"<a href=\"data:text/html,<b>x</b>\">x</a>", kData},
      {"<img src='ftp://x/y.png'>", kResource},
      {"<img src=x onerror=alert(1)>", kEvent},
      // The body ends where a browser ends it; what follows is checked.
      {"<script>x</script ><img src=\"a\" onerror=\"b\"></script>", kEvent},
      {"<script>no end <iframe>", kForbidden},
      {"<math><mi>x</mi></math>", kForbidden},
      {std::string("<p>\0</p>", 8), kNul},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = SanitizeCustomFooterHTML(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.status().message(), c.err) << c.in;
  }
}

TEST(CustomHTMLLimits, CountCodePointsAfterTrimming) {
  const std::string han = "文";
  // 32768 three-byte characters pass once the outer spaces are trimmed, and 32769 fail. The limit
  // therefore counts code points, not bytes.
  EXPECT_TRUE(SanitizeCustomFooterHTML(" " + Repeat(han, 32768) + " ").ok());
  Result<std::string> r = SanitizeCustomFooterHTML(Repeat(han, 32769));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), kTooLong32768);

  // The markers "<!--" and "-->" take 7 characters, so 8185 body characters make exactly 8192. One
  // extra "x" makes 8193, which is refused with the meta limit.
  const std::string comment_body = Repeat(han, 8192 - 7);
  EXPECT_TRUE(SanitizeCustomMetaHTML("<!--" + comment_body + "-->").ok());
  r = SanitizeCustomMetaHTML("<!--" + comment_body + "x-->");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), kTooLong8192);

  // Invalid UTF-8 never crashes: each bad byte counts as one character.
  r = SanitizeCustomFooterHTML(std::string(32768, '\xff'));
  EXPECT_TRUE(r.ok());
  r = SanitizeCustomFooterHTML(std::string(32769, '\xff'));
  EXPECT_FALSE(r.ok());
  // A stray lead byte before the tag and an 0xff byte inside it make the meta input fail; which
  // message comes back is not checked.
  EXPECT_FALSE(SanitizeCustomMetaHTML("\xc3<meta \xff>").ok());
}

TEST(ValidateCustomHTMLResourceURLs, ChecksQuotedSrcAndHref) {
  // Only quoted values of attributes named src or href are checked. "xsrc" is skipped while
  // "data-src" is checked, so a letter before the name hides it but a hyphen does not. Unquoted
  // values pass, and so do an empty href and a padded site-relative path.
  const struct { const char* in; bool ok; } kCases[] = {
      {"src=\"http://a\"", true},     {"href='https://a'", true}, {"src = ' /a '", true},
      {"href=\"#x\"", true},          {"href=\"\"", true},        {"xsrc=\"ftp://a\"", true},
      {"data-src=\"ftp://a\"", false}, {"HREF=\"ftp:x\"", false}, {"href=\"a.html\"", false},
      {"src=unquoted", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(validateCustomHTMLResourceURLs(c.in).ok(), c.ok) << c.in;
  }
}

}  // namespace
}  // namespace tq
