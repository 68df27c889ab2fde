// Markdown blocks: front matter, title, plain text, heading ids and the
// line-oriented block renderer (fenced code, tables, rules, headings, flat
// lists and paragraphs).
#include <algorithm>
#include <string>
#include <vector>

#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/internal/markdown_internal.h"
#include "engine/internal/text.h"
#include "engine/markdown.h"

namespace tq::engine {

namespace internal {

// Over whole text, the space class also matches "\n", so a "#" line can take its text from a
// following line. ScanHeading, ScanBullet and ScanNumbered match a single line the way these three
// patterns match one line.
const RE2& HeadingRE() {
  static const RE2& re = CompilePattern("(?m)^(#{1,6})[\t\n\f\r ]+(.+)$");
  return re;
}
const RE2& BulletRE() {
  static const RE2& re = CompilePattern("(?m)^[*\\-][\t\n\f\r ]+(.+)$");
  return re;
}
const RE2& NumberedRE() {
  static const RE2& re = CompilePattern("(?m)^[0-9]+\\.[\t\n\f\r ]+(.+)$");
  return re;
}

namespace {

// The same five bytes as the patterns' [\t\n\f\r ] class; a vertical tab is not included.
bool IsPatternSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// [\t\n\f\r ]+(.+)$ at line[i], the space run as long as the text keeps
// one byte.
bool SpacesThenText(std::string_view line, size_t i, std::string_view* text) {
  // Follows the regex's backtracking. The space run is greedy, but when nothing follows it, it
  // gives back its last byte, because (.+) needs one byte. So "#  " (two spaces) yields text " ",
  // while "# " fails.
  if (i >= line.size() || !IsPatternSpace(line[i])) return false;
  size_t j = i;
  while (j < line.size() && IsPatternSpace(line[j])) ++j;
  if (j < line.size()) {
    *text = line.substr(j);
    return true;
  }
  if (j - i >= 2) {
    *text = line.substr(line.size() - 1);
    return true;
  }
  return false;
}

}  // namespace

// Counts at most seven '#', so seven or more is rejected, as #{1,6} followed by a space requires.
// "### Setup" gives level 3 and text "Setup".
bool ScanHeading(std::string_view line, size_t* level, std::string_view* text) {
  size_t n = 0;
  while (n < line.size() && n < 7 && line[n] == '#') ++n;
  if (n == 0 || n > 6) return false;
  *level = n;
  return SpacesThenText(line, n, text);
}

bool ScanBullet(std::string_view line, std::string_view* text) {
  if (line.empty() || (line[0] != '*' && line[0] != '-')) return false;
  return SpacesThenText(line, 1, text);
}

// Requires digits followed directly by '.': "12. Item" gives "Item", while "12) Item" and ". Item"
// fail.
bool ScanNumbered(std::string_view line, std::string_view* text) {
  size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  if (n == 0 || n >= line.size() || line[n] != '.') return false;
  return SpacesThenText(line, n + 1, text);
}

// Three or more leading '-', then only pattern spaces: "---" and "----  " are rules, "- - -" and
// "---x" are not.
bool ScanRule(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '-') ++n;
  if (n < 3) return false;
  for (; n < line.size(); ++n) {
    if (!IsPatternSpace(line[n])) return false;
  }
  return true;
}

}  // namespace internal

using namespace internal;

namespace {

// Splits a leading front-matter block off `text`: the text begins with
// "---", an optional "\r" and "\n"; the block runs to the first "\n---"
// (or "\r\n---", the "\r" then not part of it); after that "---" an optional
// "\r", then an optional "\n", are dropped and the rest is the body. False
// when the text does not begin so or the block never ends.
bool SplitFrontMatter(std::string_view text, std::string_view* block, std::string_view* body) {
  if (text.substr(0, 3) != "---") return false;
  size_t start = 3;
  if (start < text.size() && text[start] == '\r') ++start;
  if (start >= text.size() || text[start] != '\n') return false;
  ++start;
  // Any line beginning with "---" closes the block, including "----" or "---x". `end > start`
  // keeps a "\r" from being stripped when the closing line directly follows the opening one.
  for (size_t p = text.find('\n', start); p != std::string_view::npos; p = text.find('\n', p + 1)) {
    if (text.substr(p + 1, 3) != "---") continue;
    size_t end = p;
    if (end > start && text[end - 1] == '\r') --end;
    // Skips "\n---". For example, "---\ntitle: A\n---\r\nBody" gives block "title: A" and body
    // "Body".
    size_t rest = p + 4;
    if (rest < text.size() && text[rest] == '\r') ++rest;
    if (rest < text.size() && text[rest] == '\n') ++rest;
    *block = text.substr(start, end - start);
    *body = text.substr(rest);
    return true;
  }
  return false;
}
// Only a single '#' followed by white space matches, so "## X" is not a title.
const RE2& TitleRE() {
  static const RE2& re = CompilePattern("(?m)^#[\t\n\f\r ]+(.+)$");
  return re;
}
// The lazy (.*?) closes a fence at the first following "```"; FindFence reproduces this match by
// hand for the renderer.
const RE2& FenceRE() {
  static const RE2& re = CompilePattern("(?s)```([a-zA-Z0-9_+-]*)\r?\n(.*?)```");
  return re;
}

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Strips any byte of `chars` from both ends, pairing nothing: "'Hello\"" with "\"'" gives Hello.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Matches `re` against the whole of `s` (its own anchors decide), filling
// `n` groups.
bool Find(const RE2& re, std::string_view s, re2::StringPiece* groups, int n) {
  return re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, groups, n);
}

