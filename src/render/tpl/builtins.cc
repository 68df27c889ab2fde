// The built-in functions: see internal/builtins.h.
#include "render/tpl/internal/builtins.h"

#include <array>

namespace tq::tpl::internal {
namespace {

using Kind = Value::Kind;

// Comparison classes: texts of every kind compare with each other, integers
// and doubles compare numerically.
enum class Basic { kNull, kBool, kNumber, kText, kOther };

// Int and float share kNumber, and the three text kinds share kText. Lists, maps and every other
// kind fall into kOther and can't be compared at all.
Basic BasicOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return Basic::kNull;
    case Kind::kBool: return Basic::kBool;
    case Kind::kInt:
    case Kind::kFloat: return Basic::kNumber;
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS: return Basic::kText;
    default: return Basic::kOther;
  }
}

double AsDouble(const Value& v) {
  return v.kind() == Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsFloat();
}

// -1, 0, 1 into `*cmp`.
int CompareNumbers(const Value& a, const Value& b) {
  if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) {
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  }
  double x = AsDouble(a), y = AsDouble(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Null equals only null and can be compared with any basic kind without error. Any other mismatch,
// e.g. a number against a text, is an error rather than false.
Status Equal(const Value& a, const Value& b, bool* eq) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::kOther || kb == Basic::kOther) return InvalidArgument("invalid type for comparison");
  if (ka == Basic::kNull || kb == Basic::kNull) {
    *eq = ka == kb;
    return Status::OK();
  }
  if (ka != kb) return InvalidArgument("incompatible types for comparison");
  switch (ka) {
    case Basic::kBool: *eq = a.AsBool() == b.AsBool(); break;
    case Basic::kNumber: *eq = CompareNumbers(a, b) == 0; break;
    default: *eq = a.AsString() == b.AsString(); break;
  }
  return Status::OK();
}

// Only numbers with numbers and texts with texts can be ordered. Texts compare bytewise through
// std::string::compare, e.g. "B" comes before "a".
Status Order(const Value& a, const Value& b, int* cmp) {
  Basic ka = BasicOf(a), kb = BasicOf(b);
  if (ka == Basic::kOther || kb == Basic::kOther || ka == Basic::kNull || kb == Basic::kNull ||
      ka == Basic::kBool || kb == Basic::kBool) {
    return InvalidArgument("invalid type for comparison");
  }
  if (ka != kb) return InvalidArgument("incompatible types for comparison");
  if (ka == Basic::kNumber) {
    *cmp = CompareNumbers(a, b);
  } else {
    int c = a.AsString().compare(b.AsString());
    *cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return Status::OK();
}

Status Not(std::span<const Value* const> args, Value* result) {
  *result = Value(!args[0]->Truthy());
  return Status::OK();
}

// Compares the first argument with each of the others and is true on the first match, so eq x 1 2
// means x equals 1 or 2. A type error in an earlier pair stops the scan before later pairs are
// tried.
Status Eq(std::span<const Value* const> args, Value* result) {
  for (size_t i = 1; i < args.size(); ++i) {
    bool eq = false;
    Status st = Equal(*args[0], *args[i], &eq);
    if (!st.ok()) return st;
    if (eq) {
      *result = Value(true);
      return Status::OK();
    }
  }
  *result = Value(false);
  return Status::OK();
}

Status Ne(std::span<const Value* const> args, Value* result) {
  bool eq = false;
  Status st = Equal(*args[0], *args[1], &eq);
  if (!st.ok()) return st;
  *result = Value(!eq);
  return Status::OK();
}

// One instantiation per relation: Order yields -1, 0 or 1 and Test picks the relation. E.g. lt 2 3
// gives cmp -1, and IsLt makes it true.
template <bool (*Test)(int)>
Status Compare(std::span<const Value* const> args, Value* result) {
  int cmp = 0;
  Status st = Order(*args[0], *args[1], &cmp);
  if (!st.ok()) return st;
  *result = Value(Test(cmp));
  return Status::OK();
}

bool IsLt(int c) { return c < 0; }
bool IsLe(int c) { return c <= 0; }
bool IsGt(int c) { return c > 0; }
bool IsGe(int c) { return c >= 0; }

// Text length is in bytes, not code points, and null has length 0. Numbers and booleans are
// errors.
Status Len(std::span<const Value* const> args, Value* result) {
  const Value& v = *args[0];
  switch (v.kind()) {
    case Kind::kNull: *result = Value(0); return Status::OK();
    case Kind::kString:
    case Kind::kHTML:
    case Kind::kJS: *result = Value(static_cast<int64_t>(v.AsString().size())); return Status::OK();
    case Kind::kList: *result = Value(static_cast<int64_t>(v.AsList().size())); return Status::OK();
    case Kind::kMap: *result = Value(static_cast<int64_t>(v.AsMap().size())); return Status::OK();
    default: return InvalidArgument(std::string("len of type ") + v.KindName());
  }
}

// Handles one key per step. Lists and the text kinds take an int in range, maps take a text key
// and yield null when it is absent, and null stays null for any remaining keys. Indexing a text
// yields the byte at that position as an int and must be the last step, e.g. index "Hi" 1 gives
// 105.
Status Index(std::span<const Value* const> args, Value* result) {
  const Value* v = args[0];
  static const Value kNull;
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& key = *args[i];
    switch (v->kind()) {
      case Kind::kNull: v = &kNull; break;
      case Kind::kList:
      case Kind::kString:
      case Kind::kHTML:
      case Kind::kJS: {
        if (key.kind() != Kind::kInt) {
          return InvalidArgument(std::string("cannot index ") + v->KindName() + " with " + key.KindName());
        }
        int64_t k = key.AsInt();
        size_t size = v->kind() == Kind::kList ? v->AsList().size() : v->AsString().size();
        // Negative keys are out of range too: index of a list with -1 fails instead of counting
        // from the end.
        if (k < 0 || static_cast<uint64_t>(k) >= size) {
          return InvalidArgument("index out of range: " + std::to_string(k));
        }
        if (v->kind() != Kind::kList) {
          *result = Value(static_cast<int64_t>(static_cast<unsigned char>(v->AsString()[k])));
          if (i + 1 < args.size()) return InvalidArgument("can't index item of type int");
          return Status::OK();
        }
        v = &v->AsList()[static_cast<size_t>(k)];
        break;
      }
      case Kind::kMap: {
        if (BasicOf(key) != Basic::kText) {
          return InvalidArgument(std::string("cannot index map with ") + key.KindName());
        }
        const Value* e = v->Find(key.AsString());
        v = e != nullptr ? e : &kNull;
        break;
      }
      default: return InvalidArgument(std::string("can't index item of type ") + v->KindName());
    }
  }
  Value copy = *v;  // `v` may point into an argument held by `*result`
  *result = std::move(copy);
  return Status::OK();
}

