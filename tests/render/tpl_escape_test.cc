/*
 * Checks the contextual escaper of tq::tpl through RunTemplate and TemplateSet. One table prints
 * hostile values in nine places of a page. Further tables cover script JSON, more tag and
 * attribute kinds, dropped HTML comments, templates called from several contexts, recursion,
 * templates that must fail to parse, and fragments that run only from their callers. Where a value
 * can't be made harmless in a place, it is replaced by ZgotmplZ, or by "#ZgotmplZ" in a URL.
 */
#include <gtest/gtest.h>

#include "tpl_test_util.h"

namespace tq::tpl {
namespace {

// Where a value is printed: the template is prefix + "{{.}}" + suffix.
struct Where {
  const char* name;
  const char* prefix;
  const char* suffix;
};

// The order of this array is the column order of every Hostile.want, so adding a place means
// adding a column to each case.
constexpr Where kWhere[] = {
    {"text", "<p>", "</p>"},
    {"quoted attr", "<p title=\"", "\">"},
    {"single-quoted attr", "<p title='", "'>"},
    {"URL start", "<a href=\"", "\">"},
    {"URL query", "<a href=\"/s?q=", "\">"},
    {"script expression", "<script>var x = ", ";</script>"},
    {"JS string", "<script>var s = '", "';</script>"},
    {"style attr", "<p style=\"color: ", "\">"},
    {"event handler", "<b onclick=\"f(", ")\">"},
};
// Counts the places at compile time, sizing Hostile.want and bounding the loop.
constexpr size_t kNumWhere = sizeof kWhere / sizeof kWhere[0];

// want holds the printed value for each kWhere entry, by the same index.
struct Hostile {
  const char* label;
  Value value;
  const char* want[kNumWhere];
};

// Builds prefix + "{{.}}" + suffix for each place and expects the same prefix and suffix around
// the wanted text, so the escaper must leave the surrounding markup unchanged.
void ExpectEverywhere(const Hostile& h) {
  for (size_t w = 0; w < kNumWhere; ++w) {
    std::string src = std::string(kWhere[w].prefix) + "{{.}}" + kWhere[w].suffix;
    std::string want = std::string(kWhere[w].prefix) + h.want[w] + kWhere[w].suffix;
    EXPECT_EQ(RunTemplate(src, h.value), want) << h.label << " in " << kWhere[w].name;
  }
}

TEST(TemplateEscape, HostileTextsInEveryContext) {
  const Hostile kCases[] = {
      {"quotes", Value("\"'"),
       {"&#34;&#39;", "&#34;&#39;", "&#34;&#39;", "%22%27", "%22%27", R"x("\"'")x", R"x(\u0022\u0027)x", "ZgotmplZ",
        R"x(&#34;\&#34;&#39;&#34;)x"}},
      {"script tag", Value("<script>alert(1)</script>"),
       {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;script&gt;alert(1)&lt;/script&gt;",
        "&lt;script&gt;alert(1)&lt;/script&gt;", "%3Cscript%3Ealert%281%29%3C/script%3E",
        "%3Cscript%3Ealert%281%29%3C%2Fscript%3E", R"x("\u003cscript\u003ealert(1)\u003c/script\u003e")x",
        R"x(\u003cscript\u003ealert(1)\u003c\/script\u003e)x", "ZgotmplZ",
        R"x(&#34;\u003cscript\u003ealert(1)\u003c/script\u003e&#34;)x"}},
      {"script scheme", Value("javascript:alert(1)"),
       {"javascript:alert(1)", "javascript:alert(1)", "javascript:alert(1)", "#ZgotmplZ",
        "javascript%3Aalert%281%29", R"x("javascript:alert(1)")x", "javascript:alert(1)", "ZgotmplZ",
        "&#34;javascript:alert(1)&#34;"}},
      {"mixed-case scheme after a blank", Value(" JaVaScRiPt:alert(1)"),
       {" JaVaScRiPt:alert(1)", " JaVaScRiPt:alert(1)", " JaVaScRiPt:alert(1)", "#ZgotmplZ",
        "+JaVaScRiPt%3Aalert%281%29", R"x(" JaVaScRiPt:alert(1)")x", " JaVaScRiPt:alert(1)", "ZgotmplZ",
        "&#34; JaVaScRiPt:alert(1)&#34;"}},
      {"line separator", Value("a\xe2\x80\xa8" "b"),
       {"a\xe2\x80\xa8" "b", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa8" "b", "a%E2%80%A8b", "a%E2%80%A8b",
        R"x("a\u2028b")x", R"x(a\u2028b)x", "ZgotmplZ", R"x(&#34;a\u2028b&#34;)x"}},
      {"end tag", Value("</script>"),
       {"&lt;/script&gt;", "&lt;/script&gt;", "&lt;/script&gt;", "%3C/script%3E", "%3C%2Fscript%3E",
        R"x("\u003c/script\u003e")x", R"x(\u003c\/script\u003e)x", "ZgotmplZ", R"x(&#34;\u003c/script\u003e&#34;)x"}},
      {"ordinary URL", Value("https://x.example/a b?q=1&r=2"),
       {"https://x.example/a b?q=1&amp;r=2", "https://x.example/a b?q=1&amp;r=2",
        "https://x.example/a b?q=1&amp;r=2", "https://x.example/a%20b?q=1&amp;r=2",
        "https%3A%2F%2Fx.example%2Fa+b%3Fq%3D1%26r%3D2", R"x("https://x.example/a b?q=1\u0026r=2")x",
        R"x(https:\/\/x.example\/a b?q=1\u0026r=2)x", "ZgotmplZ", R"x(&#34;https://x.example/a b?q=1\u0026r=2&#34;)x"}},
      {"CSS value", Value("#ff0 10.5%"),
       {"#ff0 10.5%", "#ff0 10.5%", "#ff0 10.5%", "#ff0%2010.5%25", "%23ff0+10.5%25", R"x("#ff0 10.5%")x",
        "#ff0 10.5%", "#ff0 10.5%", "&#34;#ff0 10.5%&#34;"}},
      {"trusted HTML", Value::HTML("<b>\"x\"</b>"),
       {"<b>\"x\"</b>", "&lt;b&gt;&#34;x&#34;&lt;/b&gt;", "&lt;b&gt;&#34;x&#34;&lt;/b&gt;",
        "%3Cb%3E%22x%22%3C/b%3E", "%3Cb%3E%22x%22%3C%2Fb%3E", R"x("\u003cb\u003e\"x\"\u003c/b\u003e")x",
        R"x(\u003cb\u003e\u0022x\u0022\u003c\/b\u003e)x", "ZgotmplZ",
        R"x(&#34;\u003cb\u003e\&#34;x\&#34;\u003c/b\u003e&#34;)x"}},
      {"trusted script", Value::JS("g(\"x\")"),
       {"g(&#34;x&#34;)", "g(&#34;x&#34;)", "g(&#34;x&#34;)", "g%28%22x%22%29", "g%28%22x%22%29", "g(\"x\")",
        R"x(g(\u0022x\u0022))x", "ZgotmplZ", "g(&#34;x&#34;)"}},
  };
  for (const auto& h : kCases) ExpectEverywhere(h);
}

