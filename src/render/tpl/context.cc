// HTML context transitions: see internal/context.h.
#include "render/tpl/internal/context.h"

#include <array>
#include <cstring>

namespace tq::tpl::internal {
namespace {

// The whitespace set used by the tag tokenizer; it has no vertical tab, so ScanJS tests '\v' on
// its own.
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Every byte at or above 0x80 counts as part of a name, so a multi-byte UTF-8 character never ends
// an identifier.
bool IsJSIdentPart(char c) {
  return IsAsciiLetter(c) || IsDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

std::string LowerCopy(std::string_view s) {
  std::string r(s);
  for (char& ch : r) ch = Lower(ch);
  return r;
}

// Folds ASCII letters only. Strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Matches the tag name without regard to case. Only these four elements get their own body
// scanning; any other name gives kNone, and its body is read as ordinary text.
Element ElementFor(std::string_view name) {
  if (EqualFold(name, "script")) return Element::kScript;
  if (EqualFold(name, "style")) return Element::kStyle;
  if (EqualFold(name, "textarea")) return Element::kTextarea;
  if (EqualFold(name, "title")) return Element::kTitle;
  return Element::kNone;
}

// kScriptData also maps to "script", so FindEndTag looks for "</script" in a script body that
// holds data as well as in one that holds code.
const char* ElementName(Element e) {
  switch (e) {
    case Element::kScript:
    case Element::kScriptData: return "script";
    case Element::kStyle: return "style";
    case Element::kTextarea: return "textarea";
    case Element::kTitle: return "title";
    case Element::kNone: return "";
  }
  return "";
}

// Names, after a namespace prefix is removed, whose values are always read as URLs.
constexpr std::array<std::string_view, 16> kURLAttrs = {
    "action", "archive", "background", "cite",   "classid",  "codebase", "data",   "formaction",
    "href",   "icon",    "longdesc",   "manifest", "poster", "profile",  "usemap", "xmlns",
};

// The checks run in this order. For example, "xlink:href" loses its "xlink" prefix and matches
// "href" in kURLAttrs, giving kURL. "data-onclick" loses its "data-" prefix and skips the
// exact-name checks, so it ends as kPlain. "data-src" ends in "src" and becomes kURL. "type" is
// special only on a script element, and it is tested before anything else.
Attr ClassifyAttr(std::string_view raw, Element element) {
  std::string name = LowerCopy(raw);
  std::string_view n = name;
  if (element == Element::kScript && n == "type") return Attr::kScriptType;
  // The name is split at the first colon only. Any "xmlns:..." name is a URL whatever follows the
  // colon.
  if (size_t colon = n.find(':'); colon != std::string_view::npos) {
    if (n.substr(0, colon) == "xmlns") return Attr::kURL;
    n = n.substr(colon + 1);
  }
  bool data = n.substr(0, 5) == "data-";
  if (data) n = n.substr(5);
  if (!data) {
    if (n == "srcset") return Attr::kSrcset;
    if (n == "srcdoc") return Attr::kSrcdoc;
    if (n == "style") return Attr::kCSS;
    // Any name that starts with "on" is treated as an event handler whose value is script.
    if (n.substr(0, 2) == "on") return Attr::kJS;
    for (std::string_view u : kURLAttrs) {
      if (n == u) return Attr::kURL;
    }
  }
  // This substring rule also applies to data- names, so "data-imageurl" becomes a URL attribute.
  if (n.find("url") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      EndsWith(n, "src") || EndsWith(n, "href")) {
    return Attr::kURL;
  }
  return Attr::kPlain;
}

// Script types whose body is script or JSON; any other type makes the body data.
bool IsScriptType(std::string_view raw) {
  // Lowercases the value, drops any parameters after ';' and trims HTML whitespace. For example, "
  // Text/JavaScript; charset=utf-8" becomes "text/javascript" and is accepted.
  std::string t = LowerCopy(raw);
  std::string_view v = t;
  if (size_t semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && IsHTMLSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsHTMLSpace(v.back())) v.remove_suffix(1);
  static constexpr std::string_view kTypes[] = {
      "",
      "module",
      "importmap",
      "text/javascript",
      "application/javascript",
      "application/x-javascript",
      "text/ecmascript",
      "application/ecmascript",
      "text/jscript",
      "application/json",
      "application/ld+json",
  };
  for (std::string_view k : kTypes) {
    if (v == k) return true;
  }
  return false;
}

// Decodes the character references a browser decodes in an attribute value
// before running it as script or style, for following that script's grammar.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    // A reference counts only when a ';' lies at most 10 bytes after the '&'. Otherwise the '&' is
    // copied as it is and the scan goes on from the next byte.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    long code = -1;
    if (name == "quot") code = '"';
    else if (name == "apos") code = '\'';
    else if (name == "amp") code = '&';
    else if (name == "lt") code = '<';
    else if (name == "gt") code = '>';
    else if (name.size() > 1 && name[0] == '#') {
      // "&#x41;" gives the digits "41" in base 16, which is 65, the letter 'A'. strtol must use up
      // every digit, so "&#12a;" is rejected.
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      code = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      if (end == nullptr || *end != '\0') code = -1;
    }
    // Only code points from 1 to 127 are decoded. For zero, anything larger, or an unknown name,
    // only the '&' is copied, and the rest of the reference is then copied byte by byte.
    if (code > 0 && code < 0x80) {
      out.push_back(static_cast<char>(code));
      i = semi + 1;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// After any of these words, a '/' starts a regular expression, as in "return /x/", and not a
// division.
bool IsRegexpPrecederKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "await", "break",      "case", "continue", "delete", "do",   "else",  "finally", "in",
      "instanceof", "new", "return", "throw",    "try",    "typeof", "void", "yield",
  };
  for (std::string_view k : kWords) {
    if (w == k) return true;
  }
  return false;
}

// Follows script text; `s` holds no end tag of the element.
bool ScanJS(Context* c, std::string_view s, std::string* err) {
  // c->js records whether the next '/' in kJS starts a regular expression (kRegexp) or a division
  // (kDivOp). Any other value, such as the kUnknown that Join produces, makes such a '/' an error.
  size_t i = 0;
  const size_t n = s.size();
  // This flag is local to one call. A class still open at the end of `s` is rejected below rather
  // than carried into the next text.
  bool in_class = false;  // inside [...] of a regular expression
  while (i < n) {
    switch (c->state) {
      case State::kJS: {
        char ch = s[i];
        // Whitespace leaves c->js unchanged, so "return  /x/" still reads as a regular expression.
        if (IsHTMLSpace(ch) || ch == '\v') {
          ++i;
        } else if (ch == '"') {
          c->state = State::kJSDqStr;
          ++i;
        } else if (ch == '\'') {
          c->state = State::kJSSqStr;
          ++i;
        } else if (ch == '`') {
          c->state = State::kJSTmpl;
          ++i;
        } else if (ch == '/') {
          if (i + 1 < n && s[i + 1] == '/') {
            c->state = State::kJSLineCmt;
            i += 2;
          } else if (i + 1 < n && s[i + 1] == '*') {
            c->state = State::kJSBlockCmt;
            i += 2;
          } else if (c->js == JsCtx::kRegexp) {
            c->state = State::kJSRegexp;
            in_class = false;
            ++i;
          } else if (c->js == JsCtx::kDivOp) {
            c->js = JsCtx::kRegexp;
            ++i;
          } else {
            *err = "'/' could start a division or a regular expression";
            return false;
          }
        } else if (IsJSIdentPart(ch) || (ch == '.' && i + 1 < n && IsDigit(s[i + 1]))) {
          size_t j = i;
          bool number = IsDigit(ch) || ch == '.';
          while (j < n && (IsJSIdentPart(s[j]) || (number && s[j] == '.'))) ++j;
          c->js = IsRegexpPrecederKeyword(s.substr(i, j - i)) ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = j;
        } else if (ch == '+' || ch == '-') {
          size_t j = i;
          while (j < n && s[j] == ch) ++j;
          // "x++ / 2" divides; "a + /re/" starts a regular expression.
          c->js = (j - i) % 2 == 1 ? JsCtx::kRegexp : JsCtx::kDivOp;
          i = j;
        } else if (ch == ')' || ch == ']') {
          c->js = JsCtx::kDivOp;
          ++i;
        } else {
          // Any other punctuation, such as '(', '=', ',' or '}', leaves an operand expected.
          c->js = JsCtx::kRegexp;
          ++i;
        }
        break;
      }
      case State::kJSDqStr:
      case State::kJSSqStr: {
        // A backslash skips the byte after it, and i may pass n. A string left open at the end of
        // `s` keeps its state for the next text. After the closing quote, a '/' divides, as in
        // "'a' / 2".
        char quote = c->state == State::kJSDqStr ? '"' : '\'';
        while (i < n && s[i] != quote && s[i] != '\\') ++i;
        if (i >= n) break;
        if (s[i] == '\\') {
          i += 2;
          break;
        }
        ++i;
        c->state = State::kJS;
        c->js = JsCtx::kDivOp;
        break;
      }
      case State::kJSTmpl: {
        while (i < n && s[i] != '`' && s[i] != '\\' && !(s[i] == '$' && i + 1 < n && s[i + 1] == '{')) ++i;
        if (i >= n) break;
        if (s[i] == '\\') {
          i += 2;
        } else if (s[i] == '`') {
          ++i;
          c->state = State::kJS;
          c->js = JsCtx::kDivOp;
        } else {
          i += 2;
          c->state = State::kJSTmplExpr;
        }
        break;
      }
      case State::kJSTmplExpr: {
        // A substitution ends at the first '}' after it, and its contents are not scanned.
        size_t close = s.find('}', i);
        if (close == std::string_view::npos) {
          i = n;
        } else {
          i = close + 1;
          c->state = State::kJSTmpl;
        }
        break;
      }
      case State::kJSRegexp: {
        // Inside [...] a '/' does not end the expression, so "/[/]/g" closes at its last '/'. The
        // flags after it are read as a word and set kDivOp.
        char ch = s[i];
        if (ch == '\\') {
          i += 2;
        } else if (ch == '[') {
          in_class = true;
          ++i;
        } else if (ch == ']') {
          in_class = false;
          ++i;
        } else if (ch == '/' && !in_class) {
          ++i;
          c->state = State::kJS;
          c->js = JsCtx::kDivOp;
        } else {
          ++i;
        }
        break;
      }
      case State::kJSBlockCmt: {
        size_t end = s.find("*/", i);
        if (end == std::string_view::npos) {
          i = n;
        } else {
          i = end + 2;
          c->state = State::kJS;
        }
        break;
      }
      case State::kJSLineCmt: {
        // A line comment ends at the first '\n' or '\r'. The state goes back to kJS and c->js
        // stays as it was before the comment.
        size_t end = s.find_first_of("\n\r", i);
        if (end == std::string_view::npos) {
          i = n;
        } else {
          i = end + 1;
          c->state = State::kJS;
        }
        break;
      }
      default:
        // Reached only when the state is not a JS state. The rest of `s` is then left unscanned.
        return true;
    }
  }
  if (c->state == State::kJSRegexp && in_class) {
    *err = "unfinished character class in a JS regular expression";
    return false;
  }
  return true;
}

// Follows only strings and comments. CSS text has no other state, and this scanner never reports
// an error.
void ScanCSS(Context* c, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    switch (c->state) {
      case State::kCSS: {
        char ch = s[i];
        if (ch == '"') {
          c->state = State::kCSSDqStr;
        } else if (ch == '\'') {
          c->state = State::kCSSSqStr;
        } else if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
          c->state = State::kCSSBlockCmt;
          ++i;
        }
        ++i;
        break;
      }
      case State::kCSSDqStr:
      case State::kCSSSqStr: {
        char quote = c->state == State::kCSSDqStr ? '"' : '\'';
        char ch = s[i];
        // A backslash skips the byte after it, so an escaped quote does not close the string.
        if (ch == '\\') {
          i += 2;
        } else {
          if (ch == quote) c->state = State::kCSS;
          ++i;
        }
        break;
      }
      case State::kCSSBlockCmt: {
        size_t end = s.find("*/", i);
        if (end == std::string_view::npos) {
          i = n;
        } else {
          i = end + 2;
          c->state = State::kCSS;
        }
        break;
      }
      default:
        return;
    }
  }
}

