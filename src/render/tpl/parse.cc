// The template parser: see internal/parse.h.
#include "render/tpl/internal/parse.h"

#include <cerrno>
#include <cstdlib>

#include "render/tpl/internal/builtins.h"
#include "render/tpl/internal/lex.h"

namespace tq::tpl::internal {
namespace {

// Turns one template source into parse trees. Run lexes the text into tokens, and a recursive
// descent from ParseList down to ParseOperand consumes them through Peek and Next. The main
// template's tree is reserved first in the output vector, and each {{define}} or {{block}} body is
// appended as its own tree. vars_ is a scope stack whose index is the runtime slot, so slots are
// reused once a scope closes and each tree records its peak count. depth_ counts open blocks,
// defines and parentheses against kMaxNesting, and any error ends the whole parse.
constexpr int kMaxNesting = 200;

// How a ParseList call ended: at {{end}}, at {{else}} or at the end of input. Each caller decides
// which of these is legal for it.
enum class Stop { kEnd, kElse, kEOF };

// Which declaration forms ParsePipeline accepts: none (template arguments and parenthesized
// pipelines), one variable (actions, if, with) or up to two (range, as in $i, $e := .).
enum class DeclMode { kNone, kOne, kTwo };

// Keywords are plain identifier tokens, so a keyword check compares the token text.
bool IsKeyword(const Token& t, std::string_view word) {
  return t.kind == Tok::kIdent && t.text == word;
}

class Parser {
 public:
  // src_ is a view of src.text, so the Source must outlive the parser.
  Parser(int source, const Source& src, const FuncMap& funcs)
      : source_(source), name_(src.name), src_(src.text), funcs_(funcs) {}

