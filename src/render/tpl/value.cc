// Value: see value.h.
#include "render/tpl/value.h"

#include <algorithm>

#include "render/tpl/internal/numbers.h"

namespace tq::tpl {
namespace {

// Static empties let every typed read return a reference, for a wrong kind or a missing node,
// without allocating.
const std::string kEmptyString;
const ValueList kEmptyList;
const ValueMap kEmptyMap;

}  // namespace

Value::Value(bool b) : kind_(Kind::kBool), b_(b) {}
Value::Value(int i) : kind_(Kind::kInt), i_(i) {}
Value::Value(int64_t i) : kind_(Kind::kInt), i_(i) {}
Value::Value(double d) : kind_(Kind::kFloat), d_(d) {}
// An empty text, list or map holds no node: every read treats a missing
// node as empty, and pages carry many empty fields.
Value::Value(const char* s) : kind_(Kind::kString) {
  if (s != nullptr && *s != '\0') s_ = std::make_shared<const std::string>(s);
}
Value::Value(std::string s) : kind_(Kind::kString) {
  if (!s.empty()) s_ = std::make_shared<const std::string>(std::move(s));
}
Value::Value(std::string_view s) : kind_(Kind::kString) {
  if (!s.empty()) s_ = std::make_shared<const std::string>(s);
}
Value::Value(ValueList list) : kind_(Kind::kList) {
  if (!list.empty()) list_ = std::make_shared<const ValueList>(std::move(list));
}
Value::Value(ValueMap map) : kind_(Kind::kMap) {
  if (!map.empty()) map_ = std::make_shared<const ValueMap>(std::move(map));
}

// Building through the text constructor keeps an empty text node-free before the kind is retagged.
Value Value::HTML(std::string html) {
  Value v(std::move(html));
  v.kind_ = Kind::kHTML;
  return v;
}

// Unlike the text constructors, a non-null empty string keeps its node here; reads still give "".
Value Value::HTML(std::shared_ptr<const std::string> html) {
  Value v;
  v.kind_ = Kind::kHTML;
  v.s_ = std::move(html);
  return v;
}

Value Value::JS(std::string script) {
  Value v(std::move(script));
  v.kind_ = Kind::kJS;
  return v;
}

// The reads check only the kind, so AsInt on 2.5 gives 0 rather than 2, and AsFloat on 3 gives 0.
bool Value::AsBool() const { return kind_ == Kind::kBool && b_; }
int64_t Value::AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }
double Value::AsFloat() const { return kind_ == Kind::kFloat ? d_ : 0; }

const std::string& Value::AsString() const {
  if ((kind_ == Kind::kString || kind_ == Kind::kHTML || kind_ == Kind::kJS) && s_) return *s_;
  return kEmptyString;
}

const ValueList& Value::AsList() const {
  return kind_ == Kind::kList && list_ ? *list_ : kEmptyList;
}

const ValueMap& Value::AsMap() const { return kind_ == Kind::kMap && map_ ? *map_ : kEmptyMap; }

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kMap || !map_) return nullptr;
  // Small records (the common case) are scanned: most keys differ in length,
  // so few bytes are compared at all.
  if (map_->size() <= 8) {
    // Length is compared before bytes. Map keys are unique, so the first match is the only one,
    // just as find would give.
    for (const auto& [k, v] : *map_) {
      if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin())) return &v;
    }
    return nullptr;
  }
  // std::less<> allows lookup by string_view without building a std::string.
  auto it = map_->find(key);
  return it == map_->end() ? nullptr : &it->second;
}

// A missing node reads false, like an empty one. A NaN double compares unequal to 0, so it is
// true.
bool Value::Truthy() const {
  switch (kind_) {
    case Kind::kNull: return false;
    case Kind::kBool: return b_;
    case Kind::kInt: return i_ != 0;
    case Kind::kFloat: return d_ != 0;
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS: return s_ && !s_->empty();
    case Kind::kList: return list_ && !list_->empty();
    case Kind::kMap: return map_ && !map_->empty();
  }
  return false;
}

// Text kinds are appended raw, so escaping is left to the caller. Nesting recurses: [1, "a",
// [true]] prints "[1 a [true]]". Map entries follow std::map order, so keys come out sorted
// bytewise.
void Value::AppendText(std::string* out) const {
  switch (kind_) {
    case Kind::kNull: return;
    case Kind::kBool: out->append(b_ ? "true" : "false"); return;
    case Kind::kInt: internal::AppendInt(*out, i_); return;
    case Kind::kFloat: internal::AppendFloatShortest(*out, d_); return;
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS: out->append(AsString()); return;
    case Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& v : AsList()) {
        if (!first) out->push_back(' ');
        first = false;
        v.AppendText(out);
      }
      out->push_back(']');
      return;
    }
    case Kind::kMap: {
      out->append("map[");
      bool first = true;
      for (const auto& [k, v] : AsMap()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k);
        out->push_back(':');
        v.AppendText(out);
      }
      out->push_back(']');
      return;
    }
  }
}

std::string Value::ToText() const {
  // The text kinds return a copy of the stored string at once, skipping the append path.
  if (kind_ == Kind::kString || kind_ == Kind::kHTML || kind_ == Kind::kJS) return AsString();
  std::string out;
  AppendText(&out);
  return out;
}

const char* Value::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kHTML: return "html";
    case Kind::kJS: return "js";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
  }
  // Reached only for a Kind value outside the enumerators.
  return "null";
}

// Kinds must match, so int 1 and float 1.0 differ, and so do a text and HTML with the same bytes.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.b_ == b.b_;
    case Value::Kind::kInt: return a.i_ == b.i_;
    case Value::Kind::kFloat: return a.d_ == b.d_;
    case Value::Kind::kString:
    case Value::Kind::kHTML:
    // The same node, or two null nodes for two empties, is equal without a content compare.
    // Otherwise an empty value with no node and one with an empty node still compare as "" == "".
    case Value::Kind::kJS: return a.s_ == b.s_ || a.AsString() == b.AsString();
    // Vector and map equality recurse into this operator element by element, keys and values in
    // order.
    case Value::Kind::kList: return a.list_ == b.list_ || a.AsList() == b.AsList();
    case Value::Kind::kMap: return a.map_ == b.map_ || a.AsMap() == b.AsMap();
  }
  return false;
}

}  // namespace tq::tpl