void ScanURL(Context* c, std::string_view s) {
  // Only the text after the last comma matters. That text starts a new candidate URL from kStart.
  if (c->attr == Attr::kSrcset) {
    // Each comma starts another image candidate with a URL of its own.
    if (size_t comma = s.rfind(','); comma != std::string_view::npos) {
      c->url = UrlPart::kStart;
      s = s.substr(comma + 1);
    }
  }
  // Any '?' or '#' moves the URL to kQuery. For example, "/a?b" ends in kQuery.
  if (s.find_first_of("?#") != std::string_view::npos) {
    c->url = UrlPart::kQuery;
    return;
  }
  // From kStart, any byte that is not whitespace moves the URL to kPreQuery. Text made only of
  // whitespace leaves the URL at its start.
  if (c->url == UrlPart::kStart) {
    for (char ch : s) {
      if (!IsHTMLSpace(ch)) {
        c->url = UrlPart::kPreQuery;
        return;
      }
    }
  }
}

// Follows the content of a value (no delimiter in `s`).
bool ScanValue(Context* c, std::string_view s, std::string* err) {
  // Empty text leaves the context unchanged.
  if (s.empty()) return true;
  switch (c->state) {
    case State::kURL: ScanURL(c, s); return true;
    // A plain attribute value has no inner grammar to follow.
    case State::kAttr: return true;
    default: break;
  }
  bool css = c->state == State::kCSS || c->state == State::kCSSDqStr || c->state == State::kCSSSqStr ||
             c->state == State::kCSSBlockCmt;
  // Inside any attribute value, references are decoded before scanning. For example,
  // onclick="f(&quot;x&quot;)" is read as f("x"), so the quotes open and close a string. The text
  // emitted by Transition keeps the raw form. Element bodies, where delim is kNone, are scanned
  // without decoding.
  if (c->delim != Delim::kNone && s.find('&') != std::string_view::npos) {
    std::string decoded = DecodeEntities(s);
    if (css) {
      ScanCSS(c, decoded);
      return true;
    }
    return ScanJS(c, decoded, err);
  }
  if (css) {
    ScanCSS(c, s);
    return true;
  }
  return ScanJS(c, s, err);
}

