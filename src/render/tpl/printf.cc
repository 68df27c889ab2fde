// printf over template values: the verbs %v %s %q %d %b %o %O %x %X %c %U %T
// %t %e %E %f %F %g %G and %%, the flags "-", "+", "#", " " and "0", widths and
// precisions (also "*"). A verb that does not fit its value writes
// "%!d(string=x)", a missing value "%!d(MISSING)" and unused values
// "%!(EXTRA int=1)". %e %f %g print integers as well as doubles; %v prints
// null as the empty text, like the printed form.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/strutil.h"
#include "core/utf8.h"
#include "render/tpl/internal/builtins.h"
#include "render/tpl/internal/numbers.h"

namespace tq::tpl::internal {
namespace {

using Kind = Value::Kind;

// Formats values the way a printf format asks. AppendSprintf walks the format, turns each
// directive's flags, width and precision into a Spec, and hands the next value to FormatValue; for
// "*" it takes the width or precision from the values first. FormatValue dispatches on verb and
// value kind to FormatInt, FormatFloat or the text and rune paths. It formats lists element by
// element and falls back to BadVerb when a verb does not fit the value. Every path ends in Pad,
// which applies the width and the minus and zero flags in runes, and -1 in a Spec means unset.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
};

bool IsText(const Value& v) {
  return v.kind() == Kind::kString || v.kind() == Kind::kHTML || v.kind() == Kind::kJS;
}

const char* GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kHTML: return "template.HTML";
    case Kind::kJS: return "template.JS";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
  }
  return "?";
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Width counts runes, not bytes. Bytes of the form 10xxxxxx continue a UTF-8 sequence, so "é",
  // two bytes, counts once.
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Appends `body` padded to the width; zeros go after a leading sign.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool zero_ok) {
  // zero_ok lets a caller refuse zero padding; text and non-finite floats pass false and get
  // spaces. Example: "-42" at width 6 with the zero flag gives "-00042", and with minus it gives
  // "-42   ".
  size_t n = RuneCount(body);
  if (sp.width < 0 || static_cast<size_t>(sp.width) <= n) {
    out.append(body);
    return;
  }
  size_t pad = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (sp.zero && zero_ok) {
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(pad, '0');
    out.append(body.substr(sign));
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

void AppendQuoted(std::string& out, std::string_view s) { out += QuoteText(s); }

// Builds the single-quoted form of a rune. Out-of-range values become the replacement rune, and
// the text is quoted by QuoteText with its outer double quotes replaced by single ones.
void AppendQuotedRune(std::string& out, int64_t r) {
  if (r == '\'') {
    out.append("'\\''");
    return;
  }
  std::string rune;
  utf8::AppendRune(rune, r < 0 || r > 0x10FFFF ? utf8::kReplacement : static_cast<char32_t>(r));
  std::string q;
  AppendQuoted(q, rune);
  if (q == "\"\\\"\"") q = "\"\"\"";  // a double quote needs no escape between single quotes
  out.push_back('\'');
  out.append(q.substr(1, q.size() - 2));
  out.push_back('\'');
}

void FormatInt(std::string& out, int64_t v, char verb, const Spec& sp) {
  int base = 10;
  bool upper = false;
  switch (verb) {
    case 'b': base = 2; break;
    case 'o':
    case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    default: break;
  }
  // The magnitude is taken in unsigned arithmetic so that INT64_MIN converts without overflow. The
  // 72-byte buffer exceeds the 64 digits of the longest binary form.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[72];
  auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string body;
  // Output order is sign, prefix, precision zeros, then digits. %+#x of 255 gives "+0xff", %.5d of
  // 42 gives "00042", and %.0d of 0 prints no digits.
  if (v < 0) body.push_back('-');
  else if (sp.plus) body.push_back('+');
  else if (sp.space) body.push_back(' ');
  if (verb == 'O') body.append("0o");
  if (sp.sharp) {
    if (verb == 'x') body.append("0x");
    if (verb == 'X') body.append("0X");
    if (verb == 'b') body.append("0b");
    if (verb == 'o' && mag != 0) body.push_back('0');
  }
  std::string_view ds(digits, static_cast<size_t>(r.ptr - digits));
  if (sp.prec >= 0 && ds.size() < static_cast<size_t>(sp.prec)) body.append(static_cast<size_t>(sp.prec) - ds.size(), '0');
  if (!(sp.prec == 0 && mag == 0)) {
    size_t start = body.size();
    body.append(ds);
    if (upper) {
      for (size_t i = start; i < body.size(); ++i) {
        if (body[i] >= 'a' && body[i] <= 'f') body[i] = static_cast<char>(body[i] - 'a' + 'A');
      }
    }
  }
  // With a precision set, the zero flag is ignored and padding uses spaces.
  Pad(out, body, sp, sp.prec < 0);
}

void FormatFloat(std::string& out, double d, char verb, const Spec& sp) {
  std::string body;
  // The plus and space flags apply only to non-negative values and NaN, since negative output
  // carries its own minus sign.
  if (!std::signbit(d) || d != d) {
    if (sp.plus) body.push_back('+');
    else if (sp.space) body.push_back(' ');
  }
  if (verb == 'v') verb = 'g';
  AppendFloatVerb(body, d, verb, sp.prec);
  if (body.size() > 1 && body[0] == '+' && body[1] == '+') body.erase(0, 1);  // "+Inf"
  // d - d is NaN for infinities, and d == d fails for NaN, so only finite numbers are zero-padded.
  bool finite = d == d && d - d == 0;
  Pad(out, body, sp, finite);
}

void FormatValue(std::string& out, const Value& v, char verb, const Spec& sp);

// The value is shown with %v after its type name, e.g. %d of "x" gives %!d(string=x). Null shows
// only <nil>.
void BadVerb(std::string& out, const Value& v, char verb) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  if (v.IsNull()) {
    out.append("<nil>");
  } else {
    out.append(GoTypeName(v));
    out.push_back('=');
    FormatValue(out, v, 'v', Spec{});
  }
  out.push_back(')');
}

void FormatList(std::string& out, const Value& v, char verb, const Spec& sp) {
  out.push_back('[');
  bool first = true;
  for (const Value& e : v.AsList()) {
    if (!first) out.push_back(' ');
    first = false;
    FormatValue(out, e, verb, sp);
  }
  out.push_back(']');
}

void FormatValue(std::string& out, const Value& v, char verb, const Spec& sp) {
  // Lists apply the verb and spec to each element, so %03d of [1 2] gives [001 002]. Only %T
  // describes the list itself.
  if (v.kind() == Kind::kList && verb != 'T') {
    FormatList(out, v, verb, sp);
    return;
  }
  switch (verb) {
    case 'v':
      switch (v.kind()) {
        case Kind::kInt: FormatInt(out, v.AsInt(), 'd', sp); return;
        case Kind::kFloat: FormatFloat(out, v.AsFloat(), 'g', sp); return;
        default: {
          std::string s;
          v.AppendText(&s);
          Pad(out, s, sp, false);
          return;
        }
      }
    case 's':
      if (IsText(v)) {
        std::string_view s = v.AsString();
        if (sp.prec >= 0) {
          // Precision for %s counts runes, decoding each one so that a multi-byte character is
          // never split.
          size_t runes = 0, i = 0;
          while (i < s.size() && runes < static_cast<size_t>(sp.prec)) {
            i += utf8::DecodeRune(s.substr(i)).size;
            ++runes;
          }
          s = s.substr(0, i);
        }
        Pad(out, s, sp, false);
        return;
      }
      if (v.kind() == Kind::kMap) {
        std::string s;
        v.AppendText(&s);
        Pad(out, s, sp, false);
        return;
      }
      // Other kinds reach BadVerb, e.g. %s of 5 gives %!s(int=5).
      break;
    case 'q':
      if (IsText(v)) {
        std::string s;
        AppendQuoted(s, v.AsString());
        Pad(out, s, sp, false);
        return;
      }
      if (v.kind() == Kind::kInt) {
        std::string s;
        AppendQuotedRune(s, v.AsInt());
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'd':
    case 'b':
    case 'o':
    case 'O':
      if (v.kind() == Kind::kInt) {
        FormatInt(out, v.AsInt(), verb, sp);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (v.kind() == Kind::kInt) {
        FormatInt(out, v.AsInt(), verb, sp);
        return;
      }
      if (IsText(v)) {
        // Under %x, text prints each byte as two hex digits. The space flag separates the bytes,
        // and with # each byte then gets its own prefix; otherwise # adds one prefix at the start.
        // Example: %# x of "ab" gives 0x61 0x62.
        const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string s;
        for (unsigned char c : v.AsString()) {
          if (sp.space && !s.empty()) s.push_back(' ');
          if (sp.sharp && (sp.space || s.empty())) s.append(verb == 'x' ? "0x" : "0X");
          s.push_back(hex[c >> 4]);
          s.push_back(hex[c & 15]);
        }
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'c':
      if (v.kind() == Kind::kInt) {
        std::string s;
        int64_t r = v.AsInt();
        utf8::AppendRune(s, r < 0 || r > 0x10FFFF ? utf8::kReplacement : static_cast<char32_t>(r));
        Pad(out, s, sp, false);
        return;
      }
      break;
    case 'U':
      if (v.kind() == Kind::kInt) {
        char buf[24];
        // Example: 65 prints as U+0041, with at least four hex digits.
        std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(v.AsInt()));
        Pad(out, buf, sp, false);
        return;
      }
      break;
    case 't':
      if (v.kind() == Kind::kBool) {
        Pad(out, v.AsBool() ? "true" : "false", sp, false);
        return;
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (v.kind() == Kind::kFloat || v.kind() == Kind::kInt) {
        double d = v.kind() == Kind::kFloat ? v.AsFloat() : static_cast<double>(v.AsInt());
        FormatFloat(out, d, verb, sp);
        return;
      }
      break;
    case 'T':
      // %T works for every kind, including null.
      Pad(out, GoTypeName(v), sp, false);
      return;
    default:
      break;
  }
  BadVerb(out, v, verb);
}

// Reads a decimal number at format[*i]; -1 when there is none.
int ReadNumber(std::string_view f, size_t* i) {
  if (*i >= f.size() || f[*i] < '0' || f[*i] > '9') return -1;
  int n = 0;
  while (*i < f.size() && f[*i] >= '0' && f[*i] <= '9') {
    // Digits stop accumulating once the value reaches 1000000, so a long digit run cannot overflow
    // int. The remaining digits are still consumed.
    if (n < 1000000) n = n * 10 + (f[*i] - '0');
    ++*i;
  }
  return n;
}

}  // namespace

void AppendSprintf(std::string& out, std::string_view f, std::span<const Value* const> args) {
  size_t arg = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // A * width takes the next value, and a negative one means left-justify, so %*d with -5 and 3
    // gives "3    ". Widths are capped at 1000000. A non-integer value is still consumed and
    // reported as BADWIDTH.
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (arg < args.size() && args[arg]->kind() == Kind::kInt) {
        int64_t w = args[arg++]->AsInt();
        if (w < 0) {
          sp.minus = true;
          w = -w;
        }
        sp.width = w > 1000000 ? 1000000 : static_cast<int>(w);
      } else {
        if (arg < args.size()) ++arg;
        out.append("%!(BADWIDTH)");
      }
    } else {
      sp.width = ReadNumber(f, &i);
    }
    // A dot without digits means precision 0. A negative or non-integer * precision is reported as
    // BADPREC, and its value is consumed.
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (arg < args.size() && args[arg]->kind() == Kind::kInt && args[arg]->AsInt() >= 0) {
          int64_t p = args[arg++]->AsInt();
          sp.prec = p > 1000000 ? 1000000 : static_cast<int>(p);
        } else {
          if (arg < args.size()) ++arg;
          out.append("%!(BADPREC)");
        }
      } else {
        sp.prec = ReadNumber(f, &i);
        if (sp.prec < 0) sp.prec = 0;
      }
    }
    // Minus wins over zero however they were set, including a - written after 0 or a negative *
    // width.
    if (sp.minus) sp.zero = false;
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is decoded as a whole rune, so a non-ASCII verb is skipped entirely. It maps to
    // '?', which no case accepts, so it reaches BadVerb, while the MISSING message shows its real
    // bytes.
    utf8::Decoded d = utf8::DecodeRune(f.substr(i));
    i += d.size;
    // %% consumes no value, even with flags or a width.
    if (d.rune == '%') {
      out.push_back('%');
      continue;
    }
    char verb = d.rune < 0x80 ? static_cast<char>(d.rune) : '?';
    if (arg >= args.size()) {
      out.append("%!");
      out.append(f.substr(i - d.size, d.size));
      out.append("(MISSING)");
      continue;
    }
    FormatValue(out, *args[arg++], verb, sp);
  }
  // Values left over after the format are listed with their type and %v text, e.g. %!(EXTRA int=1,
  // string=x).
  if (arg < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out.append(", ");
      out.append(GoTypeName(*args[k]));
      out.push_back('=');
      FormatValue(out, *args[k], 'v', Spec{});
    }
    out.push_back(')');
  }
}

}  // namespace tq::tpl::internal
