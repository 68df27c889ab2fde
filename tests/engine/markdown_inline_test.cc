/*
 * Checks the inline Markdown renderer and its helpers by exact HTML output: inlineMD for escaping,
 * emphasis, code spans, links, download cards, images and media players; resolveURL for joining a
 * target onto a base path; the attachment card fallbacks; and the table helpers from row detection
 * through rendering. ExtLink and Card build the long expected markup so each case lists only what
 * varies. Every inlineMD and table call uses the base "/d", so a relative target such as x.md
 * comes out as /d/x.md.
 */
#include <gtest/gtest.h>

#include "engine/internal/markdown_internal.h"

namespace tq::engine::internal {
namespace {

constexpr const char* kExtIcon =
    "<i class=\"bx bx-link-external tq-ext-link__icon\" aria-hidden=\"true\"></i></a>";

// The text goes unescaped into both the title and the body, so this only fits cases whose text has
// no HTML-special characters.
std::string ExtLink(const std::string& href, const std::string& text) {
  return "<a class=\"tq-ext-link\" href=\"" + href + "\" title=\"" + text +
         "\" target=\"_blank\" rel=\"noopener noreferrer\">" + text + kExtIcon;
}

// kind picks the modifier class, icon the icon class and label the upper-case type after the
// download icon; name is both title and visible name.
std::string Card(const std::string& kind, const std::string& href, const std::string& name,
                 const std::string& icon, const std::string& label) {
  return "<a class=\"tq-doc-file-card tq-doc-file-card--" + kind + "\" href=\"" + href +
         "\" title=\"" + name +
         "\" download><span class=\"tq-doc-file-card__icon\" aria-hidden=\"true\"><i class=\"bx " +
         icon +
         "\"></i></span><span class=\"tq-doc-file-card__body\"><span "
         "class=\"tq-doc-file-card__name\">" +
         name +
         "</span><span class=\"tq-doc-file-card__meta\"><i class=\"bx bx-download\" "
         "aria-hidden=\"true\"></i> " +
         label + "</span></span></a>";
}

// Quotes escape to the numeric entities &#39; and &#34;; code spans shield their content from
// emphasis and links; underscores, strikethrough and angle-bracket autolinks stay as escaped text;
// an unpaired "**" between spaces stays literal.
TEST(InlineMD, TextAndEmphasis) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"<b>x</b> & 'q' \"d\"", "&lt;b&gt;x&lt;/b&gt; &amp; &#39;q&#39; &#34;d&#34;"},
      {"**bold `code` here**", "<strong>bold <code>code</code> here</strong>"},
      {"*it* and **b**", "<em>it</em> and <strong>b</strong>"},
      {"`<a>` **x**", "<code>&lt;a&gt;</code> <strong>x</strong>"},
      {"`**not**`", "<code>**not**</code>"},
      {"_under_ ~~s~~ <https://x.y>", "_under_ ~~s~~ &lt;https://x.y&gt;"},
      {"a ** b", "a ** b"},
      {"a `<b>` & `c` d", "a <code>&lt;b&gt;</code> &amp; <code>c</code> d"},
      {"`[a](b)` [c](d)", "<code>[a](b)</code> <a href=\"/d/d\" title=\"c\">c</a>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(inlineMD(c.in, "/d"), c.want) << c.in;
}

// Link text keeps emphasis markers literally. Scheme and protocol-relative targets become external
// links, the scheme matched in any case. Card extensions match in any case and are read before a
// query, but a fragment (a.zip#top) leaves a plain link. Blank text falls back to the file name,
// and a trailing slash is dropped from the href too. javascript: and data: targets become "#" yet
// still get a card from their extension; the target ends at the first ")", so alert(1) leaves a
// stray ")". A quoted title stays in the href, escaped.
TEST(InlineMD, LinksAndCards) {
  const struct {
    const char* in;
    std::string want;
  } kCases[] = {
      {"[a *b* c](x.md)", "<a href=\"/d/x.md\" title=\"a *b* c\">a *b* c</a>"},
      {"[Site](https://ex.com/p)", ExtLink("https://ex.com/p", "Site")},
      {"[P](//cdn.ex/p)", ExtLink("//cdn.ex/p", "P")},
      {"[Doc](files/a.pdf)", "<a href=\"/d/files/a.pdf\" title=\"Doc\">Doc</a>"},
      {"[Get](https://ex.com/a.zip)",
       Card("archive", "https://ex.com/a.zip", "Get", "bx-archive", "ZIP")},
      {"[ ](files/pack.tar)", Card("archive", "/d/files/pack.tar", "pack.tar", "bx-archive", "TAR")},
      {"[ ](files/pack.tar/)", Card("archive", "/d/files/pack.tar", "pack.tar", "bx-archive", "TAR")},
      {"[S](s.XLSX?v=1)", Card("sheet", "/d/s.XLSX?v=1", "S", "bx-table", "XLSX")},
      {"[E](b.epub)", Card("doc", "/d/b.epub", "E", "bx-file", "EPUB")},
      {"[K](k.odp)", Card("slide", "/d/k.odp", "K", "bx-slideshow", "ODP")},
      {"[Z](a.zip#top)", "<a href=\"/d/a.zip#top\" title=\"Z\">Z</a>"},
      {"[x](JavaScript:alert(1))", "<a href=\"#\" title=\"x\">x</a>)"},
      {"[x](javascript:go.zip)", Card("archive", "#", "x", "bx-archive", "ZIP")},
      {"[x](data:text/html,hi)", "<a href=\"#\" title=\"x\">x</a>"},
      {"[t](x.md \"Title\")",
       "<a href=\"/d/x.md &#34;Title&#34;\" title=\"t\">t</a>"},
      {"[q](a\"onmouseover=\"x)", "<a href=\"/d/a&#34;onmouseover=&#34;x\" title=\"q\">q</a>"},
      {"[s](#setup)", "<a href=\"/d/#setup\" title=\"s\">s</a>"},
      {"[m](mailto:a@b.c)", "<a href=\"mailto:a@b.c\" title=\"m\">m</a>"},
      {"[c](`x`)", "<a href=\"/d/`x`\" title=\"c\">c</a>"},
      {"a & [l](x.md) <b> [e](HTTP://x.y) [z](f.7Z?q)",
       "a &amp; <a href=\"/d/x.md\" title=\"l\">l</a> &lt;b&gt; " + ExtLink("HTTP://x.y", "e") + " " +
           Card("archive", "/d/f.7Z?q", "z", "bx-archive", "7Z")},
  };
  for (const auto& c : kCases) EXPECT_EQ(inlineMD(c.in, "/d"), c.want) << c.in;
}

// Players are picked by extension in any case; an empty alt drops title and fallback text; a query
// after .mp4 gives a plain image, unlike cards, which read past the query. An image inside a link
// becomes the external link's body, titled by its alt.
TEST(InlineMD, ImagesAndPlayers) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"![A *b*](img/a.png)", "<img src=\"/d/img/a.png\" alt=\"A *b*\">"},
      {"![Clip](v/a.MP4)",
       "<video class=\"tq-doc-video\" controls preload=\"metadata\" src=\"/d/v/a.MP4\" "
       "title=\"Clip\">Clip</video>"},
      {"![](v/a.webm)",
       "<video class=\"tq-doc-video\" controls preload=\"metadata\" src=\"/d/v/a.webm\"></video>"},
      {"![Tune](https://x.y/s.mp3)",
       "<audio class=\"tq-doc-audio\" controls preload=\"metadata\" src=\"https://x.y/s.mp3\" "
       "title=\"Tune\">Tune</audio>"},
      {"![q](v/a.mp4?t=1)", "<img src=\"/d/v/a.mp4?t=1\" alt=\"q\">"},
      {"![x](data:image/png;base64,AA)", "<img src=\"#\" alt=\"x\">"},
      {"![a\"b](x.png)", "<img src=\"/d/x.png\" alt=\"a&#34;b\">"},
      {"[![badge](b.svg)](https://ci.ex)",
       "<a class=\"tq-ext-link\" href=\"https://ci.ex\" title=\"badge\" target=\"_blank\" "
       "rel=\"noopener noreferrer\"><img src=\"/d/b.svg\" alt=\"badge\"><i class=\"bx "
       "bx-link-external tq-ext-link__icon\" aria-hidden=\"true\"></i></a>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(inlineMD(c.in, "/d"), c.want) << c.in;
}