// The position of the end tag of `element` in `s` ("</script" + a delimiter
// or the end of `s`), or npos.
size_t FindEndTag(std::string_view s, Element element) {
  std::string_view name = ElementName(element);
  for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    // A "</" too close to the end of `s` to hold the name is skipped.
    if (i + 2 + name.size() > s.size()) continue;
    if (!EqualFold(s.substr(i + 2, name.size()), name)) continue;
    size_t after = i + 2 + name.size();
    // The byte after the name must end a tag name, so "</scripts" does not match. For example,
    // "a</SCRIPT >" gives 1.
    if (after == s.size() || IsHTMLSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
  }
  return std::string_view::npos;
}

void EnterBody(Context* c) {
  // Only the element survives the reset. The body state is then chosen from it.
  Element e = c->element;
  *c = Context{};
  c->element = e;
  switch (e) {
    case Element::kScript: c->state = State::kJS; break;
    case Element::kStyle: c->state = State::kCSS; break;
    case Element::kTextarea:
    case Element::kTitle: c->state = State::kRCDATA; break;
    case Element::kScriptData: c->state = State::kRawText; break;
    case Element::kNone: c->state = State::kText; break;
  }
}

// URL and srcset values follow URL parts, event handlers follow script, and style values follow
// CSS. Every other kind, including srcdoc and script type, is an opaque value.
State ValueState(Attr a) {
  switch (a) {
    case Attr::kURL:
    case Attr::kSrcset: return State::kURL;
    case Attr::kJS: return State::kJS;
    case Attr::kCSS: return State::kCSS;
    default: return State::kAttr;
  }
}

