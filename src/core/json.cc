/*
 * Writes nlohmann ordered_json values as JSON text by hand, and reads JSON objects into typed
 * fields without exceptions. Encode walks a value recursively, sending strings and keys to
 * AppendJSONString and doubles to AppendFloat. An empty indent gives the compact form; any other
 * indent puts each element on its own line, behind depth+1 copies of the indent. JsonReader looks
 * up every key through Member. Fail keeps only the first type error in status_, so later reads
 * still run but never replace that error.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace tq {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

// JSON has no NaN or Infinity, so those become null. to_chars without a precision gives the
// shortest text that reads back to the same double. Magnitudes in [1e-6, 1e21), and zero, are
// written in fixed form: 1.5 gives "1.5". Magnitudes outside that range use scientific form: 1e21
// gives "1e+21".
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // a != 0 keeps both 0 and -0 in fixed form, even though 0 is below 1e-6.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" becomes "1e-7".
    size_t n = s.size();
    // Only a two-digit negative exponent loses its leading zero. "1e+21" keeps its sign because
    // the check needs '-'. "1e-100" is left alone because s[n-4] is then '-', not 'e'.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  out += s;
}

void Encode(std::string& out, const Json& v, std::string_view indent, int depth) {
  // Starts a line indented to nesting level d; it is only called when indent is non-empty.
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value (what a failed non-throwing parse yields) is written as null, the same as
    // binary data below.
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      // Empty containers return early, so the indented form prints "[]" instead of a bracket
      // followed by a newline.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) newline(depth + 1);
        Encode(out, item, indent, depth + 1);
      }
      // The closing bracket goes on its own line at the parent's depth. With indent "  ", [1,2]
      // becomes "[\n  1,\n  2\n]".
      if (!indent.empty()) newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // ordered_json iterates members in insertion order, so keys come out in the order they were
      // added, not sorted.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!indent.empty()) newline(depth + 1);
        AppendJSONString(out, it.key());
        out.push_back(':');
        // The space after the colon appears only in the indented form; the compact form writes
        // "key":value.
        if (!indent.empty()) out.push_back(' ');
        Encode(out, it.value(), indent, depth + 1);
      }
      if (!indent.empty()) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// Type names for JsonReader error messages. Null, discarded and binary values all report as
// "null".
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace

// Copies runs of plain bytes whole. Every other byte below 0x80 is escaped one at a time. Bytes
// from 0x80 up are decoded as UTF-8 code points, so multibyte text passes through unchanged unless
// it is invalid or U+2028/U+2029.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // A run of printable ASCII that needs no escape goes out at once.
    size_t run = i;
    while (run < n) {
      const unsigned char b = static_cast<unsigned char>(s[run]);
      // The run stops at control bytes, at any byte with the high bit set, and at the five
      // characters escaped below. Byte 0x7F counts as part of a run.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (d.invalid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string EncodeJSON(const Json& value) {
  std::string out;
  Encode(out, value, "", 0);
  return out;
}

std::string EncodeJSONIndent(const Json& value, std::string_view indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  // allow_exceptions=false makes malformed text yield a discarded value instead of throwing. The
  // caller only gets the fixed message "invalid json".
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return InvalidArgument("invalid json");
  return v;
}

Json StringListJSON(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// Only the pointer is kept, so the object must outlive the reader and every sub-reader built from
// it.
JsonReader::JsonReader(const Json* object, std::string path)
    : object_(object), path_(std::move(path)) {}

// A missing key and an explicit JSON null both give nullptr, which is why every reader method
// leaves its field untouched in both cases. A null or non-object object_ also gives nullptr.
const Json* JsonReader::Member(const char* key) const {
  if (object_ == nullptr || !object_->is_object()) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

bool JsonReader::Has(const char* key) const { return Member(key) != nullptr; }

// Unlike Member, this tells an explicit null apart from a missing key. The optional, list and map
// readers use it to clear their field.
bool JsonReader::IsNull(const char* key) const {
  if (object_ == nullptr || !object_->is_object()) return false;
  auto it = object_->find(key);
  return it != object_->end() && it->is_null();
}

// A path of "server" and key "port" give "server.port". At the top level, path_ is empty and the
// key stands alone.
std::string JsonReader::Path(const char* key) const {
  return path_.empty() ? std::string(key) : path_ + "." + key;
}

// Later failures are dropped, so status() always names the first bad field.
void JsonReader::Fail(const char* key, const char* want, const Json& got) {
  if (!status_.ok()) return;
  status_ = InvalidArgument(Path(key) + ": cannot read " + TypeName(got) + " as " + want);
}

void JsonReader::Str(const char* key, std::string* out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return Fail(key, "a text", *v);
  *out = v->get<std::string>();
}

// Values that parse as unsigned go through the second branch. 9223372036854775808 exceeds
// INT64_MAX and fails, while 5 is stored as 5. Floats such as 1.5 fail as "an integer".
void JsonReader::Int(const char* key, int64_t* out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(key, "a 64-bit integer", *v);
    *out = static_cast<int64_t>(u);
    return;
  }
  Fail(key, "an integer", *v);
}

void JsonReader::Bool(const char* key, bool* out) {
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Fail(key, "true or false", *v);
  *out = v->get<bool>();
}

// An explicit null empties the optional, while a missing key leaves it as it was.
void JsonReader::OptBool(const char* key, std::optional<bool>* out) {
  if (IsNull(key)) {
    out->reset();
    return;
  }
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return Fail(key, "true or false", *v);
  *out = v->get<bool>();
}

// The new list is built aside and moved in only when every item is text. A non-text item therefore
// leaves *out unchanged.
void JsonReader::StrList(const char* key, std::vector<std::string>* out) {
  if (IsNull(key)) {
    out->clear();
    return;
  }
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return Fail(key, "a list of texts", *v);
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(key, "a list of texts", *v);
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
}

// This merges rather than replaces: keys already in *out stay, and null members are skipped rather
// than erased. With {"a":true,"b":1}, "a" is written before "b" fails, so the partial update
// stays.
void JsonReader::BoolMap(const char* key, std::map<std::string, bool>* out) {
  if (IsNull(key)) {
    out->clear();
    return;
  }
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Fail(key, "an object", *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_boolean()) return Fail(key, "an object of true or false", *v);
    (*out)[it.key()] = it.value().get<bool>();
  }
}

void JsonReader::StrMap(const char* key, std::map<std::string, std::string>* out) {
  if (IsNull(key)) {
    out->clear();
    return;
  }
  const Json* v = Member(key);
  if (v == nullptr) return;
  if (!v->is_object()) return Fail(key, "an object", *v);
  // Same merge rules as BoolMap. Members before the first non-text one are already stored when
  // Fail runs.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return Fail(key, "an object of texts", *v);
    (*out)[it.key()] = it.value().get<std::string>();
  }
}

}  // namespace tq
