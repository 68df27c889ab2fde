// Helpers for the template tests: one-template runs and value builders.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "render/tpl/template.h"

namespace tq::tpl {

// Parses `src` as the template "t" and executes it on `data`. Returns the
// output, or "parse: MESSAGE" / "exec: MESSAGE" on failure.
inline std::string RunTemplate(const std::string& src, const Value& data = Value(), FuncMap funcs = {},
                               const FuncMap* overrides = nullptr) {
  auto set = TemplateSet::Parse({{"t", src}}, std::move(funcs));
  if (!set.ok()) return "parse: " + set.status().message();
  std::string out;
  Status st = (*set)->Execute("t", data, overrides, &out);
  if (!st.ok()) return "exec: " + st.message();
  return out;
}

inline Value MapOf(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(ValueMap(members));
}

inline Value ListOf(std::initializer_list<Value> items) { return Value(ValueList(items)); }

// A function returning its arguments' printed forms joined by ",".
inline Func JoinFunc(std::string prefix) {
  return [prefix](std::span<const Value> args) -> Result<Value> {
    std::string s = prefix + "(";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) s += ",";
      s += args[i].ToText();
    }
    return Value(s + ")");
  };
}

}  // namespace tq::tpl