// Parses "@@BLOCK{n}@@" the way a decimal integer parse would: an optional
// sign and digits. The value is kept in 64 bits that wrap around; once it
// is above 2^60 before a digit the result is -1. Returns false for anything
// else.
bool ParseBlockIndex(std::string_view s, long long* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  unsigned long long v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // The check uses the value before the digit is added; once it is set, the remaining digits are
    // skipped, but a later non-digit still fails. "-3" gives -3, and the renderer treats that as
    // out of range.
    if (static_cast<long long>(v) > (1LL << 60)) overflow = true;
    else v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = overflow ? -1 : static_cast<long long>(neg ? 0 - v : v);
  return true;
}

// The byte set of FenceRE's [a-zA-Z0-9_+-] language class.
bool IsLangChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-';
}

// The leftmost match of FenceRE() at or after `from`: [*start, *end), the
// language and the code.
bool FindFence(std::string_view s, size_t from, size_t* start, size_t* end,
               std::string_view* lang, std::string_view* code) {
  // When "```" is not followed by language bytes and a line break, the scan retries one byte
  // later, so "````\n" opens at its second backtick. A missing closing "```" ends the search,
  // since no later opening could find one either.
  size_t p = s.find("```", from);
  while (p != std::string_view::npos) {
    size_t i = p + 3;
    while (i < s.size() && IsLangChar(s[i])) ++i;
    size_t lang_end = i;
    if (i < s.size() && s[i] == '\r') ++i;
    if (i < s.size() && s[i] == '\n') {
      size_t c = i + 1;
      size_t e = s.find("```", c);
      if (e == std::string_view::npos) return false;
      *start = p;
      *end = e + 3;
      *lang = s.substr(p + 3, lang_end - p - 3);
      *code = s.substr(c, e - c);
      return true;
    }
    p = s.find("```", p + 1);
  }
  return false;
}

enum class Open { kNone, kParagraph, kBullets, kNumbers };

// Resets to kNone, so a second call emits nothing.
void Close(std::string& out, Open& open) {
  switch (open) {
    case Open::kParagraph: out += "</p>\n"; break;
    case Open::kBullets: out += "</ul>\n"; break;
    case Open::kNumbers: out += "</ol>\n"; break;
    case Open::kNone: break;
  }
  open = Open::kNone;
}

}  // namespace

FrontMatter ParseFrontMatter(std::string_view text) {
  FrontMatter fm;
  std::string_view block, body;
  if (!SplitFrontMatter(text, &block, &body)) {
    fm.Body = std::string(text);
    return fm;
  }
  fm.Body = std::string(body);
  size_t pos = 0;
  // After the last line, pos becomes size + 1, so a final line without '\n' is still read, and an
  // empty block runs once with an empty line.
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view line =
        TrimSpace(block.substr(pos, nl == std::string_view::npos ? block.npos : nl - pos));
    pos = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    // The key ends at the first colon, so "time: 10:30" gives key "time" and value "10:30"; lines
    // without a colon are skipped.
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string key = UnicodeLower(TrimSpace(line.substr(0, colon)));
    std::string value(TrimChars(TrimSpace(line.substr(colon + 1)), "\"'"));
    // "tags: [a, b]" is trimmed of quotes, then of brackets and spaces, giving "a, b".
    if (key == "title") fm.Title = value;
    else if (key == "description") fm.Description = value;
    else if (key == "author") fm.Author = value;
    else if (key == "tags") fm.Tags = std::string(TrimChars(value, "[] "));
    else if (key == "date" || key == "published" || key == "published_at") fm.Date = value;
  }
  return fm;
}

