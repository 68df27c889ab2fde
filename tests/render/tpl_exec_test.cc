/*
 * Runs template execution end to end. Each test builds a table of source and expected-output pairs
 * and passes them through RunTemplate. RunTemplate parses a one-template set named "t", executes
 * it on the shared Data() map, and returns either the output or the error text prefixed "parse: "
 * or "exec: ". The cases cover field chains, variable scoping, conditionals, range with break and
 * continue, define, template and block, the built-in functions, pipelines, per-call function
 * overrides, positioned error messages, the recursion limit and concurrent use of one parsed set.
 * Custom functions are lambdas that take a span of Values and return Result<Value>.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tpl_test_util.h"

namespace tq::tpl {
namespace {

// One table row: a template source and the exact text its execution must produce.
struct Case {
  const char* src;
  const char* want;
};

// Builds a new input map on every call. Zero, Empty and Nil are its falsy members. M is written in
// the order z, a, m, so outputs listing a, m, z show that maps are printed and ranged in sorted
// key order.
Value Data() {
  return MapOf({
      {"Name", Value("Ann")},
      {"N", Value(3)},
      {"F", Value(2.5)},
      {"Zero", Value(0)},
      {"Empty", Value("")},
      {"True", Value(true)},
      {"L", ListOf({Value("a"), Value("b"), Value("c")})},
      {"Nums", ListOf({Value(1), Value(2), Value(3), Value(4)})},
      {"M", MapOf({{"z", Value(26)}, {"a", Value(1)}, {"m", Value(13)}})},
      {"User", MapOf({{"Name", Value("Bo")}, {"Tags", ListOf({Value("x"), Value("y")})},
                      {"Addr", MapOf({{"City", Value("Oslo")}})}})},
      {"Nil", Value()},
  });
}

// All rows share one EXPECT line, so streaming c->src into the failure message is what identifies
// the failing template.
void ExpectAll(const Case* begin, const Case* end, const FuncMap& funcs = {}) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(RunTemplate(c->src, Data(), funcs), c->want) << c->src;
  }
}

TEST(TemplateExec, FieldsAndChains) {
  // A missing key, or a field read through a missing or nil value, prints nothing rather than
  // failing. In the last row, {{.}} prints the whole map with sorted keys, and Empty and Nil print
  // as nothing after their colons.
  const Case kCases[] = {
      {"{{.Name}} {{.User.Name}} {{.User.Addr.City}}", "Ann Bo Oslo"},
      {"[{{.Missing}}][{{.Missing.Deeper}}][{{.Nil.X}}]", "[][][]"},
      {"{{$u := .User}}{{$u.Addr.City}} {{$.Name}}", "Oslo Ann"},
      {"{{(index .User.Tags 1)}} {{(.User).Addr.City}}", "y Oslo"},
      {"{{with .User}}{{.Name}} in {{.Addr.City}} for {{$.Name}}{{end}}", "Bo in Oslo for Ann"},
      {"{{.}}", "map[Empty: F:2.5 L:[a b c] M:map[a:1 m:13 z:26] N:3 Name:Ann Nil: Nums:[1 2 3 4] True:true "
                "User:map[Addr:map[City:Oslo] Name:Bo Tags:[x y]] Zero:0]"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
}

TEST(TemplateExec, VariablesAndScoping) {
  // ":=" declares a variable that shadows any outer one until the enclosing block ends, while "="
  // writes the nearest declared one. So an inner "$x := 5" leaves the outer $x at 1 (output "51"),
  // but "$x = 5" changes it (output "5"). An assignment inside range survives the loop, leaving $n
  // at 4. A variable declared in an if head is also visible in its else branch. $b keeps the map
  // after $a is reassigned to 1.
  const Case kCases[] = {
      {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "12"},
      {"{{$x := 1}}{{if true}}{{$x := 5}}{{$x}}{{end}}{{$x}}", "51"},
      {"{{$x := 1}}{{if true}}{{$x = 5}}{{end}}{{$x}}", "5"},
      {"{{$n := 0}}{{range .Nums}}{{$n = .}}{{end}}{{$n}}", "4"},
      {"{{range .L}}{{$v := .}}{{$v}}{{end}}", "abc"},
      {"{{if $t := .True}}{{$t}}{{else}}no {{$t}}{{end}}", "true"},
      {"{{with $c := .User.Addr.City}}{{$c}}{{.}}{{end}}", "OsloOslo"},
      {"{{$x := .Name}}{{range .L}}{{$x}}{{.}}{{end}}", "AnnaAnnbAnnc"},
      {"{{$a := .User}}{{$b := $a}}{{$a = 1}}{{$b.Name}}{{$a}}", "Bo1"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
}

// Each case reassigns a variable while a with or range body is still using the value the variable
// held. The body must keep reading the old value (the 40 n's, or x and y), and after end the
// variable shows its new value.
TEST(TemplateExec, AssigningTheVariableBehindDotOrARangeIsSafe) {
  // "fresh" builds a value only the variable owns, so an assignment frees it.
  FuncMap funcs{{"fresh", [](std::span<const Value>) -> Result<Value> {
                   return MapOf({{"Name", Value(std::string(40, 'n'))}, {"L", ListOf({Value("x"), Value("y")})}});
                 }}};
  // The Name that fresh puts into its map, which the with bodies still print after the
  // reassignment.
  const std::string n40(40, 'n');
  const struct {
    const char* src;
    std::string want;
  } kCases[] = {
      {"{{$u := fresh}}{{with $u}}{{$u = 1}}{{.Name}}{{end}}{{$u}}", n40 + "1"},
      {"{{with $u := fresh}}{{$u = 2}}{{.Name}}{{end}}", n40},
      {"{{$l := fresh}}{{range $l.L}}{{$l = 0}}{{.}}{{end}}{{$l}}", "xy0"},
      {"{{$l := (fresh).L}}{{range $i, $e := $l}}{{$l = 0}}{{$i}}{{$e}}{{end}}", "0x1y"},
  };
  for (const auto& c : kCases) {
    // The data is nil here because every case reaches its values through fresh rather than through
    // dot.
    EXPECT_EQ(RunTemplate(c.src, Value(), funcs), c.want) << c.src;
  }
}

TEST(TemplateExec, Conditionals) {
  // Zero, the empty string and nil are false, and a non-empty list is true, so only the first and
  // last ifs print, giving "yl". "else with" tests its own pipeline and rebinds dot to it, which
  // is why it prints Ann. The float 0.0 is false for with, and len of M is 3.
  const Case kCases[] = {
      {"{{if .True}}y{{end}}{{if .Zero}}n{{end}}{{if .Empty}}n{{end}}{{if .Nil}}n{{end}}{{if .L}}l{{end}}", "yl"},
      {"{{if eq .N 1}}one{{else if eq .N 3}}three{{else}}other{{end}}", "three"},
      {"{{if .Zero}}a{{else if .Empty}}b{{else}}c{{end}}", "c"},
      {"{{with .Missing}}has{{else with .Name}}{{.}}{{else}}none{{end}}", "Ann"},
      {"{{with .Missing}}has{{else}}none {{.Name}}{{end}}", "none Ann"},
      {"{{with 0.0}}t{{else}}f{{end}}{{with .M}}{{len .}}{{end}}", "f3"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
}

TEST(TemplateExec, Range) {
  // Ranging a map yields its values in key order (a, m, z). A missing or nil value runs the else
  // branch, or nothing without one. break and continue act only on the innermost range, so the
  // nested case prints "a" before each outer number. Ranging the integer 3 gives index and element
  // 0, 1, 2, and ranging 0 runs else.
  const Case kCases[] = {
      {"{{range .L}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $e := .L}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $e := .L}}{{$e}}{{end}}", "abc"},
      {"{{range $k, $v := .M}}{{$k}}:{{$v}} {{end}}", "a:1 m:13 z:26 "},
      {"{{range .M}}{{.}} {{end}}", "1 13 26 "},
      {"{{range .Missing}}x{{else}}empty{{end}}|{{range .Nil}}x{{end}}", "empty|"},
      {"{{range .Nums}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "12"},
      {"{{range .Nums}}{{if eq . 2}}{{continue}}{{end}}{{.}}{{end}}", "134"},
      {"{{range .Nums}}{{range $.L}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}{{.}}{{end}}", "a1a2a3a4"},
      {"{{range $i, $e := 3}}{{$i}}{{$e}},{{end}}{{range 0}}x{{else}}none{{end}}", "00,11,22,none"},
      {"{{range .L}}{{$.Name}}{{end}}", "AnnAnnAnn"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
  // A string cannot be ranged. The column is a zero-based byte offset within the line: ".Name"
  // starts at offset 8 of "{{range .Name}}".
  EXPECT_EQ(RunTemplate("{{range .Name}}x{{end}}", Data()),
            "exec: template: t:1:8: executing \"t\" at <.Name>: range can't iterate over string Ann");
}

TEST(TemplateExec, DefineTemplateBlock) {
  // Without a data argument, the called template's dot is nil, giving "[]". Inside a defined
  // template, $ is the value it was called with (3 here). The recursive count template prints 3,
  // 2, 1 and stops when gt . 0 fails. block defines its template and executes it in place.
  const Case kCases[] = {
      {"{{define \"item\"}}<i>{{.}}</i>{{end}}{{range .L}}{{template \"item\" .}}{{end}}", "<i>a</i><i>b</i><i>c</i>"},
      {"{{define \"dollar\"}}{{$}}{{end}}{{template \"dollar\" .N}}", "3"},
      {"{{define \"nodot\"}}[{{.}}]{{end}}{{template \"nodot\"}}", "[]"},
      {"{{define \"count\"}}{{if gt . 0}}{{.}}{{template \"count\" (sub1 .)}}{{end}}{{end}}{{template \"count\" 3}}",
       "321"},
      {"{{block \"b\" .Name}}hi {{.}}{{end}}", "hi Ann"},
  };
  // Returns its first argument's integer minus one. The value tests show AsInt yields 0 for
  // non-integer kinds.
  FuncMap funcs{{"sub1", [](std::span<const Value> a) -> Result<Value> { return Value(a[0].AsInt() - 1); }}};
  ExpectAll(std::begin(kCases), std::end(kCases), funcs);
}

TEST(TemplateExec, LogicAndComparison) {
  // and returns its first falsy argument, or the last one, and or returns its first truthy
  // argument, or the last one. So {{or 0 ""}} prints the empty string, leaving "3 |". eq with
  // several arguments is true when the first equals any of the others. Ints and floats compare by
  // value (2 equals 2.0, 1 is less than 1.5). nil equals a missing value but not 0. Strings
  // compare by byte, so "B" is not greater than "a".
  const Case kCases[] = {
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}}|", "0 2 3 |"},
      {"{{not 0}} {{not .Name}} {{and .True .Name}}", "true false Ann"},
      {"{{eq .N 3}} {{eq .N 1 2 3}} {{eq .Name \"Bo\" \"Ann\"}} {{eq 2 2.0}} {{eq .Nil .Missing}} {{eq .Nil 0}}",
       "true true true true true false"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}} {{eq true true}}", "true false true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 2.5 2}} {{ge 1 1.5}} {{lt \"a\" \"b\"}} {{gt \"B\" \"a\"}}",
       "true true true false true false"},
      {"{{lt -1 0}} {{lt 9223372036854775806 9223372036854775807}}", "true true"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
}

TEST(TemplateExec, AndOrStopAtTheDecidingValue) {
  int calls = 0;
  // Counts its calls and always fails. The single expected call proves that "and 0" and "or 1"
  // never evaluated boom. Only the third action, after the truthy .True, reaches it, at offset 40,
  // where boom sits inside the parentheses.
  FuncMap funcs{{"boom", [&calls](std::span<const Value>) -> Result<Value> {
                   ++calls;
                   return Status(Code::kInternal, "boom");
                 }}};
  EXPECT_EQ(RunTemplate("{{and 0 boom}}{{or 1 boom}}{{and .True (boom)}}", Data(), funcs),
            "exec: template: t:1:40: executing \"t\" at <boom>: error calling boom: boom");
  EXPECT_EQ(calls, 1);
}

TEST(TemplateExec, LenIndexPrint) {
  // len counts bytes, so "é" is 2, and a missing value has length 0. index with several keys walks
  // nested maps. A missing map key gives nothing, index into "Ann" gives the byte 65, and index
  // with no keys returns the collection itself. print puts a space between two operands only when
  // neither is a string, as in "1a2" versus "1 2". println puts spaces between all of its operands
  // and ends with a newline.
  const Case kCases[] = {
      {"{{len .L}} {{len .M}} {{len .Name}} {{len \"é\"}} {{len .Missing}}", "3 3 3 2 0"},
      {"{{index .L 0}} {{index .M \"z\"}} {{index .User \"Addr\" \"City\"}} {{index .User.Tags 1}}", "a 26 Oslo y"},
      {"[{{index .M \"nope\"}}] {{index .Name 0}} {{index .L}}", "[] 65 [a b c]"},
      {"{{print 1 2}} {{print \"a\" \"b\"}} {{print 1 \"a\" 2}} {{print .L 3}} {{print 2.5 true}}",
       "1 2 ab 1a2 [a b c] 3 2.5 true"},
      {"{{println 1 \"a\"}}", "1 a\n"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
}

TEST(TemplateExec, Printf) {
  // Output is HTML-escaped, so quotes become &#34; and &#39; and angle brackets become &lt; and
  // &gt;. %c of 233 writes the two-byte UTF-8 encoding of that code point. A wrong verb prints
  // %!verb(type=value), a missing argument prints %!d(MISSING) and an extra one prints %!(EXTRA
  // ...). %* takes the width or precision from the next argument, so 4 then 1 gives "   1".
  // Integer arguments to %f and %e are converted. A piped value becomes printf's last argument.
  const Case kCases[] = {
      {R"({{printf "%s|%d|%v|%t|%%" "a" 42 .L true}})", "a|42|[a b c]|true|%"},
      {R"({{printf "%q|%q|%x|%X|%c|%o|%b|%U" "a\"b" 'x' 255 "hi" 233 8 5 233}})",
       "&#34;a\\&#34;b&#34;|&#39;x&#39;|ff|6869|\xc3\xa9|10|101|U+00E9"},
      {R"({{printf "%5d|%-5d|%05d|%+d|%x|%#x|%.3d" 42 42 -42 7 -255 255 7}})", "   42|42   |-0042|+7|-ff|0xff|007"},
      {R"({{printf "%f|%.2f|%8.3f|%-8.1f|%e|%g|%.3g|%v|%v" 3.14159 3.14159 3.14159 2.5 1234.5 0.000012 1234.5 1e21 100000.0}})",
       "3.141590|3.14|   3.142|2.5     |1.234500e+03|1.2e-05|1.23e+03|1e+21|100000"},
      {R"({{printf "%.1f|%5.1f|%+.1e" 3 2 12345.0}})", "3.0|  2.0|+1.2e+04"},
      {R"({{printf "%6s|%-6s|%.2s|%6.2s" "abc" "abc" "héllo" "abc"}})", "   abc|abc   |hé|    ab"},
      {R"({{printf "%d %s" "x" 5}})", "%!d(string=x) %!s(int=5)"},
      {R"({{printf "%d"}}|{{printf "x" 1}}|{{printf "%z" 1}})", "%!d(MISSING)|x%!(EXTRA int=1)|%!z(int=1)"},
      {R"({{printf "%v|%d|%s" .Nil .Nil .M}})", "|%!d(&lt;nil&gt;)|map[a:1 m:13 z:26]"},
      {R"({{printf "%*d|%-*d|%.*f" 4 1 3 2 1 3.14159}})", "   1|2  |3.1"},
      {R"({{.N | printf "%03d"}} {{"x" | printf "%s-%s" "a"}})", "003 a-x"},
  };
  ExpectAll(std::begin(kCases), std::end(kCases));
}

TEST(TemplateExec, PipelinesPassTheValueLast) {
  // join renders "j(" plus its arguments joined by commas, plus ")"; upper uppercases the text
  // form of its first argument.
  FuncMap funcs{{"join", JoinFunc("j")}, {"upper", [](std::span<const Value> a) -> Result<Value> {
                  std::string s = a[0].ToText();
                  // std::toupper requires a value representable as unsigned char, hence the cast
                  // before the call.
                  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return Value(s);
                }}};
  const Case kCases[] = {
      {"{{.Name | upper}}", "ANN"},
      {"{{.Name | join 1 2 | upper}}", "J(1,2,ANN)"},
      {"{{join (len .L) .N | printf \"<%s>\"}}", "&lt;j(3,3)&gt;"},
      {"{{join}} {{join .Nil}}", "j() j()"},
      {"{{$x := .Name | upper}}{{$x}}", "ANN"},
      {"{{or .Missing .Name | upper}}", "ANN"},
      {"{{.Missing | or .Zero | printf \"%v\"}}", ""},
  };
  ExpectAll(std::begin(kCases), std::end(kCases), funcs);
}

TEST(TemplateExec, OverridesTakePrecedenceForOneExecution) {
  // T is bound at parse time. An override map replaces T for one Execute call only. Passing
  // nullptr, or a map that lacks T, leaves the parse-time function in use.
  FuncMap funcs{{"T", JoinFunc("base")}};
  auto set = TemplateSet::Parse({{"t", "{{T \"k\" .}}"}}, funcs);
  ASSERT_TRUE(set.ok());
  FuncMap overrides{{"T", JoinFunc("de")}};
  std::string a, b, c;
  ASSERT_TRUE((*set)->Execute("t", Value(1), &overrides, &a).ok());
  ASSERT_TRUE((*set)->Execute("t", Value(2), nullptr, &b).ok());
  FuncMap unrelated{{"X", JoinFunc("x")}};
  ASSERT_TRUE((*set)->Execute("t", Value(3), &unrelated, &c).ok());
  EXPECT_EQ(a, "de(k,1)");
  EXPECT_EQ(b, "base(k,2)");
  EXPECT_EQ(c, "base(k,3)");
}

TEST(TemplateExec, ExecutionErrors) {
  FuncMap funcs{{"fail", [](std::span<const Value>) -> Result<Value> { return Status(Code::kInternal, "no luck"); }}};
  const Case kCases[] = {
      {"ab{{.N.X}}", "template: t:1:4: executing \"t\" at <.N.X>: can't evaluate field X in type int"},
      {"\n  {{$u := .User}}{{$u.Name.First}}",
       "template: t:2:19: executing \"t\" at <$u.Name.First>: can't evaluate field First in type string"},
      {"{{index .L 5}}", "template: t:1:2: executing \"t\" at <index .L 5>: error calling index: index out of range: 5"},
      {"{{index .M 1}}", "template: t:1:2: executing \"t\" at <index .M 1>: error calling index: cannot index map with int"},
      {"{{index .N 1}}", "template: t:1:2: executing \"t\" at <index .N 1>: error calling index: can't index item of type int"},
      {"{{lt .Name 1}}", "template: t:1:2: executing \"t\" at <lt .Name 1>: error calling lt: incompatible types for comparison"},
      {"{{eq .L 1}}", "template: t:1:2: executing \"t\" at <eq .L 1>: error calling eq: invalid type for comparison"},
      {"{{lt true false}}", "template: t:1:2: executing \"t\" at <lt true false>: error calling lt: invalid type for comparison"},
      {"{{len 3}}", "template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{len 1 2}}", "template: t:1:2: executing \"t\" at <len 1 2>: wrong number of args for len: want 1 got 2"},
      {"{{not}}", "template: t:1:2: executing \"t\" at <not>: wrong number of args for not: want 1 got 0"},
      {"{{printf 1}}", "template: t:1:2: executing \"t\" at <printf 1>: error calling printf: printf format must be a string, not int"},
      {"x{{fail 1 .N}}y", "template: t:1:3: executing \"t\" at <fail 1 .N>: error calling fail: no luck"},
      {"{{define \"d\"}}\n{{.Q.R}}{{end}}{{template \"d\" 5}}",
       "template: t:2:2: executing \"d\" at <.Q.R>: can't evaluate field Q in type int"},
  };
  // Every row fails during execution, so the "exec: " prefix is added here rather than written
  // into each row.
  for (const auto& c : kCases) {
    EXPECT_EQ(RunTemplate(c.src, Data(), funcs), std::string("exec: ") + c.want) << c.src;
  }
}

TEST(TemplateExec, OutputBeforeAnErrorIsKept) {
  // The text written before the failing action stays in out, and nothing after it is written.
  auto set = TemplateSet::Parse({{"t", "ok {{.A.B}} never"}}, {});
  ASSERT_TRUE(set.ok());
  std::string out;
  Status st = (*set)->Execute("t", MapOf({{"A", Value(1)}}), nullptr, &out);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(out, "ok ");
}

TEST(TemplateExec, UnboundedRecursionStops) {
  // The template calls itself with no base case, so execution must end with a depth error. Only
  // that phrase is checked.
  std::string got = RunTemplate("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}");
  EXPECT_NE(got.find("exceeded maximum template depth"), std::string::npos) << got;
}

TEST(TemplateExec, ConcurrentExecutionsShareOneSet) {
  // Four threads each run 300 executions of one parsed set. Even threads pass their own override
  // map and odd threads pass nullptr, so both lookup paths run at once. The atomic counter
  // collects any failure or wrong output.
  FuncMap funcs{{"T", JoinFunc("T")}};
  auto set = TemplateSet::Parse({{"t", "{{range .L}}{{T .}}{{end}}{{.Name}}"}}, funcs);
  ASSERT_TRUE(set.ok());
  const std::string want = "T(a)T(b)T(c)Ann";
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the threads are still
    // running.
    threads.emplace_back([&, t] {
      Value data = Data();
      FuncMap mine{{"T", JoinFunc("T")}};
      for (int i = 0; i < 300; ++i) {
        std::string out;
        Status st = (*set)->Execute("t", data, t % 2 == 0 ? &mine : nullptr, &out);
        if (!st.ok() || out != want) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tq::tpl
