// Template execution: walks a compiled template over a value, appending the
// escaped output. Values are read in place through pointers; only computed
// results are stored, in scratch values owned by the evaluating frame.
#include <memory>

#include "render/tpl/internal/builtins.h"
#include "render/tpl/internal/set.h"

namespace tq::tpl::internal {
namespace {

// Limits nesting of template calls. Reaching the limit fails the run instead of recursing further.
constexpr int kMaxCallDepth = 200;
// Calls with up to this many arguments, and templates with up to kInlineSlots variables, use stack
// arrays instead of the heap.
constexpr size_t kInlineArgs = 6;
constexpr size_t kInlineSlots = 8;

// A shared null, returned for a missing map key and used as the dot of a template call without a
// pipeline.
const Value kNullValue;

// A variable: a view of a value that outlives the scope (data, a range
// element) or a value of its own.
struct Slot {
  // When `ref` is non-null, the variable views a value owned elsewhere; otherwise it holds `own`.
  const Value* ref = nullptr;
  Value own;
  const Value* Get() const { return ref != nullptr ? ref : &own; }
  void Bind(const Value* v) { ref = v; }
  // Takes the scratch value by move, which leaves `scratch` moved-from. Any other value is copied
  // into a local first, because `v` may point inside `own` itself, as in $x = $x.field.
  void Store(const Value* v, Value* scratch) {
    if (v == scratch) {
      own = std::move(*scratch);
    } else {
      Value copy = *v;
      own = std::move(copy);
    }
    ref = nullptr;
  }
};

// A frame is copied to give an inner scope a new dot; the copy shares `vars` with its parent
// frame.
struct Frame {
  const Compiled* tmpl;
  const Value* dot;
  Slot* vars;
};

enum class Flow { kNormal, kBreak, kContinue, kError };

// Runs one execution. Output goes to `out_`, and `err_` keeps only the first failure.
class Executor {
 public:
  Executor(const std::vector<std::unique_ptr<Compiled>>& compiled, const std::vector<Source>& sources,
           const FuncMap* overrides, std::string* out)
      : compiled_(compiled),
        sources_(sources),
        overrides_(overrides != nullptr && !overrides->empty() ? overrides : nullptr),
        out_(out) {}

  Status Run(int index, const Value& data) {
    // At depth 0 the depth check cannot fail, so the missing caller frame is never dereferenced.
    Call(index, &data, 0);
    return err_;
  }

 private:
  // Each template call gets fresh slots, with slot 0 bound to the dot. A break or continue that
  // reaches a call boundary becomes kNormal; only kError passes up.
  Flow Call(int index, const Value* dot, uint32_t pos_for_error, const Frame* caller = nullptr) {
    const Compiled& t = *compiled_[static_cast<size_t>(index)];
    if (depth_ >= kMaxCallDepth) {
      Fail(*caller, pos_for_error, "template \"" + t.name + "\"",
           "exceeded maximum template depth (" + std::to_string(kMaxCallDepth) + ")");
      return Flow::kError;
    }
    Slot inline_slots[kInlineSlots];
    std::unique_ptr<Slot[]> heap;
    Slot* slots = inline_slots;
    // Templates with more than kInlineSlots variables get their slots on the heap.
    if (static_cast<size_t>(t.slots) > kInlineSlots) {
      heap = std::make_unique<Slot[]>(static_cast<size_t>(t.slots));
      slots = heap.get();
    }
    slots[0].Bind(dot);
    Frame f{&t, dot, slots};
    ++depth_;
    Flow flow = Walk(t.root, f);
    --depth_;
    return flow == Flow::kError ? flow : Flow::kNormal;
  }

