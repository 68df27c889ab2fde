// Contextual escaping at parse time: follows the HTML context through each
// template's text, decides the escaper of every printing action, removes HTML
// comments from the text, and makes a copy of each called template for every
// context it is called in. See internal/set.h.
#include <set>

#include "render/tpl/internal/context.h"
#include "render/tpl/internal/set.h"

namespace tq::tpl::internal {
namespace {

// Nested Specialise calls deeper than this fail.
constexpr int kMaxSpecialiseDepth = 500;

using MemoKey = std::pair<std::string, uint64_t>;

// index points into the output list. end starts as the start context and holds the real end once
// done is set.
struct MemoEntry {
  int index = -1;
  Context end;
  bool done = false;
  bool recursed = false;  // reached again while being analysed
};

// Builds one copy of a template for each pair of name and start context, memoises its end context,
// and has Walk record, in that copy, the escaper of each action, the processed text and the callee
// of each call.
class Analyzer {
 public:
  Analyzer(const std::vector<Source>& sources, const std::map<std::string, const Tree*, std::less<>>& trees,
           std::vector<std::unique_ptr<Compiled>>* out)
      : sources_(sources), trees_(trees), out_(out) {}

  // The copy of `name` for start context `c`: its index and end context.
  Status Specialise(const std::string& name, const Context& c, const Compiled* caller, uint32_t pos,
                    int* index, Context* end) {
    // The key includes the whole context, so each distinct start context gets its own copy.
    MemoKey key{name, c.Key()};
    auto it = memo_.find(key);
    if (it != memo_.end()) {
      // A recursive call: assume the template ends where it starts; checked
      // when its analysis completes.
      if (!it->second.done) it->second.recursed = true;
      *index = it->second.index;
      *end = it->second.end;
      return Status::OK();
    }
    auto tree = trees_.find(name);
    if (tree == trees_.end()) {
      // The caller is null only for the entry points that CompileAll starts.
      if (caller == nullptr) return InvalidArgument("template: \"" + name + "\" is undefined");
      return Fail(*caller, pos, "template \"" + name + "\" is undefined");
    }
    if (depth_ >= kMaxSpecialiseDepth) return Fail(*caller, pos, "templates call each other too deeply");
    // The copy is added and memoised before its body is walked, so a recursive call finds its
    // index. root is copied, so Walk writes into the copy and never into the shared tree.
    int idx = static_cast<int>(out_->size());
    auto copy = std::make_unique<Compiled>();
    copy->name = name;
    copy->source = tree->second->source;
    copy->root = tree->second->root;
    copy->slots = tree->second->slots;
    Compiled& t = *copy;
    out_->push_back(std::move(copy));
    memo_[key] = MemoEntry{idx, c, false, false};
    // log_ keeps the keys in the order they were added, so Rollback can erase them.
    log_.push_back(key);
    Context e = c;
    ++depth_;
    Status st = Walk(t.root, &e, t);
    --depth_;
    if (!st.ok()) return st;
    MemoEntry& m = memo_[key];
    // Recursive calls used the start context as the end. A different real end would make those
    // results wrong, so it is refused.
    if (m.recursed && !(e == c)) {
      return Fail(t, t.root.empty() ? 0 : t.root.back().pos,
                  "cannot compute the output context of recursive template \"" + name +
                      "\": it starts in " + c.String() + " and ends in " + e.String());
    }
    m.done = true;
    m.end = e;
    *index = idx;
    *end = e;
    return Status::OK();
  }

  size_t Mark() const { return log_.size(); }

  // Forgets the copies made since `mark` (after an analysis failed).
  void Rollback(size_t mark) {
    while (log_.size() > mark) {
      memo_.erase(log_.back());
      log_.pop_back();
    }
    loop_exits_.clear();
    depth_ = 0;
  }

