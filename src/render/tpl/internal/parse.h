// The template parser: one source into its parse trees.
#pragma once

#include <vector>

#include "core/status.h"
#include "render/tpl/internal/ast.h"
#include "render/tpl/template.h"

namespace tq::tpl::internal {

// Parses `src` (the source with index `source`) into trees: the source's own
// template (named by the source) first, then one per {{define}} and {{block}}.
// Function names resolve against `funcs`, then the built-ins; `funcs` must
// outlive the trees. Errors: "template: NAME:LINE: MESSAGE".
Status ParseSource(int source, const Source& src, const FuncMap& funcs, std::vector<Tree>* out);

}  // namespace tq::tpl::internal
