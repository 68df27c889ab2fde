/*
 * Tests the JSON encoder, parser and typed reader. The cases cover string escaping and invalid
 * UTF-8, number formatting, compact and four-space indented layouts, and refusal of malformed
 * text. They also check that JsonReader fills caller variables only from fields present with the
 * right type, and records an error naming a field of the wrong type.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(EncodeJSON, EscapesLikeTheWireFormat) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", R"("plain")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3(", R"("a\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"中文", "\"中文\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.want) << c.in;
  }
}

// The quoted string is added after what out already holds, so the leading x stays. A NUL byte
// inside the input is kept and escaped instead of ending the string.
TEST(AppendJSONString, AppendsRunsAndEscapesInOrder) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"", R"(x"")"},
      {"abc<def>ghi&jkl", R"(x"abc\u003cdef\u003eghi\u0026jkl")"},
      {"say \"hi\"\n\tthen\\stop", R"(x"say \"hi\"\n\tthen\\stop")"},
      {"caf\xc3\xa9 ok\x7f end", "x\"caf\xc3\xa9 ok\x7f end\""},
      {"a\xe2\x80\xa8" "b\xff" "c", R"(x"a\u2028b\ufffdc")"},
      {std::string("a\0b", 3), R"(x"a\u0000b")"},
  };
  for (const auto& c : kCases) {
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Integral doubles print with no decimal point, like integers. 1e21 and 1e-7 print in exponent
// form, and 0.1 prints as 0.1.
TEST(EncodeJSON, NumbersInShortestForm) {
  EXPECT_EQ(EncodeJSON(Json(100)), "100");
  EXPECT_EQ(EncodeJSON(Json(-7)), "-7");
  EXPECT_EQ(EncodeJSON(Json(100.0)), "100");
  EXPECT_EQ(EncodeJSON(Json(37.5)), "37.5");
  EXPECT_EQ(EncodeJSON(Json(0.1)), "0.1");
  EXPECT_EQ(EncodeJSON(Json(1e21)), "1e+21");
  EXPECT_EQ(EncodeJSON(Json(1e-7)), "1e-7");
  EXPECT_EQ(EncodeJSON(Json(0.0)), "0");
}

// Object members come out in the order they were set, not sorted. A default Json is null.
TEST(EncodeJSON, CompactKeepsInsertionOrder) {
  Json o = Json::object();
  o["success"] = false;
  o["error_code"] = 404;
  o["message"] = "not found";
  EXPECT_EQ(EncodeJSON(o), R"({"success":false,"error_code":404,"message":"not found"})");
  EXPECT_EQ(EncodeJSON(Json::array()), "[]");
  EXPECT_EQ(EncodeJSON(Json::object()), "{}");
  EXPECT_EQ(EncodeJSON(Json()), "null");
}

// Each nesting level adds one copy of the given indent. Empty arrays and objects stay on one line
// as [] and {}.
TEST(EncodeJSONIndent, MatchesFourSpaceLayout) {
  Json o = Json::object();
  o["a"] = 1;
  o["b"] = Json::array({"x", "y"});
  o["c"] = Json::object();
  o["d"] = Json::array();
  o["e"] = Json::object({{"k", true}});
  EXPECT_EQ(EncodeJSONIndent(o, "    "),
            "{\n    \"a\": 1,\n    \"b\": [\n        \"x\",\n        \"y\"\n    ],\n"
            "    \"c\": {},\n    \"d\": [],\n    \"e\": {\n        \"k\": true\n    }\n}");
}

TEST(ParseJSON, RefusesBadText) {
  EXPECT_FALSE(ParseJSON("{").ok());
  EXPECT_FALSE(ParseJSON("").ok());
  ASSERT_TRUE(ParseJSON(R"({"a":[1,2]})").ok());
}

// A field that is null leaves its target untouched (n). BoolMap merges into the existing map, so y
// stays, while StrList replaces the old list. Reading the double 1.5 as an integer sets the
// reader's status to an error prefixed with the field name.
TEST(JsonReader, ReadsAndRefusesWrongTypes) {
  auto v = ParseJSON(R"({"s":"x","i":5,"b":true,"l":["a"],"n":null,"f":1.5,"m":{"x":false}})");
  ASSERT_TRUE(v.ok());
  std::string s = "keep";
  int64_t i = 0;
  bool b = false;
  std::vector<std::string> l = {"old"};
  std::string n = "untouched";
  std::map<std::string, bool> m = {{"y", true}};
  JsonReader r(&*v, "");
  r.Str("s", &s);
  r.Int("i", &i);
  r.Bool("b", &b);
  r.StrList("l", &l);
  r.Str("n", &n);
  r.BoolMap("m", &m);
  EXPECT_TRUE(r.status().ok());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(b);
  EXPECT_EQ(l, std::vector<std::string>{"a"});
  EXPECT_EQ(n, "untouched");
  EXPECT_EQ(m, (std::map<std::string, bool>{{"x", false}, {"y", true}}));

  int64_t f = 0;
  r.Int("f", &f);
  EXPECT_FALSE(r.status().ok());
  EXPECT_EQ(r.status().message(), "f: cannot read number as an integer");
}

}  // namespace
}  // namespace tq
