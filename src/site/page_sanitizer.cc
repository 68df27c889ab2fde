/*
 * Cleans an administrator's HTML body in two passes. First it bounds the trimmed size and deletes
 * regex matches of active markup. Then it tokenizes what is left and rebuilds it, writing only
 * allowlisted elements and attributes whose values pass a check for their kind, and closing every
 * element it opens. IsSafePageURL checks the link attributes. All tables and patterns are built
 * once, on first use, and are never freed.
 */
#include "site/page_sanitizer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/strutil.h"
#include "site/internal/html_tokenizer.h"

namespace tq::site {

namespace {

using internal::HTMLAttr;
using internal::HTMLToken;

// ---- The pattern pass ----

const RE2& Pattern(const char* text) {
  // Latin-1 makes RE2 treat each byte as one character, so input that is not valid UTF-8 still
  // matches. A fixed pattern that fails to compile is logged and ends the process.
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  // Allocated with new and never deleted, so the pointers that ActivePatterns keeps stay valid for
  // the whole process.
  const RE2* re = new RE2(text, opt);
  if (!re->ok()) {
    Logf("page sanitiser: bad pattern {}: {}", text, re->error());
    std::abort();
  }
  return *re;
}

// The active parts of HTML, removed in this order, each in one pass.
const std::vector<const RE2*>& ActivePatterns() {
  // Each pattern deletes all its matches before the next runs. For example, in <a onclick="x()"
  // href="javascript:y"> the second pattern removes the onclick attribute and the third removes
  // the href, leaving <a >.
  static const std::vector<const RE2*>* list = new std::vector<const RE2*>{
      &Pattern(R"((?is)</?\s*(script|iframe|object|embed|form|link|meta|base|svg|math)\b[^>]*>)"),
      &Pattern(R"re((?is)\s+on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re"),
      &Pattern(R"re((?is)\b(href|src|action|xlink:href)\s*=\s*"\s*javascript:[^"]*")re"),
      &Pattern(R"re((?is)\b(href|src|action|xlink:href)\s*=\s*'\s*javascript:[^']*')re"),
      &Pattern(R"re((?is)\b(href|src)\s*=\s*"\s*data:\s*text/html[^"]*")re"),
      &Pattern(R"re((?is)\b(href|src)\s*=\s*'\s*data:\s*text/html[^']*')re"),
  };
  return *list;
}

// ---- The allowlist ----

enum class AttrKind { kText, kURL, kImageURL, kID, kNumber, kStyle, kTarget, kDir, kLang, kAlign, kScope, kBool };

// The kind selects the check that CheckedValue applies to the attribute's value.
struct AttrRule {
  std::string_view name;
  AttrKind kind;
};

// Void elements are never pushed on Rebuild's stack of open elements and are exempt from the depth
// limit.
struct ElementRule {
  bool is_void = false;
  std::vector<AttrRule> attrs;
};

// Allowed on every allowlisted element; FindAttr searches these after the element's own list.
const std::vector<AttrRule>& GlobalAttrs() {
  static const std::vector<AttrRule>* g = new std::vector<AttrRule>{
      {"class", AttrKind::kText}, {"id", AttrKind::kID},     {"title", AttrKind::kText},
      {"lang", AttrKind::kLang},  {"dir", AttrKind::kDir},   {"style", AttrKind::kStyle},
  };
  return *g;
}

// Elements with an empty rule allow only the global attributes. The keys view string literals,
// which live for the whole program.
const std::unordered_map<std::string_view, ElementRule>& Elements() {
  static const auto* m = [] {
    auto* e = new std::unordered_map<std::string_view, ElementRule>();
    for (std::string_view name :
         {"abbr", "address", "article", "aside", "b", "bdi", "bdo", "caption", "cite", "code", "dd",
          "dfn", "dl", "dt", "em", "figcaption", "figure", "footer", "header", "i", "kbd", "mark",
          "pre", "s", "samp", "section", "small", "span", "strong", "sub", "summary", "sup", "tbody",
          "tfoot", "thead", "tr", "u", "ul", "var"}) {
      (*e)[name] = {};
    }
    for (std::string_view name : {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6"}) {
      (*e)[name] = {false, {{"align", AttrKind::kAlign}}};
    }
    for (std::string_view name : {"br", "hr", "wbr"}) (*e)[name] = {true, {}};
    (*e)["a"] = {false, {{"href", AttrKind::kURL}, {"target", AttrKind::kTarget},
                         {"rel", AttrKind::kText}, {"hreflang", AttrKind::kLang}}};
    (*e)["img"] = {true, {{"src", AttrKind::kImageURL}, {"alt", AttrKind::kText},
                          {"width", AttrKind::kNumber}, {"height", AttrKind::kNumber}}};
    (*e)["table"] = {false, {{"border", AttrKind::kNumber}}};
    (*e)["td"] = {false, {{"colspan", AttrKind::kNumber}, {"rowspan", AttrKind::kNumber},
                          {"align", AttrKind::kAlign}}};
    (*e)["th"] = {false, {{"colspan", AttrKind::kNumber}, {"rowspan", AttrKind::kNumber},
                          {"align", AttrKind::kAlign}, {"scope", AttrKind::kScope}}};
    (*e)["col"] = {true, {{"span", AttrKind::kNumber}}};
    (*e)["colgroup"] = {false, {{"span", AttrKind::kNumber}}};
    (*e)["ol"] = {false, {{"start", AttrKind::kNumber}, {"reversed", AttrKind::kBool},
                          {"type", AttrKind::kText}}};
    (*e)["li"] = {false, {{"value", AttrKind::kNumber}}};
    for (std::string_view name : {"blockquote", "q"}) (*e)[name] = {false, {{"cite", AttrKind::kURL}}};
    for (std::string_view name : {"del", "ins"}) {
      (*e)[name] = {false, {{"cite", AttrKind::kURL}, {"datetime", AttrKind::kText}}};
    }
    (*e)["time"] = {false, {{"datetime", AttrKind::kText}}};
    (*e)["details"] = {false, {{"open", AttrKind::kBool}}};
    return e;
  }();
  return *m;
}

const AttrRule* FindAttr(const ElementRule& el, std::string_view name) {
  for (const AttrRule& r : el.attrs) {
    if (r.name == name) return &r;
  }
  for (const AttrRule& r : GlobalAttrs()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// An empty value fails, so an empty id, number or lang attribute is dropped.
bool AllChars(std::string_view v, bool (*ok)(char)) {
  return !v.empty() && std::all_of(v.begin(), v.end(), ok);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- style ----

bool StyleProperty(std::string_view p) {
  static constexpr std::string_view kProps[] = {
      "color", "background-color", "text-align", "text-decoration", "text-indent", "text-transform",
      "font-weight", "font-style", "font-size", "line-height", "letter-spacing", "white-space",
      "vertical-align", "list-style-type", "margin", "margin-top", "margin-right", "margin-bottom",
      "margin-left", "padding", "padding-top", "padding-right", "padding-bottom", "padding-left",
      "border", "border-top", "border-right", "border-bottom", "border-left", "border-color",
      "border-style", "border-width", "border-radius", "border-collapse", "width", "height",
      "max-width", "min-width", "max-height", "min-height", "float", "clear"};
  return std::find(std::begin(kProps), std::end(kProps), p) != std::end(kProps);
}

// A declaration value of words, numbers, colours and the colour and calc
// functions only.
bool PlainStyleValue(std::string_view v) {
  // Refuses values over 200 bytes and any value that holds a comment opener.
  if (v.empty() || v.size() > 200) return false;
  std::string low = AsciiLower(v);
  if (Contains(low, "/*")) return false;
  for (size_t i = 0; i < low.size(); ++i) {
    char c = low[i];
    if (IsAlnum(c) || c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' || c == '-' ||
        c == '+' || c == '!' || c == '/' || c == ')') {
      continue;
    }
    // A '(' is allowed only right after rgb, rgba, hsl, hsla or calc, found by walking back over
    // letters. "rgb(1,2,3)" passes; "url(x)" yields "url" and refuses the whole value. Quotes,
    // colons, semicolons and backslashes are never in the allowed set.
    if (c != '(') return false;
    size_t start = i;
    while (start > 0 && (low[start - 1] >= 'a' && low[start - 1] <= 'z')) --start;
    std::string_view fn(low.data() + start, i - start);
    if (fn != "rgb" && fn != "rgba" && fn != "hsl" && fn != "hsla" && fn != "calc") return false;
  }
  return true;
}

// Each declaration needs a colon, a listed property and a plain value. Tabs and line breaks in the
// value become spaces before the check. For example, "COLOR: red; position:fixed; x" gives "color:
// red".
std::string SanitizeStyle(std::string_view style) {
  std::string out;
  for (const std::string& decl : Split(style, ';')) {
    size_t colon = decl.find(':');
    if (colon == std::string::npos) continue;
    std::string prop = AsciiLower(TrimSpace(std::string_view(decl).substr(0, colon)));
    std::string value(TrimSpace(std::string_view(decl).substr(colon + 1)));
    for (char& c : value) {
      if (c == '\t' || c == '\n' || c == '\r' || c == '\f') c = ' ';
    }
    if (!StyleProperty(prop) || !PlainStyleValue(value)) continue;
    if (!out.empty()) out += "; ";
    out += prop + ": " + value;
  }
  return out;
}

// ---- attribute values ----

// The value as it stays, or nothing when the attribute goes.
std::optional<std::string> CheckedValue(const AttrRule& rule, const std::string& v) {
  switch (rule.kind) {
    case AttrKind::kText:
      return v;
    case AttrKind::kURL:
    case AttrKind::kImageURL:
      if (!IsSafePageURL(v, rule.kind == AttrKind::kImageURL)) return std::nullopt;
      return v;
    case AttrKind::kID:
      if (v.size() > 64 || !AllChars(v, [](char c) {
            return IsAlnum(c) || c == '-' || c == '_' || c == ':' || c == '.';
          })) {
        return std::nullopt;
      }
      return v;
    case AttrKind::kNumber: {
      std::string_view t = TrimSpace(v);
      // An optional trailing % and then at most six digits. For example, " 50% " is checked as
      // "50" and kept as "50%".
      if (!t.empty() && t.back() == '%') t.remove_suffix(1);
      if (t.size() > 6 || !AllChars(t, IsDigit)) return std::nullopt;
      return std::string(TrimSpace(v));
    }
    case AttrKind::kStyle: {
      std::string s = SanitizeStyle(v);
      if (s.empty()) return std::nullopt;
      return s;
    }
    case AttrKind::kTarget: {
      std::string t = AsciiLower(TrimSpace(v));
      if (t != "_blank" && t != "_self" && t != "_parent" && t != "_top") return std::nullopt;
      return t;
    }
    case AttrKind::kDir: {
      std::string t = AsciiLower(TrimSpace(v));
      if (t != "ltr" && t != "rtl" && t != "auto") return std::nullopt;
      return t;
    }
    case AttrKind::kLang:
      if (v.size() > 35 || !AllChars(v, [](char c) { return IsAlnum(c) || c == '-' || c == '_'; })) {
        return std::nullopt;
      }
      return v;
    case AttrKind::kAlign: {
      std::string t = AsciiLower(TrimSpace(v));
      if (t != "left" && t != "right" && t != "center" && t != "justify") return std::nullopt;
      return t;
    }
    case AttrKind::kScope: {
      std::string t = AsciiLower(TrimSpace(v));
      if (t != "row" && t != "col" && t != "rowgroup" && t != "colgroup") return std::nullopt;
      return t;
    }
    case AttrKind::kBool:
      return std::string();
  }
  // Reached only for a kind not handled above, which drops the attribute.
  return std::nullopt;
}

// ---- output ----

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  // Rebuild always wraps attribute values in double quotes, so only they need &quot; and single
  // quotes pass through.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      default:
        // U+00A0 keeps its visible form in text.
        if (!attribute && c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
    }
  }
}

// Start tags of non-void elements beyond this many open elements are dropped, while their text is
// kept.
constexpr size_t kMaxDepth = 128;

// Tags that are not allowlisted are dropped, but the text inside them is still written, escaped.
// Comments vanish.
std::string Rebuild(std::string_view html) {
  const auto& elements = Elements();
  std::vector<std::string> open;
  std::string out;
  out.reserve(html.size() + 64);
  for (const HTMLToken& t : internal::TokenizeHTML(html)) {
    switch (t.kind) {
      case HTMLToken::Kind::kText:
        AppendEscaped(out, t.data, false);
        break;
      case HTMLToken::Kind::kComment:
        break;
      case HTMLToken::Kind::kStartTag: {
        auto it = elements.find(t.data);
        if (it == elements.end()) break;
        const ElementRule& el = it->second;
        if (!el.is_void && open.size() >= kMaxDepth) break;
        out += '<';
        out += t.data;
        for (const HTMLAttr& a : t.attrs) {
          const AttrRule* rule = FindAttr(el, a.name);
          if (rule == nullptr) continue;
          std::optional<std::string> v = CheckedValue(*rule, a.value);
          if (!v) continue;
          out += ' ';
          out += a.name;
          out += "=\"";
          AppendEscaped(out, *v, true);
          out += '"';
        }
        out += '>';
        if (!el.is_void) open.push_back(t.data);
        break;
      }
      case HTMLToken::Kind::kEndTag: {
        // An end tag closes its nearest open namesake and every element opened after it. An end
        // tag with no open match is dropped.
        auto it = std::find(open.rbegin(), open.rend(), t.data);
        if (it == open.rend()) break;
        // For example, with open = [div, p, b] and "</p>": rend − it = 2, so keep = 1. This writes
        // "</b></p>" and leaves [div] open.
        size_t keep = static_cast<size_t>(open.rend() - it) - 1;
        while (open.size() > keep) {
          out += "</" + open.back() + ">";
          open.pop_back();
        }
        break;
      }
    }
  }
  // Closes whatever is still open so the output is well-formed.
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  return out;
}

}  // namespace

bool IsSafePageURL(std::string_view url, bool image) {
  std::string clean;
  clean.reserve(url.size());
  // Blanks, control characters and DEL are removed everywhere, so "java\tscript:x" is read as
  // "javascript:x". Bytes above 0x7F stay.
  for (char c : TrimSpace(url)) {
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) clean.push_back(c);
  }
  size_t i = 0;
  if (clean.empty() || !((clean[0] >= 'a' && clean[0] <= 'z') || (clean[0] >= 'A' && clean[0] <= 'Z'))) {
    return true;  // relative, or a path beginning with "/", "?", "#" or "."
  }
  while (i < clean.size() && (IsAlnum(clean[i]) || clean[i] == '+' || clean[i] == '-' || clean[i] == '.')) ++i;
  // No colon right after the scheme characters means a relative path. For example, "a/b:c" stops
  // at '/' and passes, while "foo:bar" reaches the scheme check and fails.
  if (i >= clean.size() || clean[i] != ':') return true;  // no scheme: a relative path
  std::string scheme = AsciiLower(std::string_view(clean).substr(0, i));
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") return true;
  // Data addresses are allowed only for images, and only with a listed image type directly
  // followed by ';' or ','.
  if (!image || scheme != "data") return false;
  std::string low = AsciiLower(clean);
  for (std::string_view type : {"data:image/png", "data:image/jpeg", "data:image/jpg", "data:image/gif",
                                "data:image/webp"}) {
    if (StartsWith(low, type) && low.size() > type.size() && (low[type.size()] == ';' || low[type.size()] == ',')) {
      return true;
    }
  }
  return false;
}

Result<std::string> SanitizePublicPageHTML(std::string_view html) {
  // The size limit applies to the trimmed body. A body that is blank after trimming gives ""
  // without error.
  std::string s(TrimSpace(html));
  if (s.empty()) return std::string();
  if (s.size() > kMaxPublicPageBodyBytes) return InvalidArgument(kPageBodyTooLong);
  // The regex pass runs before the rebuild, so deleted tags never reach the tokenizer. The rebuilt
  // result is trimmed again.
  for (const RE2* re : ActivePatterns()) RE2::GlobalReplace(&s, *re, "");
  return std::string(TrimSpace(Rebuild(s)));
}

}  // namespace tq::site