Status Print(std::span<const Value* const> args, Value* result) {
  std::string s;
  AppendSprint(s, args);
  *result = Value(std::move(s));
  return Status::OK();
}

// Unlike print, every pair of arguments is separated by a space, and a newline ends the text.
Status Println(std::span<const Value* const> args, Value* result) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s.push_back(' ');
    args[i]->AppendText(&s);
  }
  s.push_back('\n');
  *result = Value(std::move(s));
  return Status::OK();
}

Status Printf(std::span<const Value* const> args, Value* result) {
  // The format may be any of the three text kinds. The remaining arguments go to AppendSprintf
  // unchanged.
  if (BasicOf(*args[0]) != Basic::kText) {
    return InvalidArgument(std::string("printf format must be a string, not ") + args[0]->KindName());
  }
  std::string s;
  AppendSprintf(s, args[0]->AsString(), args.subspan(1));
  *result = Value(std::move(s));
  return Status::OK();
}

// The position of each entry is the index BuiltinIndex returns and BuiltinAt takes. "and" and "or"
// have no function pointer here.
constexpr std::array<Builtin, 14> kBuiltins = {{
    {"and", nullptr, 1, -1},
    {"or", nullptr, 1, -1},
    {"not", Not, 1, 1},
    {"eq", Eq, 2, -1},
    {"ne", Ne, 2, 2},
    {"lt", Compare<IsLt>, 2, 2},
    {"le", Compare<IsLe>, 2, 2},
    {"gt", Compare<IsGt>, 2, 2},
    {"ge", Compare<IsGe>, 2, 2},
    {"len", Len, 1, 1},
    {"index", Index, 1, -1},
    {"print", Print, 0, -1},
    {"println", Println, 0, -1},
    {"printf", Printf, 1, -1},
}};

}  // namespace

// Linear search over the 14 names; -1 when the name is not a built-in.
int BuiltinIndex(std::string_view name) {
  for (size_t i = 0; i < kBuiltins.size(); ++i) {
    if (name == kBuiltins[i].name) return static_cast<int>(i);
  }
  return -1;
}

// Has no range check, so index must come from a successful BuiltinIndex.
const Builtin& BuiltinAt(int index) { return kBuiltins[static_cast<size_t>(index)]; }

// A space goes between two neighbours only when neither of them is text, e.g. print 1 2 "a" 3
// gives "1 2a3".
void AppendSprint(std::string& out, std::span<const Value* const> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && BasicOf(*args[i - 1]) != Basic::kText && BasicOf(*args[i]) != Basic::kText) {
      out.push_back(' ');
    }
    args[i]->AppendText(&out);
  }
}

}  // namespace tq::tpl::internal