// Returns the index just past a tag name, which ends at whitespace, '>', '/' or the end of `s`.
size_t ReadTagName(std::string_view s, size_t i) {
  while (i < s.size() && !IsHTMLSpace(s[i]) && s[i] != '>' && s[i] != '/') ++i;
  return i;
}

// States that can hold an attribute value. Transition combines this with delim to tell attribute
// values apart from script and style bodies that use the same states.
bool IsValueState(State s) {
  switch (s) {
    case State::kAttr:
    case State::kURL:
    case State::kJS:
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSTmpl:
    case State::kJSTmplExpr:
    case State::kJSRegexp:
    case State::kJSBlockCmt:
    case State::kJSLineCmt:
    case State::kCSS:
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSBlockCmt: return true;
    default: return false;
  }
}

// Used by Context::String to build error messages.
const char* StateName(State s) {
  switch (s) {
    case State::kText: return "text";
    case State::kTagOpen: return "tag name";
    case State::kEndTagOpen: return "end tag name";
    case State::kTag: return "tag";
    case State::kAfterName: return "attribute name";
    case State::kBeforeValue: return "before attribute value";
    case State::kHTMLComment: return "HTML comment";
    case State::kRCDATA: return "RCDATA";
    case State::kRawText: return "script data";
    case State::kAttr: return "attribute value";
    case State::kURL: return "URL";
    case State::kJS: return "JS";
    case State::kJSDqStr: return "JS double-quoted string";
    case State::kJSSqStr: return "JS single-quoted string";
    case State::kJSTmpl: return "JS template literal";
    case State::kJSTmplExpr: return "JS template literal substitution";
    case State::kJSRegexp: return "JS regular expression";
    case State::kJSBlockCmt: return "JS block comment";
    case State::kJSLineCmt: return "JS line comment";
    case State::kCSS: return "CSS";
    case State::kCSSDqStr: return "CSS double-quoted string";
    case State::kCSSSqStr: return "CSS single-quoted string";
    case State::kCSSBlockCmt: return "CSS comment";
    case State::kDead: return "unreachable";
  }
  return "?";
}

}  // namespace