TEST(InlineMD, ForgedSlotsAreInert) {
  // The literal holds two NULs, so its 19 bytes are counted explicitly: 7 of link, NUL, PH0, NUL,
  // then 7 more.
  std::string in = std::string("[a](b) \0PH0\0 [c](d)", 19);
  std::string out = inlineMD(in, "/d");
  // Each NUL becomes the three UTF-8 bytes of U+FFFD, and PH0 comes out as plain text while both
  // links around it still render.
  EXPECT_EQ(out.find('\0'), std::string::npos) << out;
  EXPECT_EQ(out,
            "<a href=\"/d/b\" title=\"a\">a</a> \xEF\xBF\xBDPH0\xEF\xBF\xBD "
            "<a href=\"/d/d\" title=\"c\">c</a>");
}

// Relative targets, even bare fragments, queries and tel:, are joined after a slash; "." and ".."
// collapse, and ".." stops at the root of a rooted base (../../../a.png gives /a.png), while over
// a base with no leading slash surplus ".." segments survive under "/". Empty stays empty; rooted,
// protocol-relative and scheme URLs pass unchanged; a space-led VBScript: becomes "#", yet
// java\tscript is joined as a path.
TEST(ResolveURL, JoinsAndCleans) {
  const struct {
    const char* target;
    const char* base;
    const char* want;
  } kCases[] = {
      {"img/a.png", "/manual/install", "/manual/install/img/a.png"},
      {"./img/a.png", "/manual/install", "/manual/install/img/a.png"},
      {"../img/a.png", "/manual/install", "/manual/img/a.png"},
      {"../../../a.png", "/manual/install", "/a.png"},
      {"#setup", "/manual/install", "/manual/install/#setup"},
      {"?q=1", "/m", "/m/?q=1"},
      {"a//b/", "", "/a/b"},
      {"tel:123", "/m", "/m/tel:123"},
      {"", "/m", ""},
      {"/abs/x", "/m", "/abs/x"},
      {"//cdn/x", "/m", "//cdn/x"},
      {"HTTPS://X.Y", "/m", "HTTPS://X.Y"},
      {" VBScript:x", "/m", "#"},
      {"java\tscript:x", "/m", "/m/java\tscript:x"},
      {"../../a.png", "guide", "/../a.png"},
      {"../x/../../y", "g", "/../y"},
      {"..", "g", "/."},
      {"a/../..//b/.", "../up", "/../b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(resolveURL(c.target, c.base), c.want) << c.target;
}

// An empty name with no file name in the href ("/" or "?x") falls back to download plus the
// extension; a given name is trimmed and escaped.
TEST(AttachmentCard, NameFallbacks) {
  EXPECT_EQ(renderAttachmentFileCard("", "/", ".zip"),
            Card("archive", "/", "download.zip", "bx-archive", "ZIP"));
  EXPECT_EQ(renderAttachmentFileCard("", "?x", ".gz"),
            Card("archive", "?x", "download.gz", "bx-archive", "GZ"));
  EXPECT_EQ(renderAttachmentFileCard(" <n> ", "/a.zip", ".zip"),
            Card("archive", "/a.zip", "&lt;n&gt;", "bx-archive", "ZIP"));
  EXPECT_EQ(attachmentFileMeta("").label, "FILE");
  EXPECT_STREQ(attachmentFileMeta(".bin").kind, "default");
}

constexpr const char* kTableHead = "<div class=\"table-responsive\"><table>\n<thead>\n<tr>";

// A row needs a pipe and must not look like a list item, heading or numbered item. A separator
// cell needs at least three dashes and may not be empty. Splitting drops outer pipes and spaces
// and splits on every pipe, even inside backticks; alignments are padded with empty strings to the
// asked count.
TEST(MarkdownTable, RowsAndSeparators) {
  EXPECT_TRUE(looksLikeTableRow("a | b"));
  EXPECT_FALSE(looksLikeTableRow("- a | b"));
  EXPECT_FALSE(looksLikeTableRow("## a | b"));
  EXPECT_FALSE(looksLikeTableRow("1. a | b"));
  EXPECT_FALSE(looksLikeTableRow("no pipe"));
  EXPECT_TRUE(isTableSeparator("---"));
  EXPECT_TRUE(isTableSeparator("|:---|---:| :---: |"));
  EXPECT_FALSE(isTableSeparator("|--|---|"));
  EXPECT_FALSE(isTableSeparator("|---||"));
  EXPECT_EQ(splitTableRow(" | a | `b|c` |"), (std::vector<std::string>{"a", "`b", "c`"}));
  EXPECT_EQ(splitTableRow("|"), (std::vector<std::string>{""}));
  EXPECT_EQ(parseTableAligns("|:---|---:|:---:|---|", 5),
            (std::vector<std::string>{"left", "right", "center", "", ""}));
}

// Columns follow the widest of header and rows, three here: the missing header cell renders empty,
// the short row is padded, and padded cells keep their column's alignment. No rows gives an empty
// tbody; no header gives no output.
TEST(MarkdownTable, Html) {
  EXPECT_EQ(renderMarkdownTable({"A", "B"}, {"", "center"}, {{"1", "**2**", "3"}, {"x"}}, "/d"),
            std::string(kTableHead) +
                "<th>A</th><th style=\"text-align:center\">B</th><th></th></tr>\n</thead>\n"
                "<tbody>\n<tr><td>1</td><td style=\"text-align:center\"><strong>2</strong></td>"
                "<td>3</td></tr>\n<tr><td>x</td><td style=\"text-align:center\"></td><td></td>"
                "</tr>\n</tbody>\n</table></div>\n");
  EXPECT_EQ(renderMarkdownTable({"A"}, {""}, {}, "/d"),
            std::string(kTableHead) + "<th>A</th></tr>\n</thead>\n<tbody>\n</tbody>\n</table></div>\n");
  EXPECT_EQ(renderMarkdownTable({}, {}, {}, "/d"), "");
}

}  // namespace
}  // namespace tq::engine::internal
