/*
 * Pins RenderMarkdown's exact HTML for headings with slugged ids, paragraphs with <br> for single
 * breaks, lists, rules, fenced code, pipe tables and relative links under the "/g" base. It also
 * covers front-matter parsing, title extraction, Markdown stripping, heading slugs, and the table
 * of contents built from rendered headings. Many cases pin edge behaviour, such as fences that
 * open mid-line, @@BLOCK markers and malformed delimiter rows.
 */
#include <gtest/gtest.h>

#include "engine/markdown.h"

namespace tq::engine {
namespace {

// Heading ids drop punctuation and turn each space into a hyphen, so "A & B" becomes "a--b"; a
// heading with nothing left gets "section". Seven "#" signs, or no space after "#", give plain
// text. A ">" line is not a blockquote and renders escaped. Dashes after text make a rule, not a
// heading, and list numbers are not carried into the HTML.
TEST(RenderMarkdown, Blocks) {
  // A fence may open mid-line ("say ```"). An unclosed fence stays paragraph text, and CRLF inside
  // a fence becomes LF. "@@BLOCK7@@" with no code blocks disappears, while a non-numeric or
  // overlong marker repeats an earlier code block. Tables need a delimiter row of at least three
  // dashes per cell; "|--|--|" is refused. A second delimiter row ends the table, pipes inside
  // backticks still split cells, short rows get empty cells, and a pipe line inside a list item is
  // no table.
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"## A & B", "<h2 id=\"a--b\">A &amp; B</h2>\n"},
      {"#  Title **x**  ", "<h1 id=\"title-x\">Title <strong>x</strong></h1>\n"},
      {"### ???", "<h3 id=\"section\">???" "</h3>\n"},
      {"####### seven\n#word", "<p>####### seven<br>#word</p>\n"},
      {"one\n  two\n\nthree", "<p>one<br>two</p>\n<p>three</p>\n"},
      {"- a\n* b\n1. c", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n</ol>\n"},
      {"12. x\n3. y\ntext", "<ol>\n<li>x</li>\n<li>y</li>\n</ol>\n<p>text</p>\n"},
      {"para\n- item", "<p>para</p>\n<ul>\n<li>item</li>\n</ul>\n"},
      {"> quote", "<p>&gt; quote</p>\n"},
      {"text\n---\n----  ", "<p>text</p>\n<hr>\n<hr>\n"},
      {"```go\nfmt.Println(\"<x>\")\n```\nafter",
       "<pre><code class=\"language-go\">fmt.Println(&#34;&lt;x&gt;&#34;)\n</code></pre>\n"
       "<p>after</p>\n"},
      {"say ```\ncode``` tail", "<p>say</p>\n<pre><code class=\"language-\">code</code></pre>\n"
                               "<p>tail</p>\n"},
      {"```\nopen only", "<p>```<br>open only</p>\n"},
      {"```\r\na\r\n```", "<pre><code class=\"language-\">a\n</code></pre>\n"},
      {"@@BLOCK7@@\nx", "<p>x</p>\n"},
      {"```\nc\n```\n@@BLOCKab@@", "<pre><code class=\"language-\">c\n</code></pre>\n"
                                    "<pre><code class=\"language-\">c\n</code></pre>\n"},
      {"```\nA\n```\n```\nB\n```\n@@BLOCK110680464442257309697@@",
       "<pre><code class=\"language-\">A\n</code></pre>\n<pre><code class=\"language-\">B\n"
       "</code></pre>\n<pre><code class=\"language-\">B\n</code></pre>\n"},
      {"a | b\n--- | :---:\n1 | 2\n\nx",
       "<div class=\"table-responsive\"><table>\n<thead>\n<tr><th>a</th>"
       "<th style=\"text-align:center\">b</th></tr>\n</thead>\n<tbody>\n<tr><td>1</td>"
       "<td style=\"text-align:center\">2</td></tr>\n</tbody>\n</table></div>\n<p>x</p>\n"},
      {"a|b\n---",
       "<div class=\"table-responsive\"><table>\n<thead>\n<tr><th>a</th><th>b</th></tr>\n"
       "</thead>\n<tbody>\n</tbody>\n</table></div>\n"},
      {"a|b\n|--|--|", "<p>a|b<br>|--|--|</p>\n"},
      {"p\na|b\n---|---\nc|d\n---|---\ne",
       "<p>p</p>\n<div class=\"table-responsive\"><table>\n<thead>\n<tr><th>a</th><th>b</th>"
       "</tr>\n</thead>\n<tbody>\n<tr><td>c</td><td>d</td></tr>\n</tbody>\n</table></div>\n"
       "<p>---|---<br>e</p>\n"},
      {"- a | b\n---", "<ul>\n<li>a | b</li>\n</ul>\n<hr>\n"},
      {"h|x\n---\nrow|y\nplain", "<div class=\"table-responsive\"><table>\n<thead>\n<tr><th>h"
                                 "</th><th>x</th></tr>\n</thead>\n<tbody>\n<tr><td>row</td>"
                                 "<td>y</td></tr>\n</tbody>\n</table></div>\n<p>plain</p>\n"},
      {"[l](sub/x.md)", "<p><a href=\"/g/sub/x.md\" title=\"l\">l</a></p>\n"},
      {"| `a|b` | [l](x.md) |\n|:---:|---:|\n| 1 |",
       "<div class=\"table-responsive\"><table>\n<thead>\n<tr><th style=\"text-align:center\">`a"
       "</th><th style=\"text-align:right\">b`</th><th><a href=\"/g/x.md\" title=\"l\">l</a></th>"
       "</tr>\n</thead>\n<tbody>\n<tr><td style=\"text-align:center\">1</td>"
       "<td style=\"text-align:right\"></td><td></td></tr>\n</tbody>\n</table></div>\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RenderMarkdown(c.in, "/g"), c.want) << c.in;
}

// Front matter is dropped only when "---" is the very first line. After a leading blank line the
// dashes render as rules and the key as a paragraph.
TEST(RenderMarkdown, FrontMatterIsNotRendered) {
  EXPECT_EQ(RenderMarkdown("---\ntitle: T\n---\n# H", "/g"), "<h1 id=\"h\">H</h1>\n");
  EXPECT_EQ(RenderMarkdown("\n---\ntitle: T\n---\n", "/g"), "<hr>\n<p>title: T</p>\n<hr>\n");
}

TEST(ParseFrontMatter, Cases) {
  // Keys match without case ("Title", "Author"), quotes around values are removed, a bracket list
  // becomes comma-joined text, and a line without a colon is ignored. Date ends up as 2 from
  // published_at although "date: 1" appears too.
  FrontMatter fm = ParseFrontMatter(
      "---\r\nTitle: \"a: b\"\r\ntags: [x, y]\r\nAuthor: 'Ann'\r\ndate: 1\r\npublished_at: 2\r\n"
      "nocolon\r\ndescription: d\r\n---\r\nbody\n");
  EXPECT_EQ(fm.Title, "a: b");
  EXPECT_EQ(fm.Tags, "x, y");
  EXPECT_EQ(fm.Author, "Ann");
  EXPECT_EQ(fm.Date, "2");
  EXPECT_EQ(fm.Description, "d");
  EXPECT_EQ(fm.Body, "body\n");

  // The line right after the opening "---" never closes the block. "---\n---\nx: y" has no later
  // closer, so nothing is parsed. With a later "---" the block runs to it. A closer of "----" uses
  // three dashes and leaves "-" in the body, and a closer at the very end of input is accepted.
  const struct {
    const char* in;
    const char* title;
    const char* body;
  } kCases[] = {
      {"---\n\n---\nrest", "", "rest"},
      {"---\n---\nx: y\n", "", "---\n---\nx: y\n"},
      {"---\n---\ntitle: z\n---\nb", "z", "b"},
      {"---\ntitle: t\n----\nb", "t", "-\nb"},
      {"\n---\ntitle: t\n---\n", "", "\n---\ntitle: t\n---\n"},
      {"---\ntitle: t\n---", "t", ""},
  };
  for (const auto& c : kCases) {
    FrontMatter f = ParseFrontMatter(c.in);
    EXPECT_EQ(f.Title, c.title) << c.in;
    EXPECT_EQ(f.Body, c.body) << c.in;
  }
}

// After the opening "---" only \n or \r\n counts; \r\r\n and a lone \r mean no front matter. After
// the closer, one \r, \n or \r\n is consumed and any further break stays in the body. "--" does
// not close the block, while "---x: 1" closes it and leaves "x: 1". An opening "----" is not front
// matter, and non-UTF-8 bytes pass through unchanged.
TEST(ParseFrontMatter, BlockBoundariesWithLineBreakVariants) {
  const struct {
    const char* in;
    const char* title;
    const char* body;
  } kCases[] = {
      {"---\r\ntitle: a\r\n---\r\nb", "a", "b"},
      {"---\ntitle: a\r\n---\rb", "a", "b"},
      {"---\ntitle: a\n---\r\r\nb", "a", "\r\nb"},
      {"---\ntitle: a\n---\n\nb", "a", "\nb"},
      {"---\r\r\ntitle: a\n---\nb", "", "---\r\r\ntitle: a\n---\nb"},
      {"---\rtitle: a\n---\nb", "", "---\rtitle: a\n---\nb"},
      {"---\ntitle: a\n--\nb", "", "---\ntitle: a\n--\nb"},
      {"---\ntitle: a\n---x: 1\n---\nb", "a", "x: 1\n---\nb"},
      {"---\n\r\n---", "", ""},
      {"---\n\n---\n---\n", "", "---\n"},
      {"----\ntitle: a\n---\nb", "", "----\ntitle: a\n---\nb"},
      {"---\ntitle: \xff\n---\n\xfe", "\xff", "\xfe"},
      {"---", "", "---"},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    FrontMatter f = ParseFrontMatter(c.in);
    EXPECT_EQ(f.Title, c.title) << c.in;
    EXPECT_EQ(f.Body, c.body) << c.in;
  }
}

// A front-matter title wins; otherwise the first level-1 heading is used, trimmed, and "## only
// h2" falls back to "fb". The scan does not skip fenced code, so "# comment" inside a fence is
// taken. A bare "#" takes the next line as the title.
TEST(ExtractTitle, Cases) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"---\ntitle: Front\n---\n# H", "Front"},
      {"intro\n#  Heading one  \n# two", "Heading one"},
      {"## only h2", "fb"},
      {"```sh\n# comment\n```\n# Real", "comment"},
      {"#\nNext line", "Next line"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ExtractTitle(c.in, "fb"), c.want) << c.in;
}

// Front matter, fenced code and image markup are removed. Link, code and emphasis markers leave
// their text, and "#" is dropped even without a space ("#tag", "#e"), seven signs included. Raw
// HTML such as "<b>" is kept, and whitespace collapses to single spaces.
TEST(StripMarkdown, Cases) {
  EXPECT_EQ(StripMarkdown("---\ntitle: x\n---\n# Head\n\n```go\ncode\n```\n"
                          "![img](a.png) [link *t*](u) `c` **b** *i* #tag <b>"),
            "Head link t c b i tag <b>");
  EXPECT_EQ(StripMarkdown("# a\n## b\r\n###### c\n####### d\n#e"), "a b c d e");
}

// "/" becomes "-", while "_" and inner hyphens are kept, and hyphens at the ends are trimmed. A
// byte that is not valid UTF-8 is replaced rather than dropped.
TEST(SlugifyHeading, Cases) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"A & B", "a--b"},         {"  Hello World  ", "hello-world"}, {"a/b_c-d", "a-b_c-d"},
      {"???", "section"},        {"-x-", "x"},                       {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"}, {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(slugifyHeading(c.in), c.want) << c.in;
}

