// Value: the dynamic data a template sees. A value is null, a bool, a 64-bit
// integer, a double, a text, trusted HTML, trusted script, a list or a map with
// text keys. Lists and maps are shared immutable nodes, so copying a value is
// cheap. Values are immutable once built and safe to read from many threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tq::tpl {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kHTML, kJS, kList, kMap };

  Value() = default;  // null
  Value(bool b);                  // NOLINT: implicit by design
  Value(int i);                   // NOLINT
  Value(int64_t i);               // NOLINT
  Value(double d);                // NOLINT
  Value(const char* s);           // NOLINT
  Value(std::string s);           // NOLINT
  Value(std::string_view s);      // NOLINT
  Value(ValueList list);          // NOLINT
  Value(ValueMap map);            // NOLINT

  // Trusted kinds: inserted without escaping where the context allows them.
  static Value HTML(std::string html);
  // Trusted HTML that shares `html` (null: the empty text) instead of copying it.
  static Value HTML(std::shared_ptr<const std::string> html);
  static Value JS(std::string script);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // Typed reads; each returns the zero value for another kind.
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsString() const;  // kString, kHTML and kJS
  const ValueList& AsList() const;
  const ValueMap& AsMap() const;

  // Map member by key, or nullptr (also for non-map values).
  const Value* Find(std::string_view key) const;

  // Template truth: false, 0, 0.0, null and empty text, list or map are false.
  bool Truthy() const;

  // The default printed form: texts as they are, integers in decimal, doubles in
  // the shortest form that reads back ("1e+06", "0.5"), bools "true"/"false",
  // null as the empty text, lists "[a b]" and maps "map[k:v]" with sorted keys.
  std::string ToText() const;
  // Appends the printed form to `out`.
  void AppendText(std::string* out) const;

  // A human name of the kind for error texts ("string", "map", ...).
  const char* KindName() const;

  // The same kind and the same content, lists and maps compared member by
  // member (shared nodes at once). Doubles compare as numbers.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  std::shared_ptr<const std::string> s_;
  std::shared_ptr<const ValueList> list_;
  std::shared_ptr<const ValueMap> map_;
};

}  // namespace tq::tpl