  // Turns the byte offset into a line number of the template's source for the message.
  Status Fail(const Compiled& t, uint32_t pos, const std::string& message) const {
    const Source& src = sources_[static_cast<size_t>(t.source)];
    int line = 0, col = 0;
    LineCol(src.text, pos, &line, &col);
    return InvalidArgument("template: " + src.name + ":" + std::to_string(line) + ": " + message);
  }

 private:
  Status Walk(std::vector<Node>& list, Context* c, const Compiled& t) {
    for (Node& n : list) {
      Status st = WalkNode(n, c, t);
      if (!st.ok()) return st;
    }
    return Status::OK();
  }

  Status JoinBranches(const char* word, const Compiled& t, uint32_t pos, const Context& a, const Context& b,
                      Context* out) {
    if (Join(a, b, out)) return Status::OK();
    return Fail(t, pos, std::string("{{") + word + "}} branches end in different contexts: " + a.String() +
                            ", " + b.String());
  }

  Status WalkNode(Node& n, Context* c, const Compiled& t) {
    switch (n.kind) {
      case NodeKind::kText: {
        std::string out;
        std::string why;
        Context before = *c;
        // n.raw is kept and only n.text is overwritten, so every copy reads the original text.
        if (!Transition(c, n.raw, &out, &why)) return Fail(t, n.pos, why + " (in " + before.String() + ")");
        n.text = std::move(out);
        return Status::OK();
      }
      case NodeKind::kAction: {
        // An action that declares variables prints nothing. It gets a default escaper and leaves
        // the context unchanged.
        if (!n.pipe->decl.empty()) {
          n.escaper = Escaper{};
          return Status::OK();
        }
        Context after;
        std::string why;
        if (!EscaperFor(*c, &n.escaper, &after, &why)) {
          return Fail(t, n.pos, "{{" + PipelineText(*n.pipe) + "}} " + why);
        }
        *c = after;
        return Status::OK();
      }
      case NodeKind::kIf:
      case NodeKind::kWith: {
        // Both branches start from the current context. Without an else branch, b stays the
        // unchanged start.
        Context a = *c;
        Status st = Walk(n.body, &a, t);
        if (!st.ok()) return st;
        Context b = *c;
        if (n.has_alt) {
          st = Walk(n.alt, &b, t);
          if (!st.ok()) return st;
        }
        return JoinBranches(n.kind == NodeKind::kIf ? "if" : "with", t, n.pos, a, b, c);
      }
      case NodeKind::kRange: return WalkRange(n, c, t);
      case NodeKind::kTemplate: {
        Context end;
        // The callee gets a copy for the current context, and its end context becomes the context
        // after the call.
        Status st = Specialise(n.text, *c, &t, n.pos, &n.callee, &end);
        if (!st.ok()) return st;
        *c = end;
        return Status::OK();
      }
      case NodeKind::kBreak:
      case NodeKind::kContinue:
        // Records the context as an exit of the innermost range. The rest of the body is dead.
        loop_exits_.back().push_back(*c);
        *c = Context{};
        c->state = State::kDead;
        return Status::OK();
    }
    return Status::OK();
  }

  // The body runs any number of times: it must end in the context it starts
  // in, up to the normalisations Join allows; the start is widened until it
  // is stable.
  Status WalkRange(Node& n, Context* c, const Compiled& t) {
    // For example, starting in kJS with js at kRegexp, the body "{{.}}" ends in kDivOp. The join
    // turns js into kUnknown. On the second pass the body again ends in kDivOp, the join gives the
    // same widened start, and the loop is stable.
    Context start = *c;
    bool stable = false;
    for (int pass = 0; pass < 4 && !stable; ++pass) {
      loop_exits_.emplace_back();
      Context e = start;
      Status st = Walk(n.body, &e, t);
      std::vector<Context> exits = std::move(loop_exits_.back());
      loop_exits_.pop_back();
      if (!st.ok()) return st;
      // Each break or continue exit is merged into the body's end context.
      for (const Context& x : exits) {
        Context j;
        st = JoinBranches("range", t, n.pos, e, x, &j);
        if (!st.ok()) return st;
        e = j;
      }
      Context j;
      st = JoinBranches("range", t, n.pos, start, e, &j);
      if (!st.ok()) return st;
      stable = j == start;
      start = j;
    }
    if (!stable) return Fail(t, n.pos, "{{range}} branches end in different contexts: " + start.String());
    Context after = start;
    // The else branch runs when there are no iterations. It starts from the original context and
    // merges with the loop result.
    if (n.has_alt) {
      Context a = *c;
      Status st = Walk(n.alt, &a, t);
      if (!st.ok()) return st;
      Context j;
      st = JoinBranches("range", t, n.pos, after, a, &j);
      if (!st.ok()) return st;
      after = j;
    }
    *c = after;
    return Status::OK();
  }