// Only h2 and h3 become entries; "# T" and "#### deep" are left out. Tags are matched without case
// and must carry an id. The text has inner tags removed and references decoded, then is escaped
// again. Unknown names and malformed references stay literal with "&" escaped, and "&#0;" is
// replaced. A heading without an id, or one split over two lines, yields nothing.
TEST(BuildTOCHTML, Cases) {
  EXPECT_EQ(BuildTOCHTML(RenderMarkdown("# T\n## A & B\ntext\n### `x` <y>\n#### deep", "/g")),
            "<li class=\"toc-item toc-level-2\"><a class=\"toc-link\" href=\"#a--b\">A &amp; B"
            "</a></li><li class=\"toc-item toc-level-3\"><a class=\"toc-link\" href=\"#x-y\">"
            "x &lt;y&gt;</a></li>");
  EXPECT_EQ(BuildTOCHTML("<H2 class=\"c\" ID=\"q\">&copy;&#65;&#x42;&#150;&amp;lt;&#0;&ltx</h2>"),
            "<li class=\"toc-item toc-level-2\"><a class=\"toc-link\" href=\"#q\">"
            "\xC2\xA9" "AB\xE2\x80\x93&amp;lt;\xEF\xBF\xBD&lt;x</a></li>");
  // Named references with and without ";", two-code-point ones, and unknown names.
  EXPECT_EQ(BuildTOCHTML("<h3 id=\"e\">&notin; &notit; &NotEqualTilde; &bogus; &#x; &#</h3>"),
            "<li class=\"toc-item toc-level-3\"><a class=\"toc-link\" href=\"#e\">"
            "\xE2\x88\x89 \xC2\xACit; \xE2\x89\x82\xCC\xB8 &amp;bogus; \xEF\xBF\xBD &amp;#</a></li>");
  EXPECT_EQ(BuildTOCHTML("<h2>no id</h2><h2 id=\"x\">two\nlines</h2>"), "");
}

}  // namespace
}  // namespace tq::engine
