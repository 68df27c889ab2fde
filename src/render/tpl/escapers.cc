// Output escapers: see internal/escapers.h.
#include "render/tpl/internal/escapers.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.h"
#include "core/utf8.h"
#include "render/tpl/internal/numbers.h"

namespace tq::tpl::internal {
namespace {

// Uppercase hex digits, used only for percent escapes; the JS and CSS escapes use kLowerHex.
constexpr char kUpperHex[] = "0123456789ABCDEF";

using ByteSet = std::array<bool, 256>;

// Builds a 256-entry byte table at compile time: each byte of `chars` is set, plus ASCII digits
// and letters when `alnum` is true. The cast to unsigned char keeps bytes 0x80 to 0xFF at indexes
// 128 to 255 rather than negative ones.
constexpr ByteSet MakeByteSet(std::string_view chars, bool alnum) {
  ByteSet set{};
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  if (alnum) {
    for (int c = '0'; c <= '9'; ++c) set[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  }
  return set;
}

// Bytes the five-character escape replaces (and NUL).
constexpr ByteSet kHTMLSpecial = [] {
  ByteSet set = MakeByteSet("&'<>\"", false);
  // NUL is in the set so the scan stops on it; AppendHTMLEscaped then writes U+FFFD in its place.
  set[0] = true;
  return set;
}();

// The first byte in [p, end) the five-character escape replaces (or NUL), or end.
const char* FindHTMLSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  // The SSE2 path tests 16 bytes at once against each of the six bytes, ORs the masks, and
  // movemask gives one bit per byte. The lowest set bit is the first match; for example, bits
  // 0b1000 returns p + 3.
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i apos = _mm_set1_epi8('\'');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i quot = _mm_set1_epi8('"');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, apos)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, quot), _mm_cmpeq_epi8(v, nul)));
    int bits = _mm_movemask_epi8(m);
    // ctz is only called when bits is non-zero, which is where its result is defined.
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  while (p < end && !kHTMLSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Bytes a normalised URL keeps: unreserved and reserved characters.
constexpr ByteSet kURLKeep = MakeByteSet("-._~!#$*+,/:;=?@[]", true);
constexpr char kLowerHex[] = "0123456789abcdef";

// The kinds whose printed form is their own string, returned by AsString without formatting.
bool IsTextKind(Value::Kind k) {
  return k == Value::Kind::kString || k == Value::Kind::kHTML || k == Value::Kind::kJS;
}

// The printed form of `v` without copying texts: a view of the value's own
// text, of `num` (integers) or of `buf` (everything else).
std::string_view TextOf(const Value& v, char (&num)[24], std::string& buf) {
  // A view into `v` itself, so it is valid as long as `v` is.
  if (IsTextKind(v.kind())) return v.AsString();
  if (v.kind() == Value::Kind::kInt) {
    // 24 bytes hold any int64: at most 19 digits plus a sign.
    auto r = std::to_chars(num, num + sizeof num, v.AsInt());
    return std::string_view(num, static_cast<size_t>(r.ptr - num));
  }
  // This view points into `buf`, so it must be used before `buf` is cleared or written again, for
  // example by the kJSValue case.
  buf.clear();
  v.AppendText(&buf);
  return buf;
}

// Writes one byte as %XX with uppercase digits: a space (0x20) becomes "%20" and 0xE9 becomes
// "%E9".
void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A URL may start the attribute unless it names a scheme other than http,
// https or mailto.
bool URLAllowed(std::string_view s) {
  // Only the text before the first colon can be a scheme. With no colon the URL is relative and
  // allowed.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  // A '/', '?' or '#' before the colon means the colon belongs to a path, query or fragment, so
  // "a/b:c" is allowed.
  if (scheme.find_first_of("/?#") != std::string_view::npos) return true;
  auto is = [&](std::string_view want) {
    if (scheme.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      char c = scheme[i];
      // Lower-cases ASCII letters so the scheme match ignores case: "HTTPS:" passes, "javascript:"
      // does not.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return is("http") || is("https") || is("mailto");
}

// Percent-encodes the bytes a URL may not hold (keeping reserved characters
// and valid escapes) and writes "&" as "&amp;" for the attribute.
void AppendURLNormalized(std::string& out, std::string_view s) {
  // `run` marks the first byte not yet copied. Kept bytes are copied in one append, either when an
  // escape is needed or at the end.
  const size_t n = s.size();
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kURLKeep[c]) continue;
    // An existing %XX escape is kept so encoded URLs are not encoded twice. A '%' without two hex
    // digits after it, as in "%zz", becomes "%25zz".
    if (c == '%' && i + 2 < n && IsHex(s[i + 1]) && IsHex(s[i + 2])) continue;
    out.append(s.data() + run, i - run);
    if (c == '&') {
      out.append("&amp;", 5);
    } else {
      AppendPercent(out, c);
    }
    run = i + 1;
  }
  out.append(s.data() + run, n - run);
}

// Stricter than the path form: only unreserved bytes are kept, a space becomes '+', and reserved
// bytes are percent-encoded too. So "a b&c" becomes "a+b%26c".
void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
}

