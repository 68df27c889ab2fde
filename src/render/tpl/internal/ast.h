// The parse tree of one template. Pipelines are immutable and shared between
// the context-specialised copies of a template made by the escaper; nodes are
// plain values, copied per specialisation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "render/tpl/internal/escapers.h"
#include "render/tpl/template.h"
#include "render/tpl/value.h"

namespace tq::tpl::internal {

// A function named in a template: a built-in (index into the built-in table)
// or a function of the set's FuncMap.
struct FuncRef {
  std::string name;
  int builtin = -1;
  const Func* func = nullptr;
};

struct Pipeline;

enum class OpKind : uint8_t {
  kDot,    // "." with optional fields: ".", ".A.B"
  kVar,    // "$x" with optional fields
  kConst,  // a literal
  kFunc,   // a function name: the call head of a command, or a niladic call as an argument
  kPipe,   // "(pipeline)" with optional fields
};

struct Operand {
  OpKind kind = OpKind::kConst;
  uint32_t pos = 0;
  std::vector<std::string> fields;  // applied in order to the base value
  int var = -1;                     // kVar: frame slot
  std::string text;                 // source form of a literal or a variable name
  Value constant;                   // kConst
  std::shared_ptr<const Pipeline> pipe;  // kPipe
  FuncRef func;                     // kFunc
};

struct Command {
  uint32_t pos = 0;
  std::vector<Operand> args;  // args[0] is the head
};

struct Pipeline {
  uint32_t pos = 0;
  std::vector<int> decl;  // variable slots declared or assigned
  std::vector<std::string> decl_names;
  bool assign = false;  // "=" rather than ":="
  std::vector<Command> cmds;
  // No declaration and one command of one operand that reads a value in place
  // (".A.B", "$x.A", a literal): evaluated without a scratch value.
  bool simple = false;
  // Some operand reads a variable: the value may be a variable's own, which a
  // later assignment replaces.
  bool reads_var = false;
};

enum class NodeKind : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeKind kind = NodeKind::kText;
  uint32_t pos = 0;
  std::string_view raw;                  // kText: the template text, a view into the source
  std::string text;                      // kText: the text to write; kTemplate: the callee name
  std::shared_ptr<const Pipeline> pipe;  // kAction, kIf, kRange, kWith, kTemplate (may be null)
  Escaper escaper;                       // kAction
  std::vector<Node> body;                // kIf, kRange, kWith
  std::vector<Node> alt;                 // the else branch
  bool has_alt = false;
  int callee = -1;                       // kTemplate: index of the compiled callee
};

// One template as parsed.
struct Tree {
  std::string name;
  int source = 0;  // index of the source it was parsed from
  std::vector<Node> root;
  int slots = 1;   // variable slots a frame needs ($ included)
};

// Source forms for error texts: "<.A.B>", "<index .L 1>".
std::string PipelineText(const Pipeline& p);
std::string CommandText(const Command& c);
std::string OperandText(const Operand& o);

// Line (1-based) and column (0-based byte offset in the line) of `pos`.
void LineCol(std::string_view src, uint32_t pos, int* line, int* col);

}  // namespace tq::tpl::internal
