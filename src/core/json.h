// JSON text: our own writer (compact and indented) over nlohmann-json values,
// and a reader that turns objects into records without exceptions.
// The writer: object members in insertion order (records insert in declaration
// order; maps insert their keys sorted), "<", ">", "&", U+2028, U+2029 escaped,
// invalid UTF-8 written as \ufffd, numbers in shortest round-trip form.
// Pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tq {

using Json = nlohmann::ordered_json;

// Compact form, no trailing newline.
std::string EncodeJSON(const Json& value);

// Indented form: each nested level on its own line behind `indent` repeated,
// empty objects and lists as "{}" and "[]", no trailing newline.
std::string EncodeJSONIndent(const Json& value, std::string_view indent);

// Appends `s` as a JSON string literal (quotes included) to `out`.
void AppendJSONString(std::string& out, std::string_view s);

// Parses JSON text. Failure: "invalid json: <reason>".
Result<Json> ParseJSON(std::string_view text);

// Builds a JSON list of texts ([] for an empty list).
Json StringListJSON(const std::vector<std::string>& list);

// JsonReader copies the members of one JSON object into fields. A key that is
// missing or null leaves the field as it is (an optional becomes empty on null);
// a value of the wrong type records the first error, named by its dotted path.
class JsonReader {
 public:
  JsonReader(const Json* object, std::string path);

  bool Has(const char* key) const;
  void Str(const char* key, std::string* out);
  void Int(const char* key, int64_t* out);
  void Bool(const char* key, bool* out);
  void OptBool(const char* key, std::optional<bool>* out);
  // A list replaces the field whole (null or [] empties it).
  void StrList(const char* key, std::vector<std::string>* out);
  // An object merges its members into the map (null empties it).
  void BoolMap(const char* key, std::map<std::string, bool>* out);
  void StrMap(const char* key, std::map<std::string, std::string>* out);
  // Calls `fn(JsonReader&)` for a nested object; returns false when the key is
  // missing or null (nothing called), and on a type error.
  template <typename F>
  bool Object(const char* key, F&& fn) {
    const Json* v = Member(key);
    if (v == nullptr) return false;
    if (!v->is_object()) {
      Fail(key, "an object", *v);
      return false;
    }
    JsonReader sub(v, Path(key));
    fn(sub);
    if (!sub.status_.ok() && status_.ok()) status_ = sub.status_;
    return true;
  }
  // Calls `fn(JsonReader&, size_t index)` for each object of a list; returns
  // false when the key is missing or null.
  template <typename F>
  bool ObjectList(const char* key, F&& fn) {
    const Json* v = Member(key);
    if (v == nullptr) return false;
    if (!v->is_array()) {
      Fail(key, "a list", *v);
      return false;
    }
    for (size_t i = 0; i < v->size(); ++i) {
      const Json& item = (*v)[i];
      std::string p = Path(key) + "[" + std::to_string(i) + "]";
      if (!item.is_object()) {
        if (status_.ok()) status_ = InvalidArgument(p + ": expected an object");
        continue;
      }
      JsonReader sub(&item, p);
      fn(sub, i);
      if (!sub.status_.ok() && status_.ok()) status_ = sub.status_;
    }
    return true;
  }
  // Calls `fn(key, JsonReader&)` for each member of an object of objects.
  template <typename F>
  bool ObjectMap(const char* key, F&& fn) {
    const Json* v = Member(key);
    if (v == nullptr) return false;
    if (!v->is_object()) {
      Fail(key, "an object", *v);
      return false;
    }
    for (auto it = v->begin(); it != v->end(); ++it) {
      std::string p = Path(key) + "." + it.key();
      if (!it.value().is_object()) {
        if (it.value().is_null()) continue;
        if (status_.ok()) status_ = InvalidArgument(p + ": expected an object");
        continue;
      }
      JsonReader sub(&it.value(), p);
      fn(it.key(), sub);
      if (!sub.status_.ok() && status_.ok()) status_ = sub.status_;
    }
    return true;
  }

  const Status& status() const { return status_; }

 private:
  const Json* Member(const char* key) const;  // null when missing or JSON null
  bool IsNull(const char* key) const;         // the key is present with a JSON null
  std::string Path(const char* key) const;
  void Fail(const char* key, const char* want, const Json& got);

  const Json* object_;
  std::string path_;
  Status status_;
};

}  // namespace tq