  void Fail(const Frame& f, uint32_t pos, const std::string& action, const std::string& message) {
    // Later failures are ignored, so the first message stands. The position is converted to
    // line:col in the template's own source.
    if (!err_.ok()) return;
    const Source& src = sources_[static_cast<size_t>(f.tmpl->source)];
    int line = 0, col = 0;
    LineCol(src.text, pos, &line, &col);
    err_ = Status(Code::kInvalidArgument, "template: " + src.name + ":" + std::to_string(line) + ":" +
                                              std::to_string(col) + ": executing \"" + f.tmpl->name +
                                              "\" at <" + action + ">: " + message);
  }

  Flow Walk(const std::vector<Node>& list, const Frame& f) {
    for (const Node& n : list) {
      switch (n.kind) {
        case NodeKind::kText:
          out_->append(n.text);
          break;
        case NodeKind::kAction: {
          // A simple pipeline is one operand read in place, with no scratch value and no copy.
          if (n.pipe->simple) {
            const Value* v = EvalOperand(n.pipe->cmds[0].args[0], f, nullptr);
            if (v == nullptr) return Flow::kError;
            AppendEscaped(*out_, *v, n.escaper, buf_);
            break;
          }
          Value scratch;
          const Value* v = EvalPipe(*n.pipe, f, &scratch);
          if (v == nullptr) return Flow::kError;
          // With kNone nothing is printed, but the pipeline has still run, including storing any
          // declared variable.
          if (n.escaper.esc != Esc::kNone) AppendEscaped(*out_, *v, n.escaper, buf_);
          break;
        }
        case NodeKind::kIf:
        case NodeKind::kWith: {
          Value scratch;
          const Value* v = n.pipe->simple ? EvalOperand(n.pipe->cmds[0].args[0], f, nullptr)
                                          : EvalPipe(*n.pipe, f, &scratch);
          if (v == nullptr) return Flow::kError;
          Flow flow = Flow::kNormal;
          if (v->Truthy()) {
            if (n.kind == NodeKind::kWith) {
              // The body may assign the variable the value came from.
              if (MayBeReassigned(*n.pipe, v, &scratch)) {
                Value copy = *v;
                scratch = std::move(copy);
                v = &scratch;
              }
              Frame inner = f;
              inner.dot = v;
              flow = Walk(n.body, inner);
            } else {
              flow = Walk(n.body, f);
            }
          } else if (n.has_alt) {
            flow = Walk(n.alt, f);
          }
          // A break, continue or error ends this list and passes to the enclosing range or call.
          if (flow != Flow::kNormal) return flow;
          break;
        }
        case NodeKind::kRange: {
          Flow flow = Range(n, f);
          if (flow == Flow::kError) return flow;
          break;
        }
        case NodeKind::kTemplate: {
          Value scratch;
          const Value* dot = &kNullValue;
          if (n.pipe) {
            dot = EvalPipe(*n.pipe, f, &scratch);
            if (dot == nullptr) return Flow::kError;
          }
          // An error in the callee stops this walk; the callee's break and continue already ended
          // at the call boundary.
          if (Call(n.callee, dot, n.pos, &f) == Flow::kError) return Flow::kError;
          break;
        }
        case NodeKind::kBreak: return Flow::kBreak;
        case NodeKind::kContinue: return Flow::kContinue;
      }
    }
    return Flow::kNormal;
  }

  // Runs one iteration; false stops the loop (break or error).
  bool Iterate(const Node& n, const Frame& f, const Value* elem, Flow* flow) {
    Frame inner = f;
    inner.dot = elem;
    *flow = Walk(n.body, inner);
    if (*flow == Flow::kContinue) *flow = Flow::kNormal;
    return *flow == Flow::kNormal;
  }