// Each field gets its own byte: state in bits 0–7, delim 8–15, url 16–23, js 24–31, element 32–39
// and attr 40–47. Keys are distinct only while every enum value fits in 8 bits. The Analyzer uses
// the key to memoise copies of templates.
uint64_t Context::Key() const {
  return static_cast<uint64_t>(state) | static_cast<uint64_t>(delim) << 8 |
         static_cast<uint64_t>(url) << 16 | static_cast<uint64_t>(js) << 24 |
         static_cast<uint64_t>(element) << 32 | static_cast<uint64_t>(attr) << 40;
}

// For example, kURL with kDouble, kStart and no element gives "URL (double-quoted attribute)
// start".
std::string Context::String() const {
  std::string s = StateName(state);
  if (delim == Delim::kDouble) s += " (double-quoted attribute)";
  if (delim == Delim::kSingle) s += " (single-quoted attribute)";
  if (delim == Delim::kUnquoted) s += " (unquoted attribute)";
  if (state == State::kURL) {
    s += url == UrlPart::kStart      ? " start"
         : url == UrlPart::kPreQuery ? " path"
         : url == UrlPart::kQuery    ? " query"
                                     : " of unknown part";
  }
  if (element != Element::kNone) s += std::string(" in <") + ElementName(element) + ">";
  return s;
}