std::string ExtractTitle(std::string_view text, std::string_view fallback) {
  FrontMatter fm = ParseFrontMatter(text);
  if (!fm.Title.empty()) return fm.Title;
  re2::StringPiece g[2];
  // Fences are not removed first, so a "# " line inside a code block can become the title.
  if (Find(TitleRE(), fm.Body, g, 2)) return std::string(TrimSpace(View(g[1])));
  return std::string(fallback);
}

// Fences are replaced first, so nothing inside code is rewritten by the later patterns. Every '#'
// left over is then removed: "# Use C#" becomes "Use C".
std::string StripMarkdown(std::string_view text) {
  std::string s = ParseFrontMatter(text).Body;
  auto group = [](int i) {
    return [i](const re2::StringPiece* g) { return std::string(View(g[i])); };
  };
  auto space = [](const re2::StringPiece*) { return std::string(" "); };
  s = ReplaceAllMatches(FenceRE(), s, space);
  s = ReplaceAllMatches(ImageRE(), s, space);
  s = ReplaceAllMatches(LinkRE(), s, group(1));
  s = ReplaceAllMatches(CodeSpanRE(), s, group(1));
  s = ReplaceAllMatches(HeadingRE(), s, group(2));
  s = ReplaceAllMatches(BoldRE(), s, group(1));
  s = ReplaceAllMatches(ItalicRE(), s, group(1));
  std::string no_hash;
  no_hash.reserve(s.size());
  for (char c : s) {
    if (c != '#') no_hash.push_back(c);
  }
  return JoinFields(no_hash);
}

// "Getting Started/FAQ!" gives "getting-started-faq"; "!!!" leaves nothing, so the result is
// "section". Non-ASCII runes keep their lowered bytes.
std::string slugifyHeading(std::string_view text) {
  std::string lower = UnicodeLower(TrimSpace(text));
  std::string out;
  size_t i = 0;
  while (i < lower.size()) {
    utf8::Decoded d = utf8::DecodeRune(std::string_view(lower).substr(i));
    char32_t r = d.rune;
    if (d.invalid) {
      utf8::AppendRune(out, utf8::kReplacement);
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_') {
      out.push_back(static_cast<char>(r));
    } else if (r == ' ' || r == '/') {
      out.push_back('-');
    } else if (r >= 0x80) {
      out.append(lower, i, d.size);
    }
    i += d.size;
  }
  std::string_view t = TrimChars(out, "-");
  return t.empty() ? std::string("section") : std::string(t);
}

namespace {

// slugifyHeading(text) appended to `out`, HTML-escaped.
void AppendHeadingId(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      AppendEscaped(out, slugifyHeading(text));
      return;
    }
  }
  // ASCII: lower-cased byte-wise; the id then holds only [a-z0-9_-], which
  // needs no escaping.
  const size_t start = out.size();
  // Builds the id in place without slugifyHeading's temporaries, trimming '-' at the end first and
  // then at the start, so "--A--" gives "a".
  for (char c : TrimText(text)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    } else if (c == ' ' || c == '/') {
      out.push_back('-');
    }
  }
  while (out.size() > start && out.back() == '-') out.pop_back();
  size_t lead = start;
  while (lead < out.size() && out[lead] == '-') ++lead;
  out.erase(start, lead - start);
  if (out.size() == start) out += "section";
}

// The line of `s` that begins at `pos` (pos <= s.size()), without its line
// break; `*next` is where the following line begins, s.size() + 1 after the
// last line.
std::string_view LineAt(std::string_view s, size_t pos, size_t* next) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) {
    *next = s.size() + 1;
    return s.substr(pos);
  }
  *next = nl + 1;
  return s.substr(pos, nl - pos);
}

}  // namespace