  Flow Range(const Node& n, const Frame& f) {
    const Pipeline& p = *n.pipe;
    Value scratch;
    // EvalCommands rather than EvalPipe: declared names here are loop variables, not assigned the
    // collection.
    const Value* coll = EvalCommands(p, f, &scratch);
    if (coll == nullptr) return Flow::kError;
    // A collection read through a variable is copied, since the body could reassign that variable
    // while the loop holds references into it.
    if (coll != &scratch && p.reads_var) {
      // The body may assign the variable the collection came from.
      Value copy = *coll;
      scratch = std::move(copy);
      coll = &scratch;
    }
    // With two names, the first is the key and the second the element; with one name, it is the
    // element.
    Slot* key_slot = p.decl.size() == 2 ? &f.vars[p.decl[0]] : nullptr;
    Slot* elem_slot = p.decl.empty() ? nullptr : &f.vars[p.decl.back()];
    Flow flow = Flow::kNormal;
    bool any = false;
    switch (coll->kind()) {
      case Value::Kind::kList: {
        const ValueList& list = coll->AsList();
        any = !list.empty();
        for (size_t i = 0; i < list.size(); ++i) {
          if (key_slot != nullptr) {
            key_slot->ref = nullptr;
            // List keys are indexes as integers, stored in the slot since they exist only per
            // iteration.
            key_slot->own = Value(static_cast<int64_t>(i));
          }
          if (elem_slot != nullptr) elem_slot->Bind(&list[i]);
          if (!Iterate(n, f, &list[i], &flow)) break;
        }
        break;
      }
      case Value::Kind::kMap: {
        const ValueMap& map = coll->AsMap();
        any = !map.empty();
        for (const auto& [k, v] : map) {
          if (key_slot != nullptr) {
            key_slot->ref = nullptr;
            key_slot->own = Value(k);
          }
          if (elem_slot != nullptr) elem_slot->Bind(&v);
          if (!Iterate(n, f, &v, &flow)) break;
        }
        break;
      }
      case Value::Kind::kInt: {
        // An integer n iterates 0 to n-1, each value both key and element. If n is zero or
        // negative there are no iterations and the else branch runs.
        int64_t count = coll->AsInt();
        any = count > 0;
        for (int64_t i = 0; i < count; ++i) {
          Value iv(i);
          if (key_slot != nullptr) {
            key_slot->ref = nullptr;
            key_slot->own = iv;
          }
          // `iv` dies after the iteration, so it is stored by copy, not bound.
          if (elem_slot != nullptr) elem_slot->Store(&iv, nullptr);
          if (!Iterate(n, f, &iv, &flow)) break;
        }
        break;
      }
      // Null iterates zero times, so the else branch runs if present.
      case Value::Kind::kNull: break;
      default:
        Fail(f, p.pos, PipelineText(p), std::string("range can't iterate over ") + coll->KindName() + " " +
                                            coll->ToText());
        return Flow::kError;
    }
    if (flow == Flow::kError) return flow;
    // The else branch runs only when there was nothing to iterate. A loop ended by break is still
    // kNormal.
    if (!any && n.has_alt) return Walk(n.alt, f) == Flow::kError ? Flow::kError : Flow::kNormal;
    return Flow::kNormal;
  }

  // True when `v` may be a variable's own value rather than data or `scratch`.
  static bool MayBeReassigned(const Pipeline& p, const Value* v, const Value* scratch) {
    return v != scratch && (p.reads_var || !p.decl.empty());
  }

  // The value of a pipeline, stored into its declared variable if any.
  const Value* EvalPipe(const Pipeline& p, const Frame& f, Value* scratch) {
    // The result is stored into the first declared variable, and the slot's value is returned, so
    // later reads see the stored copy.
    const Value* v = EvalCommands(p, f, scratch);
    if (v == nullptr || p.decl.empty()) return v;
    Slot& slot = f.vars[p.decl[0]];
    slot.Store(v, scratch);
    return slot.Get();
  }

  const Value* EvalCommands(const Pipeline& p, const Frame& f, Value* scratch) {
    if (p.cmds.size() == 1) return EvalCommand(p.cmds[0], f, nullptr, scratch);
    // Command k writes into stage[k % 2] while reading the previous result from the other stage,
    // so its input is not overwritten. A result left in a stage is moved into `scratch` so it
    // outlives this function.
    Value stage[2];
    const Value* v = nullptr;
    for (size_t k = 0; k < p.cmds.size(); ++k) {
      Value* s = &stage[k % 2];
      v = EvalCommand(p.cmds[k], f, v, s);
      if (v == nullptr) return nullptr;
    }
    if (v == &stage[0] || v == &stage[1]) {
      *scratch = std::move(*const_cast<Value*>(v));
      return scratch;
    }
    return v;
  }