void AppendUnicodeEscape(std::string& out, uint32_t r) {
  out.append("\\u");
  out.push_back(kLowerHex[(r >> 12) & 15]);
  out.push_back(kLowerHex[(r >> 8) & 15]);
  out.push_back(kLowerHex[(r >> 4) & 15]);
  out.push_back(kLowerHex[r & 15]);
}

// Selects which extra characters AppendJSEscaped escapes, beyond those it escapes in every mode.
enum class JSMode { kString, kTemplate, kRegexp };

// Escapes text for the inside of a JS literal. The output holds no quote,
// "<", ">", "&" or line terminator, so it is also safe inside an attribute.
void AppendJSEscaped(std::string& out, std::string_view s, JSMode mode) {
  // `len` is the byte length of the current character: 1 for ASCII, or the decoded rune size for a
  // multi-byte sequence. `run` works as in AppendURLNormalized.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    uint32_t uni = 0;
    bool use_uni = false;
    size_t len = 1;
    if (c < 0x80) {
      switch (c) {
        case '\\': rep = "\\\\"; break;
        case '\n': rep = "\\n"; break;
        case '\r': rep = "\\r"; break;
        case '\t': rep = "\\t"; break;
        case '/': rep = "\\/"; break;
        case '"': case '\'': case '`': case '<': case '>': case '&': case '+':
          use_uni = true;
          uni = c;
          break;
        case '$': case '{': case '}':
          if (mode == JSMode::kTemplate) {
            use_uni = true;
            uni = c;
          } else if (mode == JSMode::kRegexp) {
            rep = c == '$' ? "\\$" : c == '{' ? "\\{" : "\\}";
          }
          break;
        case '^': case '.': case '|': case '?': case '*': case '(': case ')': case '[': case ']':
          if (mode == JSMode::kRegexp) {
            // kMeta[k] is the escape for kChars[k]; the two tables must stay in the same order.
            static constexpr const char* kMeta[] = {"\\^", "\\.", "\\|", "\\?", "\\*",
                                                    "\\(", "\\)", "\\[", "\\]"};
            static constexpr char kChars[] = "^.|?*()[]";
            for (int k = 0; k < 9; ++k) {
              if (kChars[k] == static_cast<char>(c)) rep = kMeta[k];
            }
          }
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            use_uni = true;
            uni = c;
          }
      }
      if (mode == JSMode::kRegexp && c == '+') {
        use_uni = false;
        rep = "\\+";
      }
    } else {
      utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      len = d.size;
      if (d.invalid) {
        use_uni = true;
        uni = 0xFFFD;
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        use_uni = true;
        uni = d.rune;
      }
    }
    if (rep != nullptr || use_uni) {
      out.append(s.substr(run, i - run));
      if (rep != nullptr) {
        out.append(rep);
      } else {
        AppendUnicodeEscape(out, uni);
      }
      run = i + len;
    }
    i += len;
  }
  out.append(s.substr(run));
}