std::string RenderMarkdown(std::string_view text, std::string_view base_path) {
  std::string front_body;
  std::string_view body = text;
  // Without a leading "---", ParseFrontMatter would return the whole text anyway, so the copy is
  // skipped.
  if (StartsWith(text, "---")) {
    front_body = ParseFrontMatter(text).Body;
    body = front_body;
  }
  std::string no_cr;
  std::string_view s = body;
  // Only "\r\n" pairs lose their "\r"; a lone "\r" stays in the text.
  if (body.find('\r') != std::string_view::npos) {
    no_cr.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      no_cr.push_back(body[i]);
    }
    s = no_cr;
  }

  // Fenced code leaves a "@@BLOCK{n}@@" line in the text; the HTML of block n
  // ends at block_ends[n] in blocks_html and begins where block n - 1 ends
  // (at 0 for block 0).
  std::string replaced;
  std::string blocks_html;
  std::vector<size_t> block_ends;
  {
    size_t start = 0, end = 0;
    std::string_view lang, code;
    // Each fence is escaped once here, and its marker stands alone on a line even mid-paragraph.
    // Inline Markdown therefore never touches code, and the marker line closes any open block.
    if (FindFence(s, 0, &start, &end, &lang, &code)) {
      replaced.reserve(s.size() + 64);
      size_t pos = 0;
      do {
        replaced.append(s, pos, start - pos);
        blocks_html += "<pre><code class=\"language-";
        AppendEscaped(blocks_html, lang);
        blocks_html += "\">";
        AppendEscaped(blocks_html, code);
        blocks_html += "</code></pre>";
        block_ends.push_back(blocks_html.size());
        replaced += "\n@@BLOCK";
        replaced += std::to_string(block_ends.size() - 1);
        replaced += "@@\n";
        pos = end;
      } while (FindFence(s, pos, &start, &end, &lang, &code));
      replaced.append(s, pos, std::string::npos);
      s = replaced;
    }
  }

  thread_local std::vector<std::string_view> table_rows;
  std::string out;
  out.reserve(s.size() * 2 + 64);
  Open open = Open::kNone;
  size_t next = 0;
  // After the last line, LineAt sets next to size + 1, which ends the loop; a text ending in "\n"
  // gives one final empty line.
  for (size_t pos = 0; pos <= s.size(); pos = next) {
    std::string_view line = TrimText(LineAt(s, pos, &next));
    // A table needs a following line to serve as the separator. Body rows then run until a blank
    // line, a non-row line or another separator.
    if (next <= s.size() && looksLikeTableRow(line)) {
      size_t after_separator = 0;
      std::string_view separator = TrimText(LineAt(s, next, &after_separator));
      if (isTableSeparator(separator)) {
        Close(out, open);
        table_rows.clear();
        next = after_separator;
        while (next <= s.size()) {
          size_t after_row = 0;
          std::string_view row = TrimText(LineAt(s, next, &after_row));
          if (row.empty() || !looksLikeTableRow(row) || isTableSeparator(row)) break;
          table_rows.push_back(row);
          next = after_row;
        }
        AppendTableLines(out, line, separator, table_rows, base_path);
        if (table_rows.capacity() > 4096) std::vector<std::string_view>().swap(table_rows);
        continue;
      }
    }
    // The 9 bytes are "@@BLOCK" and "@@", so substr(7, size - 9) is exactly what lies between
    // them.
    if (line.size() >= 9 && line[0] == '@' && StartsWith(line, "@@BLOCK") && EndsWith(line, "@@")) {
      Close(out, open);
      long long idx = 0;
      if (!ParseBlockIndex(line.substr(7, line.size() - 9), &idx)) idx = 0;
      // An index outside the recorded blocks, including -1 after overflow, emits nothing, and the
      // marker line disappears.
      if (idx >= 0 && static_cast<unsigned long long>(idx) < block_ends.size()) {
        size_t n = static_cast<size_t>(idx);
        size_t from = n == 0 ? 0 : block_ends[n - 1];
        out.append(blocks_html, from, block_ends[n] - from);
        out += "\n";
      }
      continue;
    }
    if (line.empty()) {
      Close(out, open);
      continue;
    }
    size_t level = 0;
    std::string_view item;
    if (ScanRule(line)) {
      Close(out, open);
      out += "<hr>\n";
    } else if (ScanHeading(line, &level, &item)) {
      Close(out, open);
      char digit = static_cast<char>('0' + level);
      std::string_view htext = TrimText(item);
      out += "<h";
      out += digit;
      out += " id=\"";
      AppendHeadingId(out, htext);
      out += "\">";
      AppendInlineMD(out, htext, base_path);
      out += "</h";
      out += digit;
      out += ">\n";
    } else if (ScanBullet(line, &item)) {
      // Switching between bullets and numbers closes one list and opens the other; each item is a
      // single line.
      if (open != Open::kBullets) {
        Close(out, open);
        out += "<ul>\n";
        open = Open::kBullets;
      }
      out += "<li>";
      AppendInlineMD(out, item, base_path);
      out += "</li>\n";
    } else if (ScanNumbered(line, &item)) {
      if (open != Open::kNumbers) {
        Close(out, open);
        out += "<ol>\n";
        open = Open::kNumbers;
      }
      out += "<li>";
      AppendInlineMD(out, item, base_path);
      out += "</li>\n";
    } else {
      // Consecutive plain lines share one paragraph and are joined by "<br>". A blank line, rule,
      // heading, list item, table or code block ends the paragraph.
      if (open == Open::kParagraph) {
        out += "<br>";
      } else {
        Close(out, open);
        out += "<p>";
        open = Open::kParagraph;
      }
      AppendInlineMD(out, line, base_path);
    }
  }
  // Closes a paragraph or list still open at the end of the text.
  Close(out, open);
  return out;
}

}  // namespace tq::engine
