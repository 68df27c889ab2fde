/*
 * Covers parsing: whitespace trim markers and comments, literal syntax, parse-error messages, and
 * how TemplateSet merges define and block across several sources. Parse errors come back from
 * RunTemplate as "parse: template: SOURCE:LINE: message", with a line but no column. The
 * TemplateSet tests call Parse directly and then inspect Names, Has and Execute.
 */
#include <gtest/gtest.h>

#include "tpl_test_util.h"

namespace tq::tpl {
namespace {

struct Case {
  const char* src;
  const char* want;
};

TEST(TemplateParse, TrimMarkersAndComments) {
  // "{{- " strips all whitespace before the action, newlines included, and " -}}" strips all
  // whitespace after it. The marker needs a following space: "{{-3}}" is the number -3. A comment
  // without markers leaves the blanks on both sides, giving "a  b".
  const Case kCases[] = {
      {"a  {{- 1 -}}  b", "a1b"},
      {"a \n\t{{- /* note */ -}}\n b", "ab"},
      {"x {{- 3}} y", "x3 y"},
      {"x {{3 -}} \n y", "x 3y"},
      {"{{-3}}", "-3"},
      {"a{{/* c */}}b", "ab"},
      {"a{{/* multi\nline\n*/}}b", "ab"},
      {"{{- \"x\" -}}", "x"},
      {"{{- if true -}}\n  yes\n{{- end -}}\n", "yes"},
      {"a {{/* keep the blanks */}} b", "a  b"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RunTemplate(c.src), c.want) << c.src;
  }
}

TEST(TemplateParse, Literals) {
  const Case kCases[] = {
      {R"({{"a\tb\u00e9\x41\101\"q"}})", "a\tb\xc3\xa9" "AA&#34;q"},
      {"{{`raw\\n{{`}}", "raw\\n{{"},
      {"{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-7}} {{+7}}", "31 15 15 5 1000 -7 7"},
      {"{{1.5}} {{1e3}} {{.5}} {{-2.25}} {{1e6}} {{0x1p-2}}", "1.5 1000 0.5 -2.25 1e+06 0.25"},
      {R"({{'a'}} {{'\n'}} {{'é'}} {{'\''}})", "97 10 233 39"},
      {"{{true}} {{false}} {{print nil}}|", "true false |"},
      {"{{9223372036854775807}} {{-9223372036854775808}}", "9223372036854775807 -9223372036854775808"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RunTemplate(c.src), c.want) << c.src;
  }
}

TEST(TemplateParse, ErrorsNameTheSourceAndLine) {
  // A variable declared inside an if body, or in a with head, is out of scope after end, and
  // with's variable is also absent from its else branch. break inside range's else counts as
  // outside the range. "08" is a bad octal, and an integer beyond int64 is bad number syntax. A
  // field cannot take a piped argument. Naming an undefined template fails at parse time.
  const Case kCases[] = {
      {"a\n{{.X", "template: t:2: unclosed action"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"{{nope 1}}", "template: t:1: function \"nope\" not defined"},
      {"x\n\n{{$x}}", "template: t:3: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{with $y := 1}}{{else}}{{$y}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{if .A}}\nx", "template: t:2: unexpected end of input in {{if}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{if 1}}{{else}}{{else}}{{end}}", "template: t:1: expected {{end}} after {{else}} in {{if}}"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .L}}{{end}}{{continue}}", "template: t:1: {{continue}} outside {{range}}"},
      {"{{range .L}}{{else}}{{break}}{{end}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{0x}}", "template: t:1: bad number syntax: \"0x\""},
      {"{{08}}", "template: t:1: bad number syntax: \"08\""},
      {"{{99999999999999999999}}", "template: t:1: bad number syntax: \"99999999999999999999\""},
      {"line1\nline2\n{{.A 1}}", "template: t:3: can't give argument to non-function .A"},
      {"{{.A | .B}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{if 1}}{{define \"x\"}}{{end}}{{end}}", "template: t:1: unexpected {{define}} inside a block"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{/* c */ 1}}", "template: t:1: comment ends before closing delimiter"},
      {"{{)}}", "template: t:1: unexpected right paren"},
      {"{{(1}}", "template: t:1: unclosed left paren"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{nil}}", "template: t:1: nil is not a command"},
      {"{{1 | }}", "template: t:1: missing command after \"|\""},
      {"{{define \"a\"}}x", "template: t:1: unexpected end of input in {{define \"a\"}}"},
      {R"({{"\q"}})", "template: t:1: bad quoted text \"\\q\""},
      {"{{#}}", "template: t:1: bad character U+0023 in action"},
      {"{{template \"missing\"}}", "template: t:1: template \"missing\" is undefined"},
      {"\n{{template .X}}", "template: t:2: expected a quoted template name in {{template}}"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RunTemplate(c.src), std::string("parse: ") + c.want) << c.src;
  }
}

