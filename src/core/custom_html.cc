// Custom head and footer HTML checks, as linear scans over the text.
#include "core/custom_html.h"

#include <string>
#include <vector>

#include "core/strutil.h"
#include "core/utf8.h"

namespace tq {
namespace {

// These names are matched in any ASCII case, after "<" or "</", by HasForbiddenTag.
constexpr const char* kForbiddenTags[] = {"html", "head", "body",  "iframe", "object", "embed",
                                          "applet", "form", "base", "svg",   "math"};

// The blank set of the checks: tab, LF, FF, CR and space.
bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only ASCII counts here. Bytes of multibyte UTF-8 characters are non-word characters, so they
// form a boundary.
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when `word` (lower-case ASCII) appears at s[i] in any ASCII case.
bool WordAt(std::string_view s, size_t i, std::string_view word) {
  // The bounds check runs before substr, so i may equal s.size() without going out of range. Any
  // non-empty word is then not found.
  if (i > s.size() || s.size() - i < word.size()) return false;
  return EqualFoldAscii(s.substr(i, word.size()), word);
}

// True when a word boundary precedes s[i] (start of text or a non-word char).
bool BoundaryBefore(std::string_view s, size_t i) { return i == 0 || !IsWordChar(s[i - 1]); }
// A position at or past the end of the text counts as a boundary.
bool BoundaryAfter(std::string_view s, size_t end) { return end >= s.size() || !IsWordChar(s[end]); }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlankChar(s[i])) ++i;
  return i;
}

// The limits are measured in decoded runes, not bytes. The loop steps forward by each rune's byte
// size.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return n;
}

std::string LengthError(size_t limit) {
  return "content exceeds max length (" + std::to_string(limit) + " characters)";
}

// < blanks [/] blanks forbidden-name, then a word boundary.
bool HasForbiddenTag(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    size_t j = SkipBlanks(s, i + 1);
    if (j < s.size() && s[j] == '/') j = SkipBlanks(s, j + 1);
    for (const char* name : kForbiddenTags) {
      std::string_view w(name);
      if (WordAt(s, j, w) && BoundaryAfter(s, j + w.size())) return true;
    }
  }
  return false;
}

// A word boundary, "on", one or more letters, blanks, "=".
bool HasEventAttribute(std::string_view s) {
  // At least one character must follow "on". For example, "onclick =" matches and "on=" does not.
  // In "button=", the "on" has a word character before it, so it is skipped.
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (!WordAt(s, i, "on") || !BoundaryBefore(s, i)) continue;
    size_t j = i + 2;
    while (j < s.size() && IsAsciiLetter(s[j])) ++j;
    if (j == i + 2) continue;
    j = SkipBlanks(s, j);
    if (j < s.size() && s[j] == '=') return true;
  }
  return false;
}

// The text without ASCII tab, LF and CR, which URL parsers drop.
std::string WithoutURLNoise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// (javascript|vbscript) blanks ":".
bool HasScriptProtocol(std::string_view s) {
  // There is no boundary check before the name, so any text ending in "javascript" or "vbscript"
  // before blanks and ":" matches. The names are 10 and 8 characters long, which gives the
  // offsets.
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = 0;
    if (WordAt(s, i, "javascript")) {
      j = i + 10;
    } else if (WordAt(s, i, "vbscript")) {
      j = i + 8;
    } else {
      continue;
    }
    j = SkipBlanks(s, j);
    if (j < s.size() && s[j] == ':') return true;
  }
  return false;
}

