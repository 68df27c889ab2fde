// The inside of a TemplateSet: the sources (error positions and texts point
// into them), the FuncMap (calls point into it) and the compiled templates.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "render/tpl/internal/ast.h"
#include "render/tpl/template.h"

namespace tq::tpl::internal {

// A template specialised for the context it starts in, with the escaper of
// every action decided.
struct Compiled {
  std::string name;
  int source = 0;
  std::vector<Node> root;
  int slots = 1;
};

// Compiles every tree: each as an entry point in the text context, plus the
// specialised copies their {{template}} calls need. Fills `compiled`,
// `entries` (name -> index) and `entry_errors` (names that cannot be executed
// on their own but are only used from other templates).
Status CompileAll(const std::vector<Source>& sources, const std::vector<Tree>& trees,
                  std::vector<std::unique_ptr<Compiled>>* compiled,
                  std::map<std::string, int, std::less<>>* entries,
                  std::map<std::string, Status, std::less<>>* entry_errors);

// Runs compiled template `index` of `compiled` with `data`, appending to `out`.
Status ExecuteCompiled(const std::vector<std::unique_ptr<Compiled>>& compiled,
                       const std::vector<Source>& sources, int index, const Value& data,
                       const FuncMap* overrides, std::string* out);

}  // namespace tq::tpl::internal

namespace tq::tpl {

struct TemplateSet::Impl {
  std::vector<Source> sources;
  FuncMap funcs;
  std::vector<std::unique_ptr<internal::Compiled>> compiled;
  std::map<std::string, int, std::less<>> entries;
  std::map<std::string, Status, std::less<>> entry_errors;
};

}  // namespace tq::tpl