// Scalars are padded with a space on each side, so 5 prints as " 5 " between "=" and ";". Value()
// prints null, map keys come out sorted ("a" before "k"), and a Value::JS item is inserted as code
// inside the list.
TEST(TemplateEscape, ScriptValuesAreJSON) {
  const struct {
    Value value;
    const char* want;
  } kCases[] = {
      {Value(5), "var x =  5 ;"},
      {Value(-2.5), "var x =  -2.5 ;"},
      {Value(true), "var x =  true ;"},
      {Value(), "var x =  null ;"},
      {ListOf({Value(1), Value("a"), Value::JS("f()")}), R"x(var x = [1,"a",f()];)x"},
      {MapOf({{"k", Value("<v>")}, {"a", ListOf({})}}), R"x(var x = {"a":[],"k":"\u003cv\u003e"};)x"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RunTemplate("<script>var x = {{.}};</script>", c.value),
              std::string("<script>") + c.want + "</script>")
        << c.want;
  }
}

// Title and textarea escape even trusted HTML, while a script of type text/template is read as
// HTML and ld+json as JSON. In regex literals "." and "/" are escaped and an empty value becomes
// (?:); in template literals "$", "{", "}" and "`" are escaped. After "4 /" a value is read as an
// expression, and a "}" inside a string does not end a block. Entities in an attribute are decoded
// before the JS context is judged, so "&#39;" opens a string.
TEST(TemplateEscape, MoreContexts) {
  const struct {
    const char* src;
    Value value;
    const char* want;
  } kCases[] = {
      {"<title>{{.}}</title>", Value::HTML("<b>"), "<title>&lt;b&gt;</title>"},
      {"<textarea>{{.}}</textarea><p>{{.}}</p>", Value::HTML("<b>"), "<textarea>&lt;b&gt;</textarea><p><b></p>"},
      {"<script type=\"text/template\"><b>{{.}}</b></script>", Value("<i>"),
       "<script type=\"text/template\"><b>&lt;i&gt;</b></script>"},
      {"<script type=\"application/ld+json\">{\"name\": {{.}}}</script>", Value("</script>"),
       "<script type=\"application/ld+json\">{\"name\": \"\\u003c/script\\u003e\"}</script>"},
      {"<SCRIPT>var a = '{{.}}'</SCRIPT>{{.}}", Value("'"), "<SCRIPT>var a = '\\u0027'</SCRIPT>&#39;"},
      {"<script>var r = /{{.}}/;</script>", Value("a.b/c"), "<script>var r = /a\\.b\\/c/;</script>"},
      {"<script>var r = /{{.}}/;</script>", Value(""), "<script>var r = /(?:)/;</script>"},
      {"<script>var t = `{{.}}`;</script>", Value("${alert(1)}`"),
       "<script>var t = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      {"<script>var a = 4 / {{.}};</script>", Value(2), "<script>var a = 4 /  2 ;</script>"},
      {"<script>if (x) { y = \"}\" } '{{.}}'</script>", Value("\""), "<script>if (x) { y = \"}\" } '\\u0022'</script>"},
      {"<b onclick=\"f('{{.}}')\">", Value("'); alert(1); ('"), "<b onclick=\"f('\\u0027); alert(1); (\\u0027')\">"},
      {"<b onclick=\"f(&#39;{{.}}&#39;)\">", Value("'"), "<b onclick=\"f(&#39;\\u0027&#39;)\">"},
      {"<a href=\"/u/{{.}}\">", Value("javascript:x y"), "<a href=\"/u/javascript:x%20y\">"},
      {"<a href=\"#{{.}}\">", Value("a b&c"), "<a href=\"#a+b%26c\">"},
      {"<a href=\"{{.}}\">", Value("mailto:a@b.example"), "<a href=\"mailto:a@b.example\">"},
      {"<a href=\"{{.}}\">", Value("HTTPS://b.example/%41%zz"), "<a href=\"HTTPS://b.example/%41%25zz\">"},
      {"<a href=\"{{.}}\">", Value("data:text/html,<b>"), "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", Value("/rel:ative?x#y:z"), "<a href=\"/rel:ative?x#y:z\">"},
      {"<form action='{{.}}'>", Value("vbscript:x"), "<form action='#ZgotmplZ'>"},
      {"<img srcset=\"{{.}} 1x, {{.}} 2x\">", Value("javascript:x"), "<img srcset=\"#ZgotmplZ 1x, #ZgotmplZ 2x\">"},
      {"<div data-url=\"{{.}}\" data-x=\"{{.}}\">", Value("javascript:x"),
       "<div data-url=\"#ZgotmplZ\" data-x=\"javascript:x\">"},
      {"<svg><a xlink:href=\"{{.}}\"></a></svg>", Value("javascript:x"), "<svg><a xlink:href=\"#ZgotmplZ\"></a></svg>"},
      {"<style>p { color: {{.}}; }</style>", Value("red;background:url(x)"), "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>p { color: {{.}}; }</style>", Value("red"), "<style>p { color: red; }</style>"},
      {"<style>p { font-family: \"{{.}}\"; }</style>", Value("a\"b</style>"),
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e\"; }</style>"},
      {"<iframe srcdoc=\"{{.}}\"></iframe>", Value("<script>"), "<iframe srcdoc=\"&amp;lt;script&amp;gt;\"></iframe>"},
      {"<p class=\"{{range .}}{{.}} {{end}}\">", ListOf({Value("a"), Value("<b")}), "<p class=\"a &lt;b \">"},
      {"<input {{if .}}checked{{end}}>", Value(true), "<input checked>"},
      {"<input {{if .}}checked {{end}}value=\"{{.}}\">", Value(false), "<input value=\"false\">"},
      {"<a href=\"{{if .}}/x?{{else}}/y{{end}}\">", Value(true), "<a href=\"/x?\">"},
  };
  // After a path or "#" prefix, values are encoded but never rejected. mailto and relative paths
  // pass, a bad "%zz" becomes "%25zz" while "%41" stays, and data: and vbscript: are rejected.
  // srcset, data-url and xlink:href count as URL places, but data-x does not. A CSS value holding
  // ";" is rejected, CSS strings use hex escapes, and srcdoc values are escaped twice.
  for (const auto& c : kCases) {
    EXPECT_EQ(RunTemplate(c.src, c.value), c.want) << c.src;
  }
}

// Comments are removed together with the actions inside them, so neither branch prints. "<!--"
// inside a script is script text, and a DOCTYPE and a bare "<" in text pass through.
TEST(TemplateEscape, HTMLCommentsAreDropped) {
  EXPECT_EQ(RunTemplate("a<!-- secret {{.}} -->b<!---->c", Value("x")), "abc");
  EXPECT_EQ(RunTemplate("a<!-- {{if .}}one{{else}}two{{end}} -->b", Value(true)), "ab");
  EXPECT_EQ(RunTemplate("<script>a<!--b</script>", Value()), "<script>a<!--b</script>");
  EXPECT_EQ(RunTemplate("<!DOCTYPE html><p>1 < 2</p>", Value()), "<!DOCTYPE html><p>1 < 2</p>");
}

// The same template "v" is escaped as a URL, an attribute, text and a JSON string, depending on
// where it is called. Run on its own, it starts in text and escapes HTML.
TEST(TemplateEscape, CalledTemplatesAreEscapedForTheirCallContext) {
  auto set = TemplateSet::Parse(
      {{"page",
        "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\" title=\"{{template \"v\" .}}\">"
        "{{template \"v\" .}}</a><script>var v = {{template \"v\" .}};</script>"}},
      {});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute("page", Value("javascript:<x>"), nullptr, &out).ok());
  EXPECT_EQ(out,
            "<a href=\"#ZgotmplZ\" title=\"javascript:&lt;x&gt;\">javascript:&lt;x&gt;</a>"
            "<script>var v = \"javascript:\\u003cx\\u003e\";</script>");
  out.clear();
  ASSERT_TRUE((*set)->Execute("v", Value("<x>"), nullptr, &out).ok());
  EXPECT_EQ(out, "&lt;x&gt;");
}

