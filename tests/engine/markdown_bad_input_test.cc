/*
 * Feeds RenderMarkdown malformed and oversized input, then checks that it returns and that its
 * output holds only the renderer's own tags, with no script tag, "javascript:" or NUL byte. The
 * table of contents built from that HTML is checked the same way. The plain-text, title and
 * description helpers only have to return. A second test pins the exact output for quotes inside
 * link and image targets.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/doc_types.h"
#include "engine/markdown.h"

namespace tq::engine {
namespace {

// Every "<" of the output opens one of the renderer's own tags; nothing from
// the input survives unescaped.
void ExpectOnlyOwnTags(const std::string& html, const std::string& label) {
  // Prefixes such as "<h", "<t" and "<code" cover tags that carry levels or attributes (h1 to h6,
  // th, td, tr, thead, code class). Input text shows up escaped as "&lt;", so any other "<" means
  // raw input reached the HTML.
  static const char* kTags[] = {"<p>",  "</p>", "<br>", "<h",    "</h",  "<ul>", "</ul>",
                                "<ol>", "</ol>", "<li>", "</li>", "<hr>", "<pre>", "</pre>",
                                "<code", "</code>", "<a ", "</a>", "<i ",  "</i>", "<img ",
                                "<strong>", "</strong>", "<em>", "</em>", "<div", "</div>",
                                "<table>", "</table>", "<t", "</t", "<span", "</span>",
                                "<video", "</video>", "<audio", "</audio>"};
  // Each "<" must match some listed prefix at its position. A compare that runs past the end
  // simply does not match, and the ASSERT stops at the first stray tag.
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    bool own = false;
    for (const char* t : kTags) {
      if (html.compare(i, std::char_traits<char>::length(t), t) == 0) own = true;
    }
    ASSERT_TRUE(own) << label << " at " << i << ": " << html.substr(i, 40);
  }
  EXPECT_EQ(html.find("<script"), std::string::npos) << label;
  EXPECT_EQ(html.find("javascript:"), std::string::npos) << label;
  EXPECT_EQ(html.find('\0'), std::string::npos) << label;
}

// The cases stress size and nesting: 1 MB lines, 100000 brackets, 200000 stars, and thousands of
// fences and list items. They also include invalid UTF-8, NUL bytes, quotes and tabs inside URLs,
// and malformed @@BLOCK markers.
TEST(RenderMarkdownBadInput, FinishesAndStaysEscaped) {
  const std::string mb(1 << 20, 'a');
  const struct {
    std::string label;
    std::string in;
  } kCases[] = {
      {"invalid utf8", "# \xFF\xFE<script>\n\xC0\xAF *\x80* [\xFF](\xFE.zip)"},
      {"nul bytes", std::string("a\0b [x](\0PH0\0) ![y](\0PH1\0.mp4) `\0`\0", 36)},
      {"1 MB line", "<b>" + mb + "</b>"},
      {"1 MB link text", "[" + mb + "](javascript:x)"},
      {"10000 backticks", std::string(10000, '`')},
      {"backtick fences", [] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "```x\n";
         return s;
       }()},
      {"deep brackets", std::string(100000, '[') + std::string(100000, ']') + "(x)"},
      {"open parens", [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "[a](b ![c](d ";
         return s;
       }()},
      {"many list items", [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "- item <i>\n" + std::to_string(i) + ". n\n";
         return s;
       }()},
      {"many stars", std::string(200000, '*')},
      {"wide table", "a|b\n---|---\n" + std::string(100000, '|') + "\n" + [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "x|y\n";
         return s;
       }()},
      {"quotes in urls", "[a](\"><script>alert(1)</script>) ![b](' onerror='x) "
                         "[c](JAVASCRIPT:alert(1).zip) ![d](\tjavascript:x.mp4)"},
      {"block slots", "@@BLOCK99999999999999999999999@@\n@@BLOCK-1@@\n@@BLOCK@@"},
      {"front matter only", "---\n" + std::string(100000, '-') + "\n"},
  };
  for (const auto& c : kCases) {
    std::string html = RenderMarkdown(c.in, "/g");
    ExpectOnlyOwnTags(html, c.label);
    ExpectOnlyOwnTags(BuildTOCHTML(html), c.label + " toc");
    (void)StripMarkdown(c.in);
    (void)ExtractDocDescription(c.in, ".md", 0);
    (void)ExtractDocTitle(c.in, "x.md");
  }
}

// Targets are prefixed with the base "/g", and quotes, "<" and ">" become character references.
// The injected onclick therefore stays inside href, and the script tag stays text inside src. The
// link text is also used as its title.
TEST(RenderMarkdownBadInput, UrlsNeverLeaveTheirAttribute) {
  std::string html = RenderMarkdown("[a](x\" onclick=\"y) ![b](\"/><script>)", "/g");
  EXPECT_EQ(html,
            "<p><a href=\"/g/x&#34; onclick=&#34;y\" title=\"a\">a</a> "
            "<img src=\"/g/&#34;/&gt;&lt;script&gt;\" alt=\"b\"></p>\n");
}

}  // namespace
}  // namespace tq::engine