// Reads `s` starting in context *c, appends the text to emit to `out`, and leaves *c where `s`
// ends. A construct still open at the end, such as a tag, value, comment or string, carries over
// to the next text. It returns false with `err` set only when script scanning fails.
bool Transition(Context* c, std::string_view s, std::string* out, std::string* err) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    switch (c->state) {
      case State::kDead:
        // Text after a break or continue is copied without being followed.
        out->append(s.substr(i));
        return true;
      case State::kText: {
        size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          out->append(s.substr(i));
          return true;
        }
        out->append(s.substr(i, lt - i));
        i = lt;
        // "<!--" is not copied. The comment body and "-->" are not appended either, so HTML
        // comments are removed from the output.
        if (s.compare(i, 4, "<!--") == 0) {
          c->state = State::kHTMLComment;
          i += 4;
        } else if (i + 1 == n) {
          out->push_back('<');
          c->state = State::kTagOpen;
          return true;
        } else if (s[i + 1] == '/' && i + 2 == n) {
          out->append("</");
          c->state = State::kEndTagOpen;
          return true;
        } else if (s[i + 1] == '/' && IsAsciiLetter(s[i + 2])) {
          size_t end = ReadTagName(s, i + 2);
          out->append(s.substr(i, end - i));
          c->state = State::kTag;
          c->element = Element::kNone;
          i = end;
        } else if (IsAsciiLetter(s[i + 1])) {
          size_t end = ReadTagName(s, i + 1);
          c->state = State::kTag;
          // The element comes from the name, so "<script" makes the tag's '>' enter kJS.
          c->element = ElementFor(s.substr(i + 1, end - i - 1));
          out->append(s.substr(i, end - i));
          i = end;
        } else {
          // A '<' followed by anything else, such as "< " or "<3", stays as text.
          out->push_back('<');
          ++i;
        }
        break;
      }
      case State::kTagOpen:
      case State::kEndTagOpen: {
        bool end_tag = c->state == State::kEndTagOpen;
        // The '<' was already copied by the previous text. A tag name needs a letter, so anything
        // else goes back to text without consuming a byte.
        if (!IsAsciiLetter(s[i])) {
          c->state = State::kText;
          break;
        }
        size_t end = ReadTagName(s, i);
        c->state = State::kTag;
        // The element comes only from the part of the name in this text.
        c->element = end_tag ? Element::kNone : ElementFor(s.substr(i, end - i));
        out->append(s.substr(i, end - i));
        i = end;
        break;
      }
      case State::kTag: {
        char ch = s[i];
        if (IsHTMLSpace(ch) || ch == '/') {
          out->push_back(ch);
          ++i;
        } else if (ch == '>') {
          out->push_back(ch);
          ++i;
          // The '>' ends the tag and enters the body the element calls for.
          EnterBody(c);
        } else {
          size_t end = i;
          while (end < n && !IsHTMLSpace(s[end]) && s[end] != '=' && s[end] != '>' && s[end] != '/') ++end;
          if (end == i) ++end;  // a stray "=": part of no name
          // The element is passed in so that "type" is special only on a script element.
          c->attr = ClassifyAttr(s.substr(i, end - i), c->element);
          c->state = State::kAfterName;
          out->append(s.substr(i, end - i));
          i = end;
        }
        break;
      }
      case State::kAfterName: {
        char ch = s[i];
        if (IsHTMLSpace(ch)) {
          out->push_back(ch);
          ++i;
        } else if (ch == '=') {
          out->push_back(ch);
          ++i;
          c->state = State::kBeforeValue;
        } else {
          // Any other byte starts the next attribute or ends the tag. It is not consumed, so kTag
          // reads it again.
          c->state = State::kTag;
          c->attr = Attr::kNone;
        }
        break;
      }
      case State::kBeforeValue: {
        char ch = s[i];
        if (IsHTMLSpace(ch)) {
          out->push_back(ch);
          ++i;
          break;
        }
        if (ch == '>') {
          // An empty value such as "a=>" goes back to kTag, which then consumes the '>'.
          c->state = State::kTag;
          c->attr = Attr::kNone;
          break;
        }
        if (ch == '"' || ch == '\'') {
          c->delim = ch == '"' ? Delim::kDouble : Delim::kSingle;
          out->push_back(ch);
          ++i;
        } else {
          // The first byte of an unquoted value is not consumed, so value scanning starts at that
          // byte.
          c->delim = Delim::kUnquoted;
        }
        Attr attr = c->attr;
        c->state = ValueState(attr);
        // Every value starts at the beginning of a URL, and with an operand expected in script.
        c->url = UrlPart::kStart;
        c->js = JsCtx::kRegexp;
        // A script type written whole in this text decides how the body reads.
        if (attr == Attr::kScriptType) {
          // The value is looked for only within this text. If its closing delimiter is not here,
          // for example when the value comes from an action, the element stays kScript.
          // type="text/template" gives kScriptData, so the body is read as raw text, while
          // "module" stays script.
          size_t end = c->delim == Delim::kUnquoted ? s.find_first_of(" \t\n\f\r>", i)
                                                    : s.find(c->delim == Delim::kDouble ? '"' : '\'', i);
          if (end != std::string_view::npos && !IsScriptType(s.substr(i, end - i))) {
            c->element = Element::kScriptData;
          }
        }
        break;
      }
      case State::kHTMLComment: {
        size_t end = s.find("-->", i);
        // Without "-->", the rest of `s` is dropped and the comment continues into the next text.
        if (end == std::string_view::npos) return true;
        i = end + 3;
        c->state = State::kText;
        break;
      }
      default: {
        // Inside an attribute value: an unquoted value ends at whitespace or '>', and that byte is
        // left for kTag. A closing quote is copied. After the value, every field except the
        // element is reset.
        if (IsValueState(c->state) && c->delim != Delim::kNone) {
          size_t end = c->delim == Delim::kDouble   ? s.find('"', i)
                       : c->delim == Delim::kSingle ? s.find('\'', i)
                                                    : s.find_first_of(" \t\n\f\r>", i);
          size_t stop = end == std::string_view::npos ? n : end;
          if (!ScanValue(c, s.substr(i, stop - i), err)) return false;
          out->append(s.substr(i, stop - i));
          i = stop;
          // No delimiter was found, so the value continues into the next text.
          if (end == std::string_view::npos) return true;
          if (c->delim != Delim::kUnquoted) {
            out->push_back(s[i]);
            ++i;
          }
          Element e = c->element;
          *c = Context{};
          c->state = State::kTag;
          c->element = e;
          break;
        }
        // An element body: script, style, title, textarea.
        size_t end = FindEndTag(s.substr(i), c->element);
        // Text up to the end tag is scanned as script or style, or just copied for RCDATA and raw
        // text. When the end tag is found, *c becomes a default Context and the loop goes on from
        // the tag's "</".
        size_t stop = end == std::string_view::npos ? n : i + end;
        if (c->state != State::kRCDATA && c->state != State::kRawText) {
          if (!ScanValue(c, s.substr(i, stop - i), err)) return false;
        }
        out->append(s.substr(i, stop - i));
        i = stop;
        if (end != std::string_view::npos) *c = Context{};
        break;
      }
    }
  }
  return true;
}

