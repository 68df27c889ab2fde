/*
 * Checks Value directly: its printed form through ToText, its truth through Truthy, the accessors
 * that return zero values when the kind differs, and key lookup with Find. Lists and maps are
 * built with the helpers ListOf and MapOf. HTML and JS values are made through Value's factory
 * functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tpl_test_util.h"

namespace tq::tpl {
namespace {

TEST(TemplateValue, PrintedForms) {
  // Floats print in the shortest form that reads back exactly. The exponent form is used when the
  // decimal exponent is below -4 or at least 6: 123456 has exponent 5 and prints plainly, while
  // 1234567 has exponent 6. nil prints as nothing, so the list shows two spaces before "[]". Map
  // keys print sorted.
  const struct {
    Value value;
    const char* want;
  } kCases[] = {
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.5), "0.5"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1e100), "1e+100"},
      {Value(-0.0), "-0"},
      {Value(std::nan("")), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(), ""},
      {Value::HTML("<b>"), "<b>"},
      {ListOf({Value(1), Value("a"), Value(), ListOf({})}), "[1 a  []]"},
      {MapOf({{"b", Value(1)}, {"a", MapOf({{"x", Value(2.5)}})}}), "map[a:map[x:2.5] b:1]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.value.ToText(), c.want) << c.want;
  }
}

TEST(TemplateValue, Truth) {
  // The false values are nil, false, numeric zero, any empty string kind (HTML included), and
  // empty lists and maps. The string "0", a list holding only nil, and a map holding only a nil
  // member are all true.
  const Value kFalse[] = {Value(),   Value(false),      Value(0),          Value(0.0),
                          Value(""), Value::HTML(""),   Value(ValueList{}), Value(ValueMap{})};
  const Value kTrue[] = {Value(true), Value(-1), Value(0.1), Value("0"), Value::JS("x"),
                         ListOf({Value()}), MapOf({{"a", Value()}})};
  for (const auto& v : kFalse) EXPECT_FALSE(v.Truthy()) << v.KindName() << " " << v.ToText();
  for (const auto& v : kTrue) EXPECT_TRUE(v.Truthy()) << v.KindName() << " " << v.ToText();
}

TEST(TemplateValue, SharedHTMLIsTheTextItHolds) {
  // An HTML value built from a shared string holds that very string: AsString returns the same
  // object, as the address comparison proves. A null pointer behaves as empty HTML.
  auto text = std::make_shared<const std::string>("<ul><li>a</li></ul>");
  Value v = Value::HTML(text);
  EXPECT_EQ(v.kind(), Value::Kind::kHTML);
  EXPECT_EQ(&v.AsString(), text.get());
  EXPECT_TRUE(v.Truthy());
  EXPECT_EQ(v.ToText(), *text);
  Value none = Value::HTML(std::shared_ptr<const std::string>());
  EXPECT_EQ(none.kind(), Value::Kind::kHTML);
  EXPECT_EQ(none.AsString(), "");
  EXPECT_FALSE(none.Truthy());
  EXPECT_EQ(none.ToText(), "");
}

TEST(TemplateValue, ReadsOfAnotherKindAreZero) {
  // Each accessor returns a zero value for any other kind rather than converting: "true" is not a
  // bool, and 2.5 read as an integer is 0.
  Value n(5);
  EXPECT_EQ(n.AsString(), "");
  EXPECT_TRUE(n.AsList().empty());
  EXPECT_TRUE(n.AsMap().empty());
  EXPECT_EQ(n.Find("x"), nullptr);
  EXPECT_FALSE(Value("true").AsBool());
  EXPECT_EQ(Value(2.5).AsInt(), 0);
  EXPECT_EQ(Value(2).AsFloat(), 0.0);
  EXPECT_STREQ(Value::JS("x").KindName(), "js");
}

TEST(TemplateValue, FindInSmallAndLargeMaps) {
  // Find matches exact keys only, whether the map has 3 entries or 20: "titl" is not a prefix
  // match, and an empty key finds nothing.
  ValueMap big;
  for (int i = 0; i < 20; ++i) big["k" + std::to_string(i)] = Value(i);
  const Value small = MapOf({{"title", Value(1)}, {"tile", Value(2)}, {"url", Value(3)}});
  const Value large(big);
  ASSERT_NE(small.Find("tile"), nullptr);
  EXPECT_EQ(small.Find("tile")->AsInt(), 2);
  EXPECT_EQ(small.Find("titl"), nullptr);
  EXPECT_EQ(small.Find(""), nullptr);
  ASSERT_NE(large.Find("k17"), nullptr);
  EXPECT_EQ(large.Find("k17")->AsInt(), 17);
  EXPECT_EQ(large.Find("k20"), nullptr);
}

}  // namespace
}  // namespace tq::tpl