  const std::vector<Source>& sources_;
  const std::map<std::string, const Tree*, std::less<>>& trees_;
  std::vector<std::unique_ptr<Compiled>>* out_;
  // Holds copies keyed by template name and context key.
  std::map<MemoKey, MemoEntry> memo_;
  std::vector<MemoKey> log_;
  // A stack with one list of break and continue exits for each range being walked.
  std::vector<std::vector<Context>> loop_exits_;
  int depth_ = 0;
};

// Gathers every name called anywhere in the nested bodies, whatever the context.
void CollectCalls(const std::vector<Node>& list, std::set<std::string, std::less<>>* called) {
  for (const Node& n : list) {
    if (n.kind == NodeKind::kTemplate) called->insert(n.text);
    CollectCalls(n.body, called);
    CollectCalls(n.alt, called);
  }
}

}  // namespace

// Each named template is specialised as an entry point from a default Context, and it must end
// cleanly. The memo is shared, so copies made for earlier entries are reused. A failure in a
// template that others call is recorded and rolled back, while a failure in any other template
// stops the whole compile.
Status CompileAll(const std::vector<Source>& sources, const std::vector<Tree>& trees,
                  std::vector<std::unique_ptr<Compiled>>* compiled,
                  std::map<std::string, int, std::less<>>* entries,
                  std::map<std::string, Status, std::less<>>* entry_errors) {
  // A later definition of a name replaces an earlier one.
  std::map<std::string, const Tree*, std::less<>> by_name;
  for (const Tree& t : trees) by_name[t.name] = &t;
  std::set<std::string, std::less<>> called;
  for (const auto& [name, t] : by_name) CollectCalls(t->root, &called);

  Analyzer a(sources, by_name, compiled);
  for (const auto& [name, tree] : by_name) {
    size_t mark = a.Mark();
    int index = -1;
    Context end;
    Status st = a.Specialise(name, Context{}, nullptr, 0, &index, &end);
    if (st.ok() && !EndsCleanly(end)) {
      // A Compiled with only its source set, used to report the error at the end of the template's
      // text.
      Compiled probe;
      probe.source = tree->source;
      const std::string& text = sources[static_cast<size_t>(tree->source)].text;
      // For example, a final text node at offset 100 with raw "abc" moves the position to 103,
      // kept within the source length.
      uint32_t pos = tree->root.empty() ? 0 : tree->root.back().pos;
      if (!tree->root.empty() && tree->root.back().kind == NodeKind::kText) {
        pos += static_cast<uint32_t>(tree->root.back().raw.size());
      }
      if (pos > text.size()) pos = static_cast<uint32_t>(text.size());
      st = a.Fail(probe, pos, "template \"" + name + "\" ends in a non-text context: " + end.String());
    }
    if (st.ok()) {
      (*entries)[name] = index;
    } else if (called.count(name) > 0) {
      // A fragment used inside other templates; it cannot run on its own.
      (*entry_errors)[name] = st;
      a.Rollback(mark);
    } else {
      return st;
    }
  }
  return Status::OK();
}

}  // namespace tq::tpl::internal