  const Value* EvalCommand(const Command& c, const Frame& f, const Value* final, Value* scratch) {
    const Operand& head = c.args[0];
    if (head.kind != OpKind::kFunc) return EvalOperand(head, f, scratch);
    return CallFunc(head.func, c, f, final, scratch);
  }

  // Missing map keys give null, and null passes through the remaining names, so .a.b on an empty
  // map is null. A field on any other kind fails.
  const Value* Fields(const Value* v, const Operand& o, const Frame& f) {
    for (const std::string& name : o.fields) {
      if (v->kind() == Value::Kind::kMap) {
        const Value* e = v->Find(name);
        v = e != nullptr ? e : &kNullValue;
      } else if (!v->IsNull()) {
        Fail(f, o.pos, OperandText(o), "can't evaluate field " + name + " in type " + v->KindName());
        return nullptr;
      }
    }
    return v;
  }

  const Value* EvalOperand(const Operand& o, const Frame& f, Value* scratch) {
    switch (o.kind) {
      case OpKind::kDot: return o.fields.empty() ? f.dot : Fields(f.dot, o, f);
      case OpKind::kVar: {
        const Value* v = f.vars[o.var].Get();
        return o.fields.empty() ? v : Fields(v, o, f);
      }
      case OpKind::kConst: return &o.constant;
      case OpKind::kFunc: {
        // A bare function name used as an operand is called with no arguments.
        return CallFuncArgs(o.func, nullptr, 0, o.pos, o, f, nullptr, scratch);
      }
      case OpKind::kPipe: {
        const Value* v = EvalCommands(*o.pipe, f, scratch);
        if (v == nullptr || o.fields.empty()) return v;
        // The fields may point into `scratch`; keep the result apart from it.
        Value base = v == scratch ? std::move(*scratch) : Value();
        const Value* from = v == scratch ? &base : v;
        const Value* r = Fields(from, o, f);
        if (r == nullptr) return nullptr;
        if (from == &base) {
          Value copy = *r;
          *scratch = std::move(copy);
          return scratch;
        }
        return r;
      }
    }
    return nullptr;
  }

  const Value* CallFunc(const FuncRef& fn, const Command& c, const Frame& f, const Value* final, Value* scratch) {
    return CallFuncArgs(fn, c.args.data() + 1, c.args.size() - 1, c.pos, c, f, final, scratch);
  }