// Bytes of 0x80 and above count as identifier parts, so non-ASCII output also gets separating
// blanks.
bool IsJSIdentPart(char c) {
  return IsAlnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Writes `v` as JSON. Trusted kJS text is inserted raw, lists and maps recurse, and map keys are
// written as JSON strings in AsMap's iteration order.
void AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out.append("null"); return;
    case Value::Kind::kBool: out.append(v.AsBool() ? "true" : "false"); return;
    case Value::Kind::kInt: AppendInt(out, v.AsInt()); return;
    case Value::Kind::kFloat: out.append(EncodeJSON(Json(v.AsFloat()))); return;
    case Value::Kind::kString:
    case Value::Kind::kHTML: AppendJSONString(out, v.AsString()); return;
    case Value::Kind::kJS: out.append(v.AsString()); return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k);
        out.push_back(':');
        AppendJSON(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// A JS value: trusted script as it is; anything else as JSON, with blanks
// around it when it would otherwise run into a neighbouring name or number
// ("return 5 ", not "return5").
void AppendJSValue(std::string& out, const Value& v) {
  if (v.kind() == Value::Kind::kJS) {
    out.append(v.AsString());
    return;
  }
  size_t start = out.size();
  AppendJSON(out, v);
  // If AppendJSON wrote nothing, a null is written instead, already padded with blanks.
  if (out.size() == start) {
    out.append(" null ");
    return;
  }
  char first = out[start];
  char last = out.back();
  // The number 5 starts with an identifier byte, so it becomes " 5 ". A leading '-' is padded too,
  // so "x-" followed by -1 does not form "x--1". JSON strings, lists and maps begin with a quote
  // or bracket and get no blanks.
  if (IsJSIdentPart(first) || IsJSIdentPart(last) || first == '-' || first == '.') {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), ' ');
    out.push_back(' ');
  }
}

// The only bytes a CSS value may contain; a value with any other byte is replaced as a whole.
bool IsCSSValueByte(unsigned char c) {
  return IsAlnum(c) || c == ' ' || c == '#' || c == '.' || c == ',' || c == '%' || c == '_' || c == '-';
}

// Writes a CSS string body. Valid non-ASCII runes other than U+2028 and U+2029 are copied. Every
// other byte outside the safe set becomes a backslash and hex digits.
void AppendCSSEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (!d.invalid && d.rune != 0x2028 && d.rune != 0x2029) {
        out.append(s.substr(i, d.size));
        i += d.size;
        continue;
      }
      uint32_t r = d.invalid ? 0xFFFD : d.rune;
      char buf[12];
      // Base-16 to_chars writes lowercase digits without leading zeros, so U+FFFD becomes "\fffd".
      auto res = std::to_chars(buf, buf + sizeof buf, r, 16);
      out.push_back('\\');
      out.append(buf, res.ptr);
      i += d.size;
      // A CSS hex escape would absorb a following hex digit or space, so a separating space is
      // added. For example '"' followed by "1" gives "\22 1".
      if (i < s.size() && (IsHex(s[i]) || s[i] == ' ')) out.push_back(' ');
      continue;
    }
    if (IsAlnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '#' || c == '%') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('\\');
    // Bytes below 16 get one hex digit: '\n' (0x0A) becomes "\a".
    if (c >= 16) out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 15]);
    ++i;
    if (i < s.size() && (IsHex(s[i]) || s[i] == ' ')) out.push_back(' ');
  }
}

}  // namespace

// Fast path: when there is no special byte, the input is copied in one append.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* special = FindHTMLSpecial(p, end);
  if (special == end) {
    out.append(s);
    return;
  }
  // Each replacement is longer than its byte, so this is a lower bound with 16 bytes of slack
  // rather than the exact size.
  out.reserve(out.size() + s.size() + 16);
  while (special != end) {
    out.append(p, static_cast<size_t>(special - p));
    switch (*special) {
      case '&': out.append("&amp;", 5); break;
      case '\'': out.append("&#39;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&#34;", 5); break;
      // NUL is written as the UTF-8 bytes of U+FFFD.
      default: out.append("\xEF\xBF\xBD", 3); break;  // NUL
    }
    p = special + 1;
    special = FindHTMLSpecial(p, end);
  }
  out.append(p, static_cast<size_t>(end - p));
}