TEST(TemplateParse, ErrorsInLaterSourcesNameThem) {
  // When any source fails, the whole set fails, and the message names the failing source and its
  // own line.
  auto set = TemplateSet::Parse({{"a.html", "fine"}, {"b.html", "one\n{{if}}"}}, {});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "template: b.html:2: missing value for if");
}

TEST(TemplateParse, UndefinedFunctionIsAParseErrorEvenWhenUnreached) {
  // Function names are resolved at parse time, so a call in a branch that can never run still
  // fails when the FuncMap lacks it.
  EXPECT_EQ(RunTemplate("{{if false}}{{T \"x\"}}{{end}}"), "parse: template: t:1: function \"T\" not defined");
  FuncMap funcs{{"T", JoinFunc("T")}};
  EXPECT_EQ(RunTemplate("{{if true}}{{T \"x\"}}{{end}}", Value(), funcs), "T(x)");
}

TEST(TemplateSet, DefinesBecomeTemplatesOfTheSet) {
  // A define in any source becomes a template of the whole set, callable from other sources or
  // executed directly. Names lists them sorted.
  auto set = TemplateSet::Parse(
      {{"page", "[{{template \"x\" .}}]{{define \"x\"}}X{{.}}{{end}}"}, {"other", "{{define \"y\"}}Y{{end}}"}}, {});
  ASSERT_TRUE(set.ok()) << set.status().message();
  EXPECT_EQ((*set)->Names(), (std::vector<std::string>{"other", "page", "x", "y"}));
  EXPECT_TRUE((*set)->Has("x"));
  EXPECT_FALSE((*set)->Has("z"));
  std::string out;
  ASSERT_TRUE((*set)->Execute("page", Value(1), nullptr, &out).ok());
  EXPECT_EQ(out, "[X1]");
  out.clear();
  ASSERT_TRUE((*set)->Execute("y", Value(), nullptr, &out).ok());
  EXPECT_EQ(out, "Y");
}

TEST(TemplateSet, LaterDefinitionsReplaceEarlierOnes) {
  // Sources are processed in order, so b's define of x replaces a's, and b's define of main
  // replaces the body of layout's block. Parsed alone, the same block runs its own body.
  auto set = TemplateSet::Parse({{"layout", "[{{block \"main\" .}}default {{.}}{{end}}]"},
                                 {"a", "{{define \"x\"}}1{{end}}"},
                                 {"b", "{{define \"x\"}}2{{end}}{{define \"main\"}}custom {{.}}{{end}}"},
                                 {"page", "{{template \"x\"}}"}},
                                {});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute("page", Value(), nullptr, &out).ok());
  EXPECT_EQ(out, "2");
  out.clear();
  ASSERT_TRUE((*set)->Execute("layout", Value("v"), nullptr, &out).ok());
  EXPECT_EQ(out, "[custom v]");
  EXPECT_EQ(RunTemplate("[{{block \"main\" .}}default {{.}}{{end}}]", Value("v")), "[default v]");
}

TEST(TemplateSet, ExecutingAnUnknownNameFails) {
  // An unknown name fails with no output written.
  auto set = TemplateSet::Parse({{"page", "x"}}, {});
  ASSERT_TRUE(set.ok());
  std::string out;
  Status st = (*set)->Execute("nope", Value(), nullptr, &out);
  EXPECT_EQ(st.message(), "template: \"nope\" is undefined");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tq::tpl