  template <typename Where>
  const Value* CallFuncArgs(const FuncRef& fn, const Operand* args, size_t nargs, uint32_t pos, const Where& where,
                            const Frame& f, const Value* final, Value* scratch) {
    // A piped-in value counts as the last argument.
    size_t n = nargs + (final != nullptr ? 1 : 0);
    const Func* user = fn.func;
    // Overrides only replace user functions (those with fn.func set); builtins are always used as
    // they are.
    if (user != nullptr && overrides_ != nullptr) {
      auto it = overrides_->find(fn.name);
      if (it != overrides_->end()) user = &it->second;
    }
    if (user == nullptr) {
      const Builtin& b = BuiltinAt(fn.builtin);
      // Builtin arity is checked before any argument is evaluated; max_args below 0 means no upper
      // bound. For example, min 1 and max 2 given 3 reports "want 1 to 2 got 3".
      if (static_cast<int>(n) < b.min_args || (b.max_args >= 0 && static_cast<int>(n) > b.max_args)) {
        std::string want = b.max_args < 0                ? "at least " + std::to_string(b.min_args)
                           : b.min_args == b.max_args ? std::to_string(b.min_args)
                                                      : std::to_string(b.min_args) + " to " +
                                                            std::to_string(b.max_args);
        Fail(f, pos, Text(where), "wrong number of args for " + fn.name + ": want " + want + " got " +
                                      std::to_string(n));
        return nullptr;
      }
      // Builtins without a function pointer are and/or, which evaluate their arguments lazily.
      if (b.fn == nullptr) return AndOr(fn.builtin == kBuiltinAnd, args, nargs, f, final, scratch);
    }
    Value inline_vals[kInlineArgs];
    const Value* inline_ptrs[kInlineArgs];
    std::unique_ptr<Value[]> heap_vals;
    std::unique_ptr<const Value*[]> heap_ptrs;
    Value* vals = inline_vals;
    const Value** ptrs = inline_ptrs;
    if (n > kInlineArgs) {
      heap_vals = std::make_unique<Value[]>(n);
      heap_ptrs = std::make_unique<const Value*[]>(n);
      vals = heap_vals.get();
      ptrs = heap_ptrs.get();
    }
    for (size_t k = 0; k < nargs; ++k) {
      // Each argument gets its own vals[k] as scratch, so results do not overwrite one another.
      ptrs[k] = EvalOperand(args[k], f, &vals[k]);
      if (ptrs[k] == nullptr) return nullptr;
    }
    if (final != nullptr) ptrs[n - 1] = final;
    if (user != nullptr) {
      for (size_t k = 0; k < n; ++k) {
        // User functions take a contiguous span of values, so arguments read in place are copied
        // into `vals`. Builtins receive the pointers without copies.
        if (ptrs[k] != &vals[k]) vals[k] = *ptrs[k];
      }
      Result<Value> r = (*user)(std::span<const Value>(vals, n));
      if (!r.ok()) {
        Fail(f, pos, Text(where), "error calling " + fn.name + ": " + r.status().message());
        return nullptr;
      }
      *scratch = std::move(r).value();
      return scratch;
    }
    Status st = BuiltinAt(fn.builtin).fn(std::span<const Value* const>(ptrs, n), scratch);
    if (!st.ok()) {
      Fail(f, pos, Text(where), "error calling " + fn.name + ": " + st.message());
      return nullptr;
    }
    return scratch;
  }

  static std::string Text(const Command& c) { return CommandText(c); }
  static std::string Text(const Operand& o) { return OperandText(o); }

  // "and" returns the first false argument or the last; "or" the first true
  // one or the last. Later arguments are not evaluated.
  const Value* AndOr(bool is_and, const Operand* args, size_t nargs, const Frame& f, const Value* final,
                     Value* scratch) {
    Value tmp;
    const Value* v = nullptr;
    for (size_t k = 0; k < nargs; ++k) {
      v = EvalOperand(args[k], f, &tmp);
      if (v == nullptr) return nullptr;
      // Stops at the first argument whose truth decides the result, or returns the last explicit
      // argument when nothing is piped in.
      if (v->Truthy() != is_and || (k + 1 == nargs && final == nullptr)) {
        if (v == &tmp) {
          *scratch = std::move(tmp);
          return scratch;
        }
        return v;
      }
    }
    // A piped-in value may live in the previous stage's scratch: keep a copy.
    Value copy = *final;
    *scratch = std::move(copy);
    return scratch;
  }

  // `compiled_`, `sources_` and `overrides_` are borrowed and must outlive the executor. `buf_` is
  // the escaping scratch reused across actions.
  const std::vector<std::unique_ptr<Compiled>>& compiled_;
  const std::vector<Source>& sources_;
  const FuncMap* overrides_;
  std::string* out_;
  std::string buf_;
  Status err_;
  int depth_ = 0;
};

}  // namespace

// A fresh Executor is made per call, so error state and depth start clean.
Status ExecuteCompiled(const std::vector<std::unique_ptr<Compiled>>& compiled, const std::vector<Source>& sources,
                       int index, const Value& data, const FuncMap* overrides, std::string* out) {
  return Executor(compiled, sources, overrides, out).Run(index, data);
}

}  // namespace tq::tpl::internal