// node calls itself inside range, so the analysis must stop on this cycle, yet the nested leaf's
// javascript URL is still rejected.
TEST(TemplateEscape, RecursiveTemplatesAnalyseOnce) {
  auto set = TemplateSet::Parse(
      {{"tree",
        "{{define \"node\"}}<li><a href=\"{{.URL}}\">{{.Title}}</a>{{if .Kids}}<ul>{{range .Kids}}"
        "{{template \"node\" .}}{{end}}</ul>{{end}}</li>{{end}}<ul>{{template \"node\" .}}</ul>"}},
      {});
  ASSERT_TRUE(set.ok()) << set.status().message();
  Value leaf = MapOf({{"URL", Value("javascript:x")}, {"Title", Value("<leaf>")}});
  Value root = MapOf({{"URL", Value("/r")}, {"Title", Value("root")}, {"Kids", ListOf({leaf})}});
  std::string out;
  ASSERT_TRUE((*set)->Execute("tree", root, nullptr, &out).ok());
  EXPECT_EQ(out,
            "<ul><li><a href=\"/r\">root</a><ul><li><a href=\"#ZgotmplZ\">&lt;leaf&gt;</a></li></ul></li></ul>");
}

// Fails on values in unquoted attributes, names, tags, JS and CSS comments, ambiguous URLs and
// template literal substitutions. Also fails on branches ending in different contexts, a "/" that
// could start division or a regex, and templates ending outside text. The leading newline in one
// source makes its message name the second line.
TEST(TemplateEscape, UndecidableContextsFailToParse) {
  const struct {
    const char* src;
    const char* want;  // a part of the message
  } kCases[] = {
      {"<a href={{.}}>", "template: t:1: {{.}} appears in an unquoted attribute value"},
      {"<a class=x{{.}}>", "template: t:1: {{.}} appears in an unquoted attribute value"},
      {"<div {{.}}>", "template: t:1: {{.}} appears in an attribute name or tag position"},
      {"<div data-{{.}}=\"x\">", "template: t:1: {{.}} appears in an attribute name or tag position"},
      {"<{{.}}>", "template: t:1: {{.}} appears in a tag name"},
      {"\n{{if .}}<a href=\"{{end}}", "template: t:2: {{if}} branches end in different contexts"},
      {"{{with .}}<b>{{else}}<i{{end}}", "template: t:1: {{with}} branches end in different contexts"},
      {"{{range .}}<b title=\"{{end}}\">", "template: t:1: {{range}} branches end in different contexts"},
      {"<p title=\"{{range .}}{{if .}}\"{{end}}{{end}}\">", "{{if}} branches end in different contexts"},
      {"<script>// {{.}}\n</script>", "template: t:1: {{.}} appears in a JS comment"},
      {"<script>/* {{.}} */</script>", "template: t:1: {{.}} appears in a JS comment"},
      {"<style>/* {{.}} */</style>", "template: t:1: {{.}} appears in a CSS comment"},
      {"<a href=\"{{if .}}/x?{{end}}{{.}}\">", "template: t:1: {{.}} appears in an ambiguous URL context"},
      {"<script>`${ {{.}} }`</script>", "template: t:1: {{.}} appears in a JS template literal substitution"},
      {"<script>{{if .}}x{{else}}({{end}}/y/</script>", "'/' could start a division or a regular expression"},
      {"<div title=\"x", "template: t:1: template \"t\" ends in a non-text context: attribute value"},
      {"<div\n", "template: t:2: template \"t\" ends in a non-text context: tag"},
      {"<script>var s = '", "ends in a non-text context: JS single-quoted string"},
      {"{{define \"a\"}}<a href={{.}}>{{end}}{{template \"a\"}}", "{{.}} appears in an unquoted attribute value"},
  };
  for (const auto& c : kCases) {
    std::string got = RunTemplate(c.src, Value());
    // rfind from position 0 can only match at the start, so this checks that the text begins with
    // "parse: ".
    EXPECT_EQ(got.rfind("parse: ", 0), 0u) << c.src << " => " << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.src << " => " << got;
  }
}

TEST(TemplateEscape, FragmentTemplatesRunOnlyFromTheirCallers) {
  // "open" ends inside a tag: fine where it is called, an error on its own.
  auto set = TemplateSet::Parse({{"page", "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">x</a>"}},
                                {});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute("page", Value("javascript:1"), nullptr, &out).ok());
  // The caller continues the href that "open" began, so the value is judged as a URL start and the
  // javascript scheme is rejected.
  EXPECT_EQ(out, "<a href=\"#ZgotmplZ\">x</a>");
  out.clear();
  // Run directly, "open" leaves its output inside an attribute value, so execution fails and
  // returns an error instead of output.
  Status st = (*set)->Execute("open", Value(), nullptr, &out);
  EXPECT_NE(st.message().find("template \"open\" ends in a non-text context"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace tq::tpl