  // The main tree's index is reserved before parsing so it precedes every tree that define and
  // block append. The reference to it is taken only afterwards, because those push_backs can
  // reallocate the vector. Slot 0 is bound to $.
  Status Run(std::vector<Tree>* out) {
    uint32_t err_pos = 0;
    Status st = Lex(src_, &toks_, &err_pos);
    if (!st.ok()) return Fail(err_pos, st.message());
    out_ = out;
    size_t root = out_->size();
    out_->push_back(Tree{});
    vars_ = {{"$", 0}};
    max_slots_ = 1;
    std::vector<Node> list;
    Stop stop;
    st = ParseList(&list, &stop, true);
    if (!st.ok()) return st;
    // At top level only the end of input may end the list. A stray {{end}} or {{else}} is reported
    // at the keyword just consumed.
    if (stop != Stop::kEOF) return Fail(prev_pos_, stop == Stop::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
    Tree& t = (*out_)[root];
    t.name = name_;
    t.source = source_;
    t.root = std::move(list);
    t.slots = max_slots_;
    return Status::OK();
  }

 private:
  const Token& Peek() const { return toks_[i_]; }
  // Next never advances past the EOF token, so at the end Peek and Next keep returning it.
  // prev_pos_ records the last consumed position for errors found after the fact.
  const Token& Next() {
    const Token& t = toks_[i_];
    prev_pos_ = t.pos;
    if (t.kind != Tok::kEOF) ++i_;
    return t;
  }

  // The message carries the template name and 1-based line, e.g. "template: page:3: unexpected
  // ...".
  Status Fail(uint32_t pos, std::string_view message) const {
    int line = 0, col = 0;
    LineCol(src_, pos, &line, &col);
    return InvalidArgument("template: " + name_ + ":" + std::to_string(line) + ": " +
                           std::string(message));
  }

  // Structural tokens are named in words; all other tokens show their quoted text.
  std::string Describe(const Token& t) const {
    switch (t.kind) {
      case Tok::kClose: return "\"}}\"";
      case Tok::kEOF: return "end of input";
      case Tok::kText: return "text";
      default: return "\"" + std::string(t.text) + "\"";
    }
  }

  Status Expect(Tok kind, std::string_view context) {
    const Token& t = Next();
    if (t.kind == kind) return Status::OK();
    return Fail(t.pos, "unexpected " + Describe(t) + " in " + std::string(context));
  }

  // The new slot is the current stack height, so a variable declared after an inner scope closed
  // reuses that scope's slot, while max_slots_ keeps the peak. Example: with vars_ = [$, $x],
  // declaring $y gives slot 2 and raises max_slots_ to 3.
  int Declare(const std::string& name) {
    int slot = static_cast<int>(vars_.size());
    vars_.push_back({name, slot});
    if (slot + 1 > max_slots_) max_slots_ = slot + 1;
    return slot;
  }

  // The search runs from the top of the stack, so the innermost declaration of a name shadows
  // outer ones. -1 means the name is undeclared.
  int Lookup(std::string_view name) const {
    for (size_t k = vars_.size(); k-- > 0;) {
      if (vars_[k].first == name) return vars_[k].second;
    }
    return -1;
  }

  // Parses nodes until {{end}}, {{else}} or the end of input; the stopping
  // action's "{{" and keyword are consumed ("}}" too for end).
  Status ParseList(std::vector<Node>* out, Stop* stop, bool top) {
    while (true) {
      const Token& t = Next();
      if (t.kind == Tok::kEOF) {
        *stop = Stop::kEOF;
        return Status::OK();
      }
      if (t.kind == Tok::kText) {
        Node n;
        n.kind = NodeKind::kText;
        n.pos = t.pos;
        n.raw = t.text;
        out->push_back(std::move(n));
        continue;
      }
      // t is "{{".
      const Token& k = Peek();
      // {{end}} must be closed at once. {{else}} leaves its "}}", or a following "if" or "with",
      // for ParseControl to read.
      if (IsKeyword(k, "end")) {
        Next();
        Status st = Expect(Tok::kClose, "end");
        if (!st.ok()) return st;
        *stop = Stop::kEnd;
        return Status::OK();
      }
      if (IsKeyword(k, "else")) {
        Next();
        *stop = Stop::kElse;
        return Status::OK();
      }
      // top is passed down so that define and block are allowed only in the outermost list.
      Status st = ParseAction(out, top);
      if (!st.ok()) return st;
    }
  }

  Status ParseAction(std::vector<Node>* out, bool top) {
    const Token& k = Peek();
    if (k.kind == Tok::kIdent) {
      if (k.text == "if" || k.text == "with" || k.text == "range") {
        Next();
        // k still refers to the consumed token after Next, because toks_ is not modified while
        // parsing.
        NodeKind kind = k.text == "if" ? NodeKind::kIf : k.text == "with" ? NodeKind::kWith : NodeKind::kRange;
        Node n;
        Status st = ParseControl(kind, k.pos, &n);
        if (!st.ok()) return st;
        out->push_back(std::move(n));
        return Status::OK();
      }
      if (k.text == "define") {
        Next();
        // A define is rejected inside any block. It is also rejected inside another define, since
        // define bodies are parsed with top false.
        if (!top || depth_ > 0) return Fail(k.pos, "unexpected {{define}} inside a block");
        return ParseDefine(k.pos, nullptr);
      }
      if (k.text == "template" || k.text == "block") {
        Next();
        return ParseTemplateCall(k.text == "block", k.pos, out, top);
      }
      if (k.text == "break" || k.text == "continue") {
        Next();
        bool is_break = k.text == "break";
        // range_depth_ counts enclosing range bodies. It is reset inside a define and lowered
        // before a range's else branch, so break and continue are rejected there.
        if (range_depth_ == 0) {
          return Fail(k.pos, is_break ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        }
        Status st = Expect(Tok::kClose, is_break ? "{{break}}" : "{{continue}}");
        if (!st.ok()) return st;
        Node n;
        n.kind = is_break ? NodeKind::kBreak : NodeKind::kContinue;
        n.pos = k.pos;
        out->push_back(std::move(n));
        return Status::OK();
      }
    }
    // Anything else is an output action, which may declare or assign one variable, as in {{$x :=
    // .Name}}. A declared variable stays in scope until the enclosing scope is truncated.
    auto pipe = std::make_shared<Pipeline>();
    Status st = ParsePipeline(pipe.get(), DeclMode::kOne, Tok::kClose, "command");
    if (!st.ok()) return st;
    Node n;
    n.kind = NodeKind::kAction;
    n.pos = pipe->pos;
    n.pipe = std::move(pipe);
    out->push_back(std::move(n));
    return Status::OK();
  }

  // After "{{if", "{{with", "{{range" (or "{{else if" / "{{else with").
  Status ParseControl(NodeKind kind, uint32_t pos, Node* n) {
    // Each level of an else-if chain is its own ParseControl call, so a long chain also counts
    // toward kMaxNesting.
    if (++depth_ > kMaxNesting) return Fail(pos, "blocks nested too deeply");
    const char* word = kind == NodeKind::kIf ? "if" : kind == NodeKind::kWith ? "with" : "range";
    n->kind = kind;
    n->pos = pos;
    // mark is taken before the pipeline so that variables it declares, such as range's $i and $e,
    // are visible in both the body and the else branch. They are removed only at the end.
    size_t mark = vars_.size();
    auto pipe = std::make_shared<Pipeline>();
    Status st = ParsePipeline(pipe.get(), kind == NodeKind::kRange ? DeclMode::kTwo : DeclMode::kOne,
                              Tok::kClose, word);
    if (!st.ok()) return st;
    n->pipe = std::move(pipe);
    if (kind == NodeKind::kRange) ++range_depth_;
    Stop stop;
    size_t body_mark = vars_.size();
    st = ParseList(&n->body, &stop, false);
    // Variables declared in the body are dropped before the else branch is parsed.
    vars_.resize(body_mark);
    if (kind == NodeKind::kRange) --range_depth_;
    if (!st.ok()) return st;
    if (stop == Stop::kEOF) return Fail(prev_pos_, std::string("unexpected end of input in {{") + word + "}}");
    // {{else if ...}} and {{else with ...}} parse as a nested node of the same kind inside alt.
    // That nested call consumes the shared {{end}}, so no end is read here. Any other word after
    // else, such as range, fails in Expect.
    if (stop == Stop::kElse) {
      n->has_alt = true;
      const Token& k = Peek();
      if ((kind == NodeKind::kIf && IsKeyword(k, "if")) || (kind == NodeKind::kWith && IsKeyword(k, "with"))) {
        Next();
        Node nested;
        st = ParseControl(kind, k.pos, &nested);
        if (!st.ok()) return st;
        n->alt.push_back(std::move(nested));
      } else {
        st = Expect(Tok::kClose, "else");
        if (!st.ok()) return st;
        st = ParseList(&n->alt, &stop, false);
        vars_.resize(body_mark);
        if (!st.ok()) return st;
        // A plain else must be the last branch: a second {{else}} or running out of input is an
        // error.
        if (stop == Stop::kElse) return Fail(prev_pos_, std::string("expected {{end}} after {{else}} in {{") + word + "}}");
        if (stop == Stop::kEOF) return Fail(prev_pos_, std::string("unexpected end of input in {{") + word + "}}");
      }
    }
    vars_.resize(mark);
    --depth_;
    return Status::OK();
  }

  // Template names must be string literals, interpreted or raw, and are unquoted with the same
  // rules as string constants.
  Status ParseName(std::string* name, std::string_view context) {
    const Token& t = Next();
    if (t.kind != Tok::kString && t.kind != Tok::kRawString) {
      return Fail(t.pos, "expected a quoted template name in " + std::string(context));
    }
    if (!Unquote(t.text, name)) return Fail(t.pos, "bad quoted template name " + std::string(t.text));
    return Status::OK();
  }

  // After "{{define": the name, "}}", the body and "{{end}}". With `name` set
  // (a block), the name has been read already and the opening "}}" too.
  Status ParseDefine(uint32_t pos, const std::string* block_name) {
    std::string name;
    if (block_name != nullptr) {
      name = *block_name;
    } else {
      Status st = ParseName(&name, "{{define}}");
      if (!st.ok()) return st;
      st = Expect(Tok::kClose, "{{define}}");
      if (!st.ok()) return st;
    }
    // A define body gets a fresh frame: only $ in slot 0, its own peak slot count and no enclosing
    // range. It therefore cannot see outer variables or break out of a loop around a block.
    auto saved_vars = std::move(vars_);
    int saved_max = max_slots_;
    int saved_range = range_depth_;
    vars_ = {{"$", 0}};
    max_slots_ = 1;
    range_depth_ = 0;
    // Raising depth_ makes any define or block met in the body fail the depth_ > 0 check.
    ++depth_;
    Tree tree;
    tree.name = name;
    tree.source = source_;
    Stop stop;
    Status st = ParseList(&tree.root, &stop, false);
    if (!st.ok()) return st;
    if (stop != Stop::kEnd) {
      // An unclosed define is reported at the define keyword's position; a stray else is reported
      // at the else.
      return Fail(stop == Stop::kElse ? prev_pos_ : pos,
                  stop == Stop::kElse ? "unexpected {{else}} in {{define}}"
                                      : "unexpected end of input in {{define " + std::string("\"") + name + "\"}}");
    }
    tree.slots = max_slots_;
    out_->push_back(std::move(tree));
    --depth_;
    vars_ = std::move(saved_vars);
    max_slots_ = saved_max;
    range_depth_ = saved_range;
    return Status::OK();
  }

  Status ParseTemplateCall(bool block, uint32_t pos, std::vector<Node>* out, bool top) {
    const char* word = block ? "{{block}}" : "{{template}}";
    Node n;
    n.kind = NodeKind::kTemplate;
    n.pos = pos;
    Status st = ParseName(&n.text, word);
    if (!st.ok()) return st;
    // The argument pipeline is optional and may not declare variables. Without it the "}}" is
    // consumed here; otherwise ParsePipeline consumes it.
    if (Peek().kind != Tok::kClose) {
      auto pipe = std::make_shared<Pipeline>();
      st = ParsePipeline(pipe.get(), DeclMode::kNone, Tok::kClose, word);
      if (!st.ok()) return st;
      n.pipe = std::move(pipe);
    } else {
      Next();
    }
    // A block is both a define and a call. Its body becomes a tree under the same name, and the
    // call node is still emitted so the block renders in place.
    if (block) {
      if (!top || depth_ > 0) return Fail(pos, "unexpected {{block}} inside a block");
      st = ParseDefine(pos, &n.text);
      if (!st.ok()) return st;
    }
    out->push_back(std::move(n));
    return Status::OK();
  }

  // Parses "[decl] command {| command}" and the closing token `close`.
  Status ParsePipeline(Pipeline* p, DeclMode mode, Tok close, std::string_view context) {
    // The declaration is found by lookahead. If the first $var is not followed by :=, = or a
    // comma, i_ is rewound and the variable is parsed as an ordinary operand.
    p->pos = Peek().pos;
    std::vector<std::string> names;
    if (mode != DeclMode::kNone && Peek().kind == Tok::kVar) {
      size_t save = i_;
      const Token& v1 = Next();
      if (Peek().kind == Tok::kDeclare || Peek().kind == Tok::kAssign) {
        names.emplace_back(v1.text);
        p->assign = Next().kind == Tok::kAssign;
      } else if (mode == DeclMode::kTwo && Peek().kind == Tok::kComma) {
        Next();
        const Token& v2 = Next();
        if (v2.kind != Tok::kVar) return Fail(v2.pos, "range can only initialize variables");
        const Token& d = Next();
        if (d.kind != Tok::kDeclare && d.kind != Tok::kAssign) {
          return Fail(d.pos, "expected := or = after range variables");
        }
        p->assign = d.kind == Tok::kAssign;
        names.emplace_back(v1.text);
        names.emplace_back(v2.text);
      } else {
        i_ = save;
      }
      // Assignment (=) resolves existing slots before the commands are parsed. An unknown name
      // fails at the first variable's position.
      if (!names.empty() && p->assign) {
        for (const auto& nm : names) {
          int slot = Lookup(nm);
          if (slot < 0) return Fail(v1.pos, "undefined variable \"" + nm + "\"");
          p->decl.push_back(slot);
        }
      }
    }
    while (true) {
      const Token& t = Peek();
      if (t.kind == close) {
        Next();
        break;
      }
      if (t.kind == Tok::kEOF || t.kind == Tok::kClose || t.kind == Tok::kRParen) {
        return Fail(t.pos, "unexpected " + Describe(t) + " in " + std::string(context));
      }
      Command c;
      Status st = ParseCommand(&c);
      if (!st.ok()) return st;
      // Only the first stage may be a plain value; later stages must start with a function.
      // Example: {{. | printf "%v"}} parses, while {{. | .Name}} fails as stage 2.
      if (!p->cmds.empty() && c.args[0].kind != OpKind::kFunc) {
        return Fail(c.pos, "non executable command in pipeline stage " + std::to_string(p->cmds.size() + 1));
      }
      p->cmds.push_back(std::move(c));
      if (Peek().kind == Tok::kPipe) {
        Next();
        // A trailing pipe, as in {{. |}}, is caught here rather than as an empty command.
        if (Peek().kind == close) return Fail(Peek().pos, "missing command after \"|\"");
      }
    }
    if (p->cmds.empty()) return Fail(p->pos, "missing value for " + std::string(context));
    // Names declared with := get slots only after the commands are parsed. So {{$x := $x}} reads
    // an outer $x, or fails if there is none.
    if (!names.empty() && !p->assign) {
      for (const auto& nm : names) {
        p->decl.push_back(Declare(nm));
      }
    }
    p->decl_names = std::move(names);
    // reads_var looks at each command's direct operands and one level into nested pipelines, whose
    // own flag already covers their inner levels.
    for (const Command& c : p->cmds) {
      for (const Operand& o : c.args) {
        if (o.kind == OpKind::kVar || (o.kind == OpKind::kPipe && o.pipe->reads_var)) p->reads_var = true;
      }
    }
    // simple marks a pipeline with no declaration and a single dot, variable or constant operand.
    if (p->decl.empty() && p->cmds.size() == 1 && p->cmds[0].args.size() == 1) {
      OpKind k = p->cmds[0].args[0].kind;
      p->simple = k == OpKind::kDot || k == OpKind::kVar || k == OpKind::kConst;
    }
    return Status::OK();
  }

  // Operands must be separated by spaces, except that "(" may follow directly. A command with
  // arguments must start with a function. A bare nil is rejected as a command, though nil may
  // still be an argument.
  Status ParseCommand(Command* c) {
    c->pos = Peek().pos;
    while (true) {
      const Token& t = Peek();
      if (t.kind == Tok::kPipe || t.kind == Tok::kClose || t.kind == Tok::kRParen || t.kind == Tok::kEOF) break;
      if (!c->args.empty() && !t.space_before && t.kind != Tok::kLParen) {
        return Fail(t.pos, "missing space before " + Describe(t));
      }
      Operand o;
      Status st = ParseOperand(&o);
      if (!st.ok()) return st;
      c->args.push_back(std::move(o));
    }
    if (c->args.empty()) return Fail(c->pos, "empty command");
    const Operand& head = c->args[0];
    if (c->args.size() > 1 && head.kind != OpKind::kFunc) {
      return Fail(c->pos, "can't give argument to non-function " + OperandText(head));
    }
    if (head.kind == OpKind::kConst && head.constant.IsNull() && c->args.size() == 1 && head.text == "nil") {
      return Fail(c->pos, "nil is not a command");
    }
    return Status::OK();
  }

  Status ParseFields(Operand* o) {
    // Collects field tokens attached without spaces, so $x.A.B gives fields A and B. substr(1)
    // drops each token's leading dot.
    while (Peek().kind == Tok::kField && !Peek().space_before) {
      o->fields.emplace_back(Next().text.substr(1));
    }
    return Status::OK();
  }

  Status ParseOperand(Operand* o) {
    const Token& t = Next();
    o->pos = t.pos;
    switch (t.kind) {
      case Tok::kDot:
        o->kind = OpKind::kDot;
        // A bare dot cannot be followed directly by a field; fields on dot arrive as kField tokens
        // instead.
        if (Peek().kind == Tok::kField && !Peek().space_before) return Fail(Peek().pos, "unexpected . after term \".\"");
        return Status::OK();
      case Tok::kField:
        o->kind = OpKind::kDot;
        o->fields.emplace_back(t.text.substr(1));
        return ParseFields(o);
      case Tok::kVar: {
        o->kind = OpKind::kVar;
        o->text.assign(t.text);
        o->var = Lookup(t.text);
        if (o->var < 0) return Fail(t.pos, "undefined variable \"" + std::string(t.text) + "\"");
        return ParseFields(o);
      }
      case Tok::kLParen: {
        // Parentheses share depth_ and its limit with blocks. depth_ is lowered before the status
        // check.
        if (++depth_ > kMaxNesting) return Fail(t.pos, "parentheses nested too deeply");
        auto pipe = std::make_shared<Pipeline>();
        Status st = ParsePipeline(pipe.get(), DeclMode::kNone, Tok::kRParen, "parenthesized pipeline");
        --depth_;
        if (!st.ok()) return st;
        o->kind = OpKind::kPipe;
        o->pipe = std::move(pipe);
        return ParseFields(o);
      }
      case Tok::kIdent: {
        o->kind = OpKind::kFunc;
        o->func.name.assign(t.text);
        // Functions from the caller's map take precedence over builtins of the same name. The
        // stored pointer points into funcs_, so that map must not change after parsing.
        auto it = funcs_.find(o->func.name);
        if (it != funcs_.end()) {
          o->func.func = &it->second;
        } else {
          o->func.builtin = BuiltinIndex(t.text);
          if (o->func.builtin < 0) return Fail(t.pos, "function \"" + o->func.name + "\" not defined");
        }
        break;
      }
      case Tok::kString:
      case Tok::kRawString: {
        std::string s;
        if (!Unquote(t.text, &s)) return Fail(t.pos, "bad quoted text " + std::string(t.text));
        o->constant = Value(std::move(s));
        break;
      }
      case Tok::kChar: {
        int64_t r = 0;
        if (!UnquoteChar(t.text, &r)) return Fail(t.pos, "bad character constant " + std::string(t.text));
        o->constant = Value(r);
        break;
      }
      case Tok::kNumber: {
        Status st = ParseNumber(t, &o->constant);
        if (!st.ok()) return st;
        break;
      }
      case Tok::kBool:
        o->constant = Value(t.text == "true");
        break;
      // nil leaves constant at its default; ParseCommand recognises it by its text.
      case Tok::kNil:
        break;
      default:
        return Fail(t.pos, "unexpected " + Describe(t) + " in operand");
    }
    // Constants and functions keep their source text for OperandText. A field directly after them,
    // as in "x".A, is an error.
    o->text.assign(t.text);
    if (Peek().kind == Tok::kField && !Peek().space_before) {
      return Fail(Peek().pos, "unexpected . after term " + Describe(t));
    }
    return Status::OK();
  }

  // Underscores are removed first. A leading 0 followed by x, o or b in either case picks the
  // base. Any other leading 0 without ., e or E means octal, so 0755 is 493 while 0.5 stays
  // decimal. Example: -0x1_0 becomes -0x10, which gives base 16, digits 10 and the value -16.
  Status ParseNumber(const Token& t, Value* out) {
    std::string s;
    for (char c : t.text) {
      if (c != '_') s.push_back(c);
    }
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    auto bad = [&] { return Fail(t.pos, "bad number syntax: \"" + std::string(t.text) + "\""); };
    int base = 10;
    std::string_view digits = body;
    if (body.size() > 1 && body[0] == '0') {
      char p = static_cast<char>(body[1] | 0x20);
      if (p == 'x') base = 16, digits = body.substr(2);
      else if (p == 'o') base = 8, digits = body.substr(2);
      else if (p == 'b') base = 2, digits = body.substr(2);
      else if (body.find_first_of(".eE") == std::string_view::npos) base = 8, digits = body.substr(1);
    }
    // In hex, e is a digit, so only . or p marks a hexadecimal float. A float is passed whole to
    // strtod, sign included.
    bool is_float = base == 10 ? body.find_first_of(".eE") != std::string_view::npos
                               : base == 16 && digits.find_first_of(".pP") != std::string_view::npos;
    if (is_float) {
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size() || errno == ERANGE) return bad();
      *out = Value(d);
      return Status::OK();
    }
    if (digits.empty()) return bad();
    std::string ds(digits);
    errno = 0;
    char* end = nullptr;
    unsigned long long u = std::strtoull(ds.c_str(), &end, base);
    if (end != ds.c_str() + ds.size() || errno == ERANGE) return bad();
    // The magnitude may reach INT64_MAX + 1 only when the number is negative. 0 - u then wraps to
    // INT64_MIN, so -9223372036854775808 is accepted.
    if (u > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return bad();
    int64_t v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    *out = Value(v);
    return Status::OK();
  }

  int source_;
  std::string name_;
  std::string_view src_;
  const FuncMap& funcs_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  uint32_t prev_pos_ = 0;
  std::vector<Tree>* out_ = nullptr;
  std::vector<std::pair<std::string, int>> vars_;
  int max_slots_ = 1;
  int range_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

Status ParseSource(int source, const Source& src, const FuncMap& funcs, std::vector<Tree>* out) {
  return Parser(source, src, funcs).Run(out);
}

void LineCol(std::string_view src, uint32_t pos, int* line, int* col) {
  if (pos > src.size()) pos = static_cast<uint32_t>(src.size());
  int l = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (src[i] == '\n') {
      ++l;
      line_start = i + 1;
    }
  }
  *line = l;
  *col = static_cast<int>(pos - line_start);
}

// Rebuilds an operand's text for messages. A dot with fields prints as .A.B, and constants reuse
// their source token text.
std::string OperandText(const Operand& o) {
  std::string s;
  switch (o.kind) {
    case OpKind::kDot:
      if (o.fields.empty()) s = ".";
      break;
    case OpKind::kVar: s = o.text; break;
    case OpKind::kConst: s = o.text; break;
    case OpKind::kFunc: s = o.func.name; break;
    case OpKind::kPipe: s = "(" + PipelineText(*o.pipe) + ")"; break;
  }
  for (const auto& f : o.fields) {
    s += ".";
    s += f;
  }
  return s;
}

std::string CommandText(const Command& c) {
  std::string s;
  for (size_t k = 0; k < c.args.size(); ++k) {
    if (k > 0) s += " ";
    s += OperandText(c.args[k]);
  }
  return s;
}

// Example: declared names $i and $e with := and the commands . and printf "x" print as $i, $e := .
// | printf "x".
std::string PipelineText(const Pipeline& p) {
  std::string s;
  for (size_t k = 0; k < p.decl_names.size(); ++k) {
    s += k > 0 ? ", " : "";
    s += p.decl_names[k];
  }
  if (!p.decl_names.empty()) s += p.assign ? " = " : " := ";
  for (size_t k = 0; k < p.cmds.size(); ++k) {
    if (k > 0) s += " | ";
    s += CommandText(p.cmds[k]);
  }
  return s;
}

}  // namespace tq::tpl::internal
