// Template sets: a Go-style template language with contextual HTML escaping.
// A set is parsed once from named sources into an immutable TemplateSet; the
// escaping of every action is decided at parse time from where it stands in the
// HTML. A parsed set is safe to execute from many threads at once.
//
// Language: {{.Field.Sub}}, {{$}}, {{$x := pipeline}}, {{$x = pipeline}},
// pipelines with "|", function calls with arguments, parenthesised pipelines,
// literals (text "..." and `...`, numbers, true, false, nil), if / else if /
// else, range (with else, "$i, $e :=", break, continue), with / else,
// define / template / block, trimming markers {{- and -}}, comments {{/* */}},
// and the built-ins and, or, not, eq, ne, lt, le, gt, ge, len, index, print,
// printf. Field access on a map yields null for a missing key; on null, null.
//
// Escaping by context of each printing action:
//   element text, quoted attribute value  -> five-character HTML escape;
//                                            trusted HTML passes in element text
//   URL attribute (href, src, action, formaction, poster, cite, data, ...)
//                                         -> at the start of the URL a value must
//                                            be http(s), mailto, relative or a
//                                            fragment, else "#ZgotmplZ"; then
//                                            normalised / query-escaped and
//                                            attribute-escaped
//   <script> body                         -> JSON encoding (trusted script passes)
//   inside a JS string literal            -> JS string escape
//   <style> body, style attribute         -> CSS value filter ("ZgotmplZ")
//   HTML comment                          -> comments are dropped from output
// A template whose context cannot be decided (an action in an unquoted
// attribute value or in attribute-name position, branches ending in different
// contexts, an unterminated tag at the end) fails to parse with an error.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/status.h"
#include "render/tpl/value.h"

namespace tq::tpl {

// A template function: receives the evaluated arguments; an error stops the
// execution with the function's message.
using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::unordered_map<std::string, Func>;

struct Source {
  std::string name;  // the template's name ("doc.html")
  std::string text;
};

class TemplateSet {
 public:
  // Parses every source into one set. Each source becomes a template named by
  // its name; the {{define}}s inside it become templates of their own. A later
  // definition of a name replaces an earlier one. Every function a template
  // calls must be a built-in or a key of `funcs`. Every template is checked
  // as an entry point starting in element text; one that cannot run on its
  // own (it ends inside a tag, say) but is called from another template is
  // kept for its callers, and executing it directly returns its fault.
  // Errors: "template: NAME:LINE: MESSAGE" for syntax and escaping faults,
  // NAME being the source.
  static Result<std::shared_ptr<const TemplateSet>> Parse(const std::vector<Source>& sources,
                                                          FuncMap funcs);

  // Executes the named template with `data`, appending the output to `out`.
  // Functions in `overrides` (may be null) take precedence over the set's own
  // of the same name for this execution only; names that are not keys of the
  // set's FuncMap (the built-ins among them) are not looked up there.
  // Errors: template: "NAME" is undefined; or
  //         template: SOURCE:LINE:COL: executing "NAME" at <ACTION>: MESSAGE
  //         (COL is the byte offset of the action's part in its line)
  // On error `out` holds the output written up to the failure.
  Status Execute(std::string_view name, const Value& data, const FuncMap* overrides,
                 std::string* out) const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;  // sorted

  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  struct Impl;

 private:
  explicit TemplateSet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::tpl
