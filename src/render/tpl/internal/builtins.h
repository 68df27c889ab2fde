// The built-in functions. Each receives its evaluated arguments as pointers and
// stores its result in `*result`. "and" and "or" evaluate their arguments
// lazily and are run by the executor itself (their `fn` is null).
#pragma once

#include <span>
#include <string_view>

#include "core/status.h"
#include "render/tpl/value.h"

namespace tq::tpl::internal {

using BuiltinFn = Status (*)(std::span<const Value* const> args, Value* result);

struct Builtin {
  const char* name;
  BuiltinFn fn;
  int min_args;
  int max_args;  // -1: any number
};

enum BuiltinId { kBuiltinAnd = 0, kBuiltinOr = 1 };

// The built-in with `name`, or -1.
int BuiltinIndex(std::string_view name);
const Builtin& BuiltinAt(int index);

// print: the printed forms, a blank between two operands when neither is a
// text. printf: see printf.cc.
void AppendSprint(std::string& out, std::span<const Value* const> args);
void AppendSprintf(std::string& out, std::string_view format, std::span<const Value* const> args);

}  // namespace tq::tpl::internal