bool EscaperFor(const Context& c, Escaper* e, Context* after, std::string* err) {
  *after = c;
  // The attr flag is set inside any attribute value. Unquoted values are refused before the state
  // is even checked.
  e->attr = c.delim != Delim::kNone;
  if (c.delim == Delim::kUnquoted) {
    *err = "appears in an unquoted attribute value";
    return false;
  }
  switch (c.state) {
    case State::kText: e->esc = Esc::kText; return true;
    case State::kRCDATA:
    case State::kRawText: e->esc = Esc::kRCDATA; return true;
    case State::kHTMLComment:
    // Output inside an HTML comment or after a break or continue is dropped.
    case State::kDead: e->esc = Esc::kDrop; return true;
    case State::kTagOpen:
    case State::kEndTagOpen: *err = "appears in a tag name"; return false;
    case State::kTag:
    case State::kAfterName: *err = "appears in an attribute name or tag position"; return false;
    case State::kBeforeValue: *err = "appears in an unquoted attribute value"; return false;
    // A srcdoc value holds HTML, so it gets its own escaper.
    case State::kAttr: e->esc = c.attr == Attr::kSrcdoc ? Esc::kSrcdoc : Esc::kAttr; return true;
    case State::kURL:
      switch (c.url) {
        case UrlPart::kStart:
          // The action begins the URL, so later text and actions are in the path. For example, in
          // href="{{.}}?q" the action is at the start.
          e->esc = Esc::kURLStart;
          after->url = UrlPart::kPreQuery;
          return true;
        case UrlPart::kPreQuery: e->esc = Esc::kURLPath; return true;
        case UrlPart::kQuery: e->esc = Esc::kURLQuery; return true;
        case UrlPart::kUnknown: *err = "appears in an ambiguous URL context"; return false;
      }
      return false;
    case State::kJS:
      e->esc = Esc::kJSValue;
      // Inserted script acts as an operand, so a '/' after it divides.
      after->js = JsCtx::kDivOp;
      return true;
    case State::kJSDqStr:
    case State::kJSSqStr: e->esc = Esc::kJSStr; return true;
    case State::kJSTmpl: e->esc = Esc::kJSTmpl; return true;
    case State::kJSRegexp: e->esc = Esc::kJSRegexp; return true;
    case State::kJSTmplExpr: *err = "appears in a JS template literal substitution"; return false;
    case State::kJSBlockCmt:
    case State::kJSLineCmt: *err = "appears in a JS comment"; return false;
    case State::kCSS: e->esc = Esc::kCSSValue; return true;
    case State::kCSSDqStr:
    case State::kCSSSqStr: e->esc = Esc::kCSSStr; return true;
    case State::kCSSBlockCmt: *err = "appears in a CSS comment"; return false;
  }
  return false;
}