// "data" blanks ":" blanks "text/html".
bool HasHTMLDataAddress(std::string_view s) {
  // For example, "DATA : Text/HTML" matches, since WordAt ignores ASCII case.
  for (size_t i = 0; i < s.size(); ++i) {
    if (!WordAt(s, i, "data")) continue;
    size_t j = SkipBlanks(s, i + 4);
    if (j >= s.size() || s[j] != ':') continue;
    j = SkipBlanks(s, j + 1);
    if (WordAt(s, j, "text/html")) return true;
  }
  return false;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

// The address is trimmed and lower-cased first. An empty address or a "#fragment" passes. The "/"
// prefix covers both "//host" and "/path". For example, "mailto:x" and "javascript:x" fail.
bool ResourceAddressPasses(std::string_view address) {
  std::string a = AsciiLower(TrimSpace(address));
  if (a.empty() || a[0] == '#') return true;
  return StartsWith(a, "http://") || StartsWith(a, "https://") || StartsWith(a, "/");
}

// The leftmost tag "<" [^>]+ ">" starting at or after `from`: [begin, end).
bool NextTag(std::string_view s, size_t from, size_t* begin, size_t* end) {
  // A "<" with no ">" after it ends the scan. Any later "<" would meet the same missing ">", which
  // is why the loop returns false instead of continuing.
  for (size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    size_t close = s.find('>', i + 1);
    if (close == std::string_view::npos) return false;  // no ">" left for any later "<"
    if (close == i + 1) continue;                        // "<>" holds nothing
    *begin = i;
    *end = close + 1;
    return true;
  }
  return false;
}

// All tags, left to right, without overlap.
std::vector<std::string_view> Tags(std::string_view s) {
  std::vector<std::string_view> out;
  size_t b = 0;
  size_t e = 0;
  // Each search resumes at the end of the previous tag, so the tags never overlap.
  for (size_t from = 0; NextTag(s, from, &b, &e); from = e) out.push_back(s.substr(b, e - b));
  return out;
}

// This keeps only the text between tags, in order.
std::string RemoveTags(std::string_view s) {
  std::string out;
  size_t b = 0;
  size_t e = 0;
  size_t from = 0;
  while (NextTag(s, from, &b, &e)) {
    out.append(s.substr(from, b - from));
    from = e;
  }
  out.append(s.substr(from));
  return out;
}

// Removes every "<!--" ... "-->" (shortest) comment.
std::string RemoveComments(std::string_view s) {
  // A "<!--" with no "-->" after it stops the removal, and that text is kept as it is.
  std::string out;
  size_t from = 0;
  while (true) {
    size_t open = s.find("<!--", from);
    if (open == std::string_view::npos) break;
    size_t close = s.find("-->", open + 4);
    if (close == std::string_view::npos) break;
    out.append(s.substr(from, open - from));
    from = close + 3;
  }
  out.append(s.substr(from));
  return out;
}

// "<" blanks ("meta"|"link") and a word boundary at the start of the tag.
bool IsMetaOrLinkTag(std::string_view tag) {
  // For example, "< LINK rel=x>" and "<meta>" pass, while "<metadata>" fails at the boundary.
  if (tag.empty() || tag[0] != '<') return false;
  size_t j = SkipBlanks(tag, 1);
  for (std::string_view w : {std::string_view("meta"), std::string_view("link")}) {
    if (WordAt(tag, j, w) && BoundaryAfter(tag, j + w.size())) return true;
  }
  return false;
}

// The text with the body of every script element removed (the opening and
// closing tags kept). A body ends at "</script" followed by a blank, "/" or
// ">", and the closing tag runs to the next ">"; an element without an end
// is left whole, so its content is checked.
std::string StripScriptBodies(std::string_view s) {
  // For example, "<script>x()</script >" becomes "<script></script >". The search resumes after
  // each closing tag, so several script elements are handled in turn.
  std::string out;
  size_t from = 0;
  size_t search = 0;
  while (true) {
    size_t open = std::string_view::npos;
    for (size_t i = s.find('<', search); i != std::string_view::npos; i = s.find('<', i + 1)) {
      // The offset 7 is the length of "<script". The boundary test rejects names such as
      // "<scripts".
      if (WordAt(s, i + 1, "script") && BoundaryAfter(s, i + 7)) {
        open = i;
        break;
      }
    }
    if (open == std::string_view::npos) break;
    size_t open_end = s.find('>', open + 7);
    if (open_end == std::string_view::npos) break;
    ++open_end;
    size_t close = std::string_view::npos;
    for (size_t i = s.find("</", open_end); i != std::string_view::npos; i = s.find("</", i + 1)) {
      // The offset 8 is the length of "</script". A character must follow it, so "</script" at the
      // very end of the text does not count as a close.
      if (WordAt(s, i + 2, "script") && i + 8 < s.size() &&
          (IsBlankChar(s[i + 8]) || s[i + 8] == '/' || s[i + 8] == '>')) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) break;
    size_t close_end = s.find('>', close + 8);
    if (close_end == std::string_view::npos) break;
    ++close_end;
    out.append(s.substr(from, open_end - from));
    out.append(s.substr(close, close_end - close));
    from = close_end;
    search = close_end;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace

// Only quoted src or href values are checked. A value runs up to the next quote of either kind.
// Unquoted values and empty "" values pass. Because "-" is a boundary, "data-src" is checked as
// well.
Status validateCustomHTMLResourceURLs(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = 0;
    if (BoundaryBefore(s, i) && WordAt(s, i, "src")) {
      j = i + 3;
    } else if (BoundaryBefore(s, i) && WordAt(s, i, "href")) {
      j = i + 4;
    } else {
      ++i;
      continue;
    }
    j = SkipBlanks(s, j);
    if (j < s.size() && s[j] == '=') {
      j = SkipBlanks(s, j + 1);
      if (j < s.size() && IsQuote(s[j])) {
        size_t start = j + 1;
        size_t q = start;
        while (q < s.size() && !IsQuote(s[q])) ++q;
        if (q < s.size() && q > start) {
          if (!ResourceAddressPasses(s.substr(start, q - start))) {
            return InvalidArgument("resource URLs must use http(s), //, or site-relative paths");
          }
          // Scanning resumes past the closing quote, so text inside an accepted value is not
          // scanned again.
          i = q + 1;
          continue;
        }
      }
    }
    ++i;
  }
  return Status::OK();
}

// Tags and event attributes are checked on the raw text. The protocol checks run on a copy with
// tab, LF and CR removed. The URL check runs on the raw text again.
Status validateCustomHTMLMarkup(std::string_view text) {
  if (HasForbiddenTag(text)) return InvalidArgument("forbidden HTML tags are not allowed");
  if (HasEventAttribute(text)) return InvalidArgument("inline event attributes are not allowed");
  const std::string plain = WithoutURLNoise(text);
  if (HasScriptProtocol(plain)) {
    return InvalidArgument("javascript:/vbscript: protocols are not allowed");
  }
  if (HasHTMLDataAddress(plain)) return InvalidArgument("data:text/html is not allowed");
  return validateCustomHTMLResourceURLs(text);
}

// Empty text passes. Otherwise the rune length is checked first, then NUL bytes, then the markup.
Status validateCustomHTMLCommon(std::string_view text, size_t limit) {
  if (text.empty()) return Status::OK();
  if (CountRunes(text) > limit) return InvalidArgument(LengthError(limit));
  if (text.find('\0') != std::string_view::npos) {
    return InvalidArgument("illegal control characters are not allowed");
  }
  return validateCustomHTMLMarkup(text);
}

// The result is rebuilt from the accepted tags, joined by newlines, not copied from the input.
// Blanks between tags are therefore normalized.
Result<std::string> SanitizeCustomMetaHTML(std::string_view input) {
  std::string_view text = TrimSpace(input);
  if (text.empty()) return std::string();
  Status s = validateCustomHTMLCommon(text, kMaxCustomMetaHTML);
  if (!s.ok()) return s;
  std::string kept;
  for (std::string_view tag : Tags(text)) {
    std::string_view t = TrimSpace(tag);
    // A comment tag is taken as running from "<!--" to its first ">". Other tags must be meta or
    // link.
    if (!IsMetaOrLinkTag(t) && !StartsWith(t, "<!--")) {
      return InvalidArgument(
          "only <meta>, <link> tags and HTML comments are allowed in head meta HTML");
    }
    if (!kept.empty()) kept.push_back('\n');
    kept.append(t);
  }
  // After tags and then comments are removed, only blanks may remain. Any stray text causes a
  // rejection.
  if (!TrimSpace(RemoveComments(RemoveTags(text))).empty()) {
    return InvalidArgument("head meta HTML must contain only meta/link tags and comments");
  }
  return kept;
}

// This repeats the common length and NUL checks here instead of calling validateCustomHTMLCommon.
// That is because the markup checks run on a copy with script bodies removed, so script contents
// are not scanned for event attributes or protocols.
Result<std::string> SanitizeCustomFooterHTML(std::string_view input) {
  std::string_view text = TrimSpace(input);
  if (text.empty()) return std::string();
  if (CountRunes(text) > kMaxCustomFooterHTML) {
    return InvalidArgument(LengthError(kMaxCustomFooterHTML));
  }
  if (text.find('\0') != std::string_view::npos) {
    return InvalidArgument("illegal control characters are not allowed");
  }
  Status s = validateCustomHTMLMarkup(StripScriptBodies(text));
  if (!s.ok()) return s;
  // The trimmed input is returned unchanged, including the script bodies that were skipped during
  // the checks.
  return std::string(text);
}

}  // namespace tq
