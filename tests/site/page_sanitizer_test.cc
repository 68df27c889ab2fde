// The page-body sanitiser: the pattern rules, the allowlist rebuild, the
// bypasses that fool pattern-only sanitisers, and the size bound.
#include "site/page_sanitizer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/strutil.h"
#include "site/internal/html_tokenizer.h"

namespace tq::site {
namespace {

// Records a failure when the sanitiser refuses. "<refused>" is then returned, so the caller's
// expected-output comparison fails as well.
std::string Clean(std::string_view html) {
  Result<std::string> r = SanitizePublicPageHTML(html);
  EXPECT_TRUE(r.ok()) << html;
  return r.ok() ? *r : "<refused>";
}

// True when a browser could run script from `html`: a tag that is not in a
// harmless set, an event attribute, a script or HTML-data address, a style
// with a url or expression, a comment or any foreign or embedding element.
std::string WhyUnsafe(const std::string& html) {
  // These allowlists belong to the test alone. A tag or attribute outside them is reported even if
  // a browser would treat it as harmless.
  static const std::set<std::string> kTags = {
      "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "caption",
      "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
      "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "i",
      "img", "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "s", "samp", "section", "small",
      "span", "strong", "sub", "summary", "sup", "table", "tbody", "td", "tfoot", "th", "thead",
      "time", "tr", "u", "ul", "var", "wbr"};
  static const std::set<std::string> kAttrs = {
      "class", "id", "title", "lang", "dir", "style", "align", "href", "target", "rel", "hreflang",
      "src", "alt", "width", "height", "border", "colspan", "rowspan", "scope", "span", "start",
      "reversed", "type", "value", "cite", "datetime", "open"};
  // Returns the first reason found as a short string, or an empty string when there is none. Text
  // tokens are never checked.
  for (const internal::HTMLToken& t : internal::TokenizeHTML(html)) {
    if (t.kind == internal::HTMLToken::Kind::kComment) return "comment";
    if (t.kind != internal::HTMLToken::Kind::kStartTag && t.kind != internal::HTMLToken::Kind::kEndTag) continue;
    if (!kTags.count(t.data)) return "tag " + t.data;
    for (const internal::HTMLAttr& a : t.attrs) {
      if (!kAttrs.count(a.name)) return "attribute " + a.name;
      std::string v;
      // Whitespace and control bytes (0x20 and below) and DEL are removed before the scheme check,
      // so java\nscript: or a leading tab still reads as javascript:.
      for (char c : a.value) {
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) v.push_back(c);
      }
      v = AsciiLower(v);
      if (a.name == "href" || a.name == "src" || a.name == "cite") {
        // Only the start of the value is compared, so data:image/png passes while data:text and
        // data:image/svg do not.
        for (const char* bad : {"javascript:", "vbscript:", "data:text", "data:image/svg", "livescript:"}) {
          if (StartsWith(v, bad)) return a.name + "=" + a.value;
        }
      }
      // A backslash is refused as well, because CSS escapes such as \65 can spell a blocked word
      // or property value.
      if (a.name == "style" && (Contains(v, "url(") || Contains(v, "expression") || Contains(v, "\\"))) {
        return "style " + a.value;
      }
    }
  }
  return "";
}

TEST(SanitizePublicPageHTML, PatternRulesHold) {
  // Script tags and unknown tags lose their markup but keep their text. Event attributes and
  // script URLs are dropped while the other attributes stay. Iframe and meta leave nothing, a PNG
  // data image is kept whole, and whitespace-only input gives an empty result.
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"<SCRIPT>x</SCRIPT>", "x"},
      {"<script>x</script>", "x"},
      {"<p ONCLICK=\"go()\">hi</p>", "<p>hi</p>"},
      {"<svg-icon>i</svg-icon>", "i"},
      {"a one = two", "a"},
      {"<a href=\"javascript:alert(1)\" class=\"c\">t</a>", "<a class=\"c\">t</a>"},
      {"<a href = \"  javascript:alert(1)\">t</a>", "<a>t</a>"},
      {"<a href='javascript:x'>t</a>", "<a>t</a>"},
      {"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"},
      {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">t</a>", "<a>t</a>"},
      {"<iframe src=\"https://x\"></iframe>", ""},
      {"   \n\t ", ""},
      {"<script></script><meta http-equiv=refresh content=0>", ""},
      {"<formula>f</formula> <linkedin>l</linkedin>", "f l"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST(SanitizePublicPageHTML, KeepsOrdinaryContent) {
  // Output is re-serialised rather than copied. Missing end tags are added at the end, so an
  // unclosed li nests the next one. &copy; becomes its UTF-8 bytes while &nbsp; stays. Stray < and
  // > in text are escaped. align is lower-cased, and style declarations are rewritten as "name:
  // value" joined by "; ". In an href, &copy followed by = is not read as an entity and is written
  // as &amp;copy. Boolean attributes get an empty value, stray end tags vanish, and self-closing
  // slashes go.
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"<h2 id=\"setup\">Setup</h2><p>Read <a href=\"/guide/intro.md\" target=\"_blank\" rel=\"noopener\">the intro</a>.</p>",
       "<h2 id=\"setup\">Setup</h2><p>Read <a href=\"/guide/intro.md\" target=\"_blank\" rel=\"noopener\">the intro</a>.</p>"},
      {"<ul><li>one<li>two</ul>", "<ul><li>one<li>two</li></li></ul>"},
      {"<p>Fish &amp; chips &lt;3 &copy; &nbsp;x</p>", "<p>Fish &amp; chips &lt;3 \xC2\xA9 &nbsp;x</p>"},
      {"<p>a < b > c \"q\"</p>", "<p>a &lt; b &gt; c \"q\"</p>"},
      {"<table border=\"1\"><tr><th scope=\"col\">A</th><td colspan=\"2\" align=\"CENTER\">b</td></tr></table>",
       "<table border=\"1\"><tr><th scope=\"col\">A</th><td colspan=\"2\" align=\"center\">b</td></tr></table>"},
      {"<p style=\"color: #c00; text-align:center\">x</p>", "<p style=\"color: #c00; text-align: center\">x</p>"},
      {"<a href=\"https://example.com/?a=1&amp;b=2&copy=3\">q</a>", "<a href=\"https://example.com/?a=1&amp;b=2&amp;copy=3\">q</a>"},
      {"<a href=\"mailto:team@example.com\">m</a> <a href=\"//cdn.example.com/x\">c</a>",
       "<a href=\"mailto:team@example.com\">m</a> <a href=\"//cdn.example.com/x\">c</a>"},
      {"<section id=\"data-rights\"><h2>R</h2></section>", "<section id=\"data-rights\"><h2>R</h2></section>"},
      {"<details open><summary>More</summary>text</details>", "<details open=\"\"><summary>More</summary>text</details>"},
      {"<p>unclosed <b>bold", "<p>unclosed <b>bold</b></p>"},
      {"</div>stray</p>", "stray"},
      {"<br/>line<hr>", "<br>line<hr>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

// Inputs that slip through pattern-only sanitisers. Each must come out
// harmless; where the exact result matters it is given.
TEST(SanitizePublicPageHTML, BypassesComeOutHarmless) {
  // The cases cover script URLs hidden by case, entities, tabs, newlines or leading control bytes,
  // and handlers joined with no space or with tabs. They also cover broken script tags, comments,
  // CDATA, doctype and processing instructions, and form, svg and math elements. Style tricks
  // leave only properties such as color. Among duplicate attributes the first wins. An unknown
  // target value or an id starting with non-ASCII bytes is dropped. Textarea and plaintext content
  // comes out escaped.
  const struct {
    const char* in;
    const char* out;  // null: only harmlessness is checked
  } kCases[] = {
      {"<a href=javascript:alert(1)>x</a>", "<a>x</a>"},
      {"<a href=JaVaScRiPt:alert(1)>x</a>", "<a>x</a>"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#x6A;&#x61;vascript&colon;alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java\nscript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" &#14; javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"vbscript:msgbox(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html,<script>alert(1)</script>\">x</a>", "<a>x</a>"},
      {"<a href=\"DATA:text/html;base64,PHNjcmlwdD4=\">x</a>", "<a>x</a>"},
      {"<img/onerror=alert(1) src=x>", "<img src=\"x\">"},
      {"<img src=x onerror=alert(1)//>", "<img src=\"x\">"},
      {"<img src=x\tonerror\t=\talert(1)>", "<img src=\"x\">"},
      {"<img src=\"x\"onerror=\"alert(1)\">", "<img src=\"x\">"},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img>"},
      {"<scr<script>ipt>alert(1)</scr</script>ipt>", nullptr},
      {"<<script>script>alert(1)<</script>/script>", nullptr},
      {"<script<script>>alert(1)</script>", nullptr},
      {"<div><p><b>nested<i>unclosed", "<div><p><b>nested<i>unclosed</i></b></p></div>"},
      {"<a href=\"/x\"<b>t</b>", nullptr},
      {"<!-- <script>alert(1)</script> -->after", "after"},
      {"<!--><img src=x onerror=alert(1)>-->", nullptr},
      {"<!--x--!><script>alert(1)</script>", "alert(1)"},
      {"<![CDATA[<script>alert(1)</script>]]>", nullptr},
      {"<!DOCTYPE html><p>x</p>", "<p>x</p>"},
      {"<?php echo 1; ?>text", "text"},
      {"<input autofocus onfocus=alert(1)>", ""},
      {"<button formaction=\"javascript:alert(1)\">go</button>", "go"},
      {"<form><button formaction=javascript:alert(1)>go</button></form>", "go"},
      {"<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>", "<a>x</a>"},
      {"<svg onload=alert(1)>", ""},
      {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", nullptr},
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", nullptr},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", nullptr},
      {"<style>body{background:url(javascript:alert(1))}</style>", "body{background:url(javascript:alert(1))}"},
      {"<p style=\"background:url(javascript:alert(1))\">x</p>", "<p>x</p>"},
      {"<p style=\"width: expression(alert(1))\">x</p>", "<p>x</p>"},
      {"<p style=\"color: red; behavior: url(x.htc)\">x</p>", "<p style=\"color: red\">x</p>"},
      {"<p style=\"color: r\\65 d\">x</p>", "<p>x</p>"},
      {"<p style=\"color:red;position:fixed;top:0\">x</p>", "<p style=\"color: red\">x</p>"},
      {"<img srcset=\"javascript:alert(1) 1x\" src=\"/a.png\">", "<img src=\"/a.png\">"},
      {"<a name=cookie id=\"x onmouseover=alert(1)\">x</a>", ""},
      {"<a name=cookie id=\"x:1\">x</a>", "<a id=\"x:1\">x</a>"},
      {"<a href>no value</a><p class>c</p>", "<a href=\"\">no value</a><p class=\"\">c</p>"},
      {"<a title=\"a\" title=\"b\" onclick=x>t</a>", "<a title=\"a\">t</a>"},
      {"<a title='\"><script>alert(1)</script>'>t</a>", nullptr},
      {"<p title=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\">t</p>", nullptr},
      {"<object data=\"x.swf\"><embed src=\"x.swf\"></object>", ""},
      {"<base href=\"https://evil.example/\"><link rel=stylesheet href=x>", ""},
      {"<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>", nullptr},
      {"<a href=\"https://ok.example\" target=\"evil\">x</a>", "<a href=\"https://ok.example\">x</a>"},
      {"<textarea><b>alert(1)</b></textarea>", "&lt;b&gt;alert(1)&lt;/b&gt;"},
      {"<title></title><plaintext><b>x</b></plaintext>", "&lt;b&gt;x&lt;/b&gt;&lt;/plaintext&gt;"},
      {"<template><script>alert(1)</script></template>", "alert(1)"},
      {"<a href=\"\x01javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<div id=\"\xE2\x80\x8Bx\">z</div>", "<div>z</div>"},
  };
  // Each output must pass WhyUnsafe, and a second pass of the sanitiser over that output must pass
  // too.
  for (const auto& c : kCases) {
    const std::string in = c.in;
    std::string out = Clean(in);
    EXPECT_EQ(WhyUnsafe(out), "") << in << " -> " << out;
    EXPECT_EQ(WhyUnsafe(Clean(out)), "") << "cleaned twice: " << in;
    if (c.out != nullptr) {
      EXPECT_EQ(out, c.out) << in;
    }
  }
}

TEST(SanitizePublicPageHTML, NulBytesAreDropped) {
  // NUL bytes are removed before parsing, so java\0script: reads as javascript: and is dropped,
  // and a\0b in text becomes ab.
  static constexpr char kIn[] = "<a href=\"java\0script:alert(1)\">x</a><p>a\0b</p>";
  // Passing an explicit length keeps the embedded NULs, which a plain char pointer would stop at.
  // Subtracting one leaves out the terminator.
  std::string in(kIn, sizeof kIn - 1);
  EXPECT_EQ(Clean(in), "<a>x</a><p>ab</p>");
}

TEST(SanitizePublicPageHTML, SizeBoundIsOnTheTrimmedText) {
  // The limit applies after surrounding whitespace is trimmed. Exactly kMaxPublicPageBodyBytes
  // bytes pass with two spaces before and a newline after, and one byte more is refused with a
  // fixed message.
  std::string exact(kMaxPublicPageBodyBytes, 'a');
  Result<std::string> ok = SanitizePublicPageHTML("  " + exact + "\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, exact);
  Result<std::string> big = SanitizePublicPageHTML(exact + "b");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.status().message(), "page body too long");
}

TEST(SanitizePublicPageHTML, DeepNestingStaysBounded) {
  std::string in;
  for (int i = 0; i < 5000; ++i) in += "<div>";
  // 5000 divs are 25000 bytes. The input is cut to the size limit so that it is not refused.
  std::string out = Clean(in.substr(0, kMaxPublicPageBodyBytes));
  size_t opens = 0;
  for (size_t p = out.find("<div>"); p != std::string::npos; p = out.find("<div>", p + 1)) ++opens;
  // However many divs arrive, exactly 128 opening tags come out, and the output still ends with a
  // closing tag.
  EXPECT_EQ(opens, 128u);
  EXPECT_TRUE(EndsWith(out, "</div>"));
}

TEST(IsSafePageURL, Schemes) {
  const struct {
    const char* url;
    bool image;
    bool safe;
  } kCases[] = {
      {"/guide/a.md", false, true},       {"guide/a.md", false, true},
      {"#top", false, true},              {"?q=1", false, true},
      {"https://example.com", false, true}, {"HTTP://example.com", false, true},
      {"mailto:a@b.c", false, true},      {"tel:+123", false, true},
      {"a:b/c", false, false},            {"javascript:x", false, false},
      {" \tJavaScript:x", false, false},  {"java script:x", false, false},
      {"data:image/png;base64,AA", false, false}, {"data:image/png;base64,AA", true, true},
      {"data:image/svg+xml,<svg>", true, false},  {"data:image/pngx,AA", true, false},
      {"ftp://example.com", false, false}, {"./a:b", false, true},
  };
  // Relative paths, fragments, queries, http and https in any case, mailto and tel are allowed.
  // Other schemes are refused, including javascript behind leading whitespace or split by a space.
  // data:image/png passes only when image is true, and never with svg or an unknown type such as
  // pngx. "./a:b" passes because a slash comes before the colon, while "a:b/c" reads as a scheme.
  for (const auto& c : kCases) EXPECT_EQ(IsSafePageURL(c.url, c.image), c.safe) << c.url;
}

TEST(TokenizeHTML, ReadsTagsLikeABrowser) {
  using internal::HTMLToken;
  // Tag and attribute names are lower-cased, and a slash separates attributes like whitespace. Of
  // two attributes with the same name only the first is kept, so alt=z is lost. Script content is
  // one raw text token, so a<b is not read as a tag.
  std::vector<HTMLToken> t = internal::TokenizeHTML("<IMG/SRC=a ALT='x y' alt=z>t<!--c--><script>a<b</script>");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].data, "img");
  ASSERT_EQ(t[0].attrs.size(), 2u);
  EXPECT_EQ(t[0].attrs[0].name, "src");
  EXPECT_EQ(t[0].attrs[0].value, "a");
  EXPECT_EQ(t[0].attrs[1].value, "x y");
  EXPECT_EQ(t[1].data, "t");
  EXPECT_EQ(t[2].kind, HTMLToken::Kind::kComment);
  EXPECT_EQ(t[3].data, "script");
  EXPECT_EQ(t[4].kind, HTMLToken::Kind::kText);
  EXPECT_EQ(t[4].data, "a<b");
  EXPECT_EQ(t[5].kind, HTMLToken::Kind::kEndTag);
  // A tag cut off by the end is dropped; a lone "<" is text.
  std::vector<HTMLToken> cut = internal::TokenizeHTML("a < b <img src=\"x");
  // The text before the cut tag stays one token, with the lone < kept as written.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].data, "a < b ");
}

}  // namespace
}  // namespace tq::site