// Writes `v` escaped for the context `e`. `num` and `buf` back the view returned by TextOf, and
// `buf` is also the caller's scratch for kJSValue.
void AppendEscaped(std::string& out, const Value& v, Escaper e, std::string& buf) {
  char num[24];
  switch (e.esc) {
    case Esc::kNone:
    // kNone and kDrop write nothing.
    case Esc::kDrop: return;
    case Esc::kText:
      // In text context a trusted HTML value is written unescaped. RCDATA and attribute contexts
      // below escape even HTML values.
      if (v.kind() == Value::Kind::kHTML) {
        out.append(v.AsString());
        return;
      }
      AppendHTMLEscaped(out, TextOf(v, num, buf));
      return;
    case Esc::kRCDATA:
    case Esc::kAttr: AppendHTMLEscaped(out, TextOf(v, num, buf)); return;
    case Esc::kSrcdoc: {
      if (v.kind() == Value::Kind::kHTML) {
        AppendHTMLEscaped(out, v.AsString());
        return;
      }
      // Non-HTML srcdoc values are escaped twice: "<" becomes "&lt;" and then "&amp;lt;". HTML
      // values are escaped once.
      std::string once;
      AppendHTMLEscaped(once, TextOf(v, num, buf));
      AppendHTMLEscaped(out, once);
      return;
    }
    case Esc::kURLStart: {
      std::string_view s = TextOf(v, num, buf);
      if (!URLAllowed(s)) {
        // A URL with a disallowed scheme becomes "#" followed by kFiltered, and nothing of the
        // original text is written.
        out.push_back('#');
        out.append(kFiltered);
        return;
      }
      AppendURLNormalized(out, s);
      return;
    }
    case Esc::kURLPath: AppendURLNormalized(out, TextOf(v, num, buf)); return;
    case Esc::kURLQuery: AppendQueryEscaped(out, TextOf(v, num, buf)); return;
    case Esc::kJSValue:
      if (!e.attr) {
        AppendJSValue(out, v);
        return;
      }
      // Inside an attribute, the JS form is built in `buf` and then HTML-escaped into `out`.
      buf.clear();
      AppendJSValue(buf, v);
      AppendHTMLEscaped(out, buf);
      return;
    case Esc::kJSStr: AppendJSEscaped(out, TextOf(v, num, buf), JSMode::kString); return;
    case Esc::kJSTmpl: AppendJSEscaped(out, TextOf(v, num, buf), JSMode::kTemplate); return;
    case Esc::kJSRegexp: {
      size_t start = out.size();
      AppendJSEscaped(out, TextOf(v, num, buf), JSMode::kRegexp);
      // An empty pattern between slashes would read as a JS comment, so "(?:)", which matches the
      // empty string, is written instead.
      if (out.size() == start) out.append("(?:)");
      return;
    }
    case Esc::kCSSValue: {
      std::string_view s = TextOf(v, num, buf);
      // A single byte outside the CSS value set replaces the whole value with kFiltered; nothing
      // is escaped partially.
      for (char c : s) {
        if (!IsCSSValueByte(static_cast<unsigned char>(c))) {
          out.append(kFiltered);
          return;
        }
      }
      out.append(s);
      return;
    }
    case Esc::kCSSStr: AppendCSSEscaped(out, TextOf(v, num, buf)); return;
  }
}

// Each Esc value has a printable name; "?" covers any value outside the enum.
const char* EscName(Esc e) {
  switch (e) {
    case Esc::kNone: return "none";
    case Esc::kDrop: return "drop";
    case Esc::kText: return "text";
    case Esc::kRCDATA: return "rcdata";
    case Esc::kAttr: return "attr";
    case Esc::kSrcdoc: return "srcdoc";
    case Esc::kURLStart: return "url-start";
    case Esc::kURLPath: return "url-path";
    case Esc::kURLQuery: return "url-query";
    case Esc::kJSValue: return "js-value";
    case Esc::kJSStr: return "js-string";
    case Esc::kJSTmpl: return "js-template";
    case Esc::kJSRegexp: return "js-regexp";
    case Esc::kCSSValue: return "css-value";
    case Esc::kCSSStr: return "css-string";
  }
  return "?";
}

}  // namespace tq::tpl::internal