// Merges the contexts in which two branches end. If one branch is dead after a break or continue,
// the other wins. If they differ only in url or only in js, that field becomes kUnknown, and a
// later action in the URL or a later '/' in script then fails. Otherwise, only the tag cases below
// can merge, and any other difference fails.
bool Join(const Context& a, const Context& b, Context* out) {
  if (a == b || b.state == State::kDead) {
    *out = a;
    return true;
  }
  if (a.state == State::kDead) {
    *out = b;
    return true;
  }
  Context x = a;
  x.url = b.url;
  if (x == b) {
    out->operator=(a);
    out->url = UrlPart::kUnknown;
    return true;
  }
  x = a;
  x.js = b.js;
  if (x == b) {
    *out = a;
    out->js = JsCtx::kUnknown;
    return true;
  }
  // "<input {{if .C}}checked{{end}}>": between attributes either way.
  bool a_tag = a.state == State::kTag || a.state == State::kAfterName;
  bool b_tag = b.state == State::kTag || b.state == State::kAfterName;
  // For the example above, one branch ends in kAfterName after "checked" and the other ends in
  // kTag. The kAfterName context is kept, and its '>' returns to kTag. The attr fields of the two
  // contexts are not compared.
  if (a_tag && b_tag && a.element == b.element && a.delim == b.delim) {
    if (a.state == State::kTag) {
      *out = b;
      return true;
    }
    if (b.state == State::kTag) {
      *out = a;
      return true;
    }
    if (a.attr == Attr::kPlain || b.attr == Attr::kPlain) {
      // Two attribute names: the one needing the stricter escaping decides.
      *out = a.attr == Attr::kPlain ? b : a;
      return true;
    }
  }
  return false;
}

// A template may end only outside every attribute value and outside any open string, comment,
// regular expression or tag.
bool EndsCleanly(const Context& c) {
  if (c.delim != Delim::kNone) return false;
  switch (c.state) {
    case State::kText:
    case State::kDead:
    case State::kRCDATA:
    case State::kRawText:
    case State::kCSS: return true;
    case State::kJS: return true;
    default: return false;
  }
}

}  // namespace tq::tpl::internal
