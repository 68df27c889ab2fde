// TemplateSet: see template.h.
#include "render/tpl/template.h"

#include <algorithm>

#include "render/tpl/internal/parse.h"
#include "render/tpl/internal/set.h"

namespace tq::tpl {

// Builds a template set once in Parse and only reads it afterwards. Parse copies the sources and
// function map into its Impl, parses every source into one shared vector of trees numbered by
// source index, and compiles them together. CompileAll fills the compiled code, a name-to-entry
// map and errors kept per name. Execute, Has and Names read only these tables, and Parse hands the
// set out as a shared pointer to const.
TemplateSet::TemplateSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TemplateSet::~TemplateSet() = default;

Result<std::shared_ptr<const TemplateSet>> TemplateSet::Parse(const std::vector<Source>& sources,
                                                              FuncMap funcs) {
  auto impl = std::make_unique<Impl>();
  // Parse trees keep views into these texts and pointers into this map, so
  // neither changes after this point.
  impl->sources = sources;
  impl->funcs = std::move(funcs);
  std::vector<internal::Tree> trees;
  for (size_t i = 0; i < impl->sources.size(); ++i) {
    // The first failing source stops the build; its error already names the template and line.
    Status st = internal::ParseSource(static_cast<int>(i), impl->sources[i], impl->funcs, &trees);
    if (!st.ok()) return st;
  }
  Status st = internal::CompileAll(impl->sources, trees, &impl->compiled, &impl->entries, &impl->entry_errors);
  if (!st.ok()) return st;
  return std::shared_ptr<const TemplateSet>(new TemplateSet(std::move(impl)));
}

Status TemplateSet::Execute(std::string_view name, const Value& data, const FuncMap* overrides,
                            std::string* out) const {
  auto it = impl_->entries.find(name);
  if (it == impl_->entries.end()) {
    auto bad = impl_->entry_errors.find(name);
    // A name whose compilation failed returns that stored error instead of "undefined".
    if (bad != impl_->entry_errors.end()) return bad->second;
    return NotFoundError("template: \"" + std::string(name) + "\" is undefined");
  }
  return internal::ExecuteCompiled(impl_->compiled, impl_->sources, it->second, data, overrides, out);
}

bool TemplateSet::Has(std::string_view name) const {
  return impl_->entries.count(name) > 0 || impl_->entry_errors.count(name) > 0;
}

std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> names;
  names.reserve(impl_->entries.size() + impl_->entry_errors.size());
  for (const auto& [name, index] : impl_->entries) names.push_back(name);
  for (const auto& [name, status] : impl_->entry_errors) names.push_back(name);
  // Both maps are merged, so failed names are listed too; sorting turns them into one ordered
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tq::tpl
