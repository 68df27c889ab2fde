// Inline Markdown: code spans, images and media players, links, download
// cards, bold and italic, and the rules that resolve link targets.
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/strutil.h"
#include "engine/doc_types.h"
#include "engine/internal/markdown_internal.h"
#include "engine/internal/text.h"

namespace tq::engine::internal {

const RE2& CodeSpanRE() {
  static const RE2& re = CompilePattern("`([^`]+)`");
  return re;
}
const RE2& ImageRE() {
  static const RE2& re = CompilePattern(R"(!\[([^\]]*)\]\(([^)]+)\))");
  return re;
}
const RE2& LinkRE() {
  static const RE2& re = CompilePattern(R"(\[([^\]]+)\]\(([^)]+)\))");
  return re;
}
const RE2& BoldRE() {
  static const RE2& re = CompilePattern(R"(\*\*([^*]+)\*\*)");
  return re;
}
const RE2& ItalicRE() {
  static const RE2& re = CompilePattern(R"(\*([^*]+)\*)");
  return re;
}

bool Matches(const RE2& re, std::string_view s) {
  return re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, nullptr, 0);
}

namespace {

// A stashed fragment: its HTML, its plain text (unescaped, for attributes)
// and its source text (for link targets).
struct Frag {
  std::string html;
  std::string plain;
  std::string raw;
};

std::string Slot(size_t i) {
  std::string s(1, '\0');
  s += "PH";
  s += std::to_string(i);
  s.push_back('\0');
  return s;
}

// Parses a slot at s[i] (s[i] == '\0'); returns its length and index, or 0.
size_t ParseSlot(std::string_view s, size_t i, size_t* index) {
  if (s.compare(i, 3, std::string_view("\0PH", 3)) != 0) return 0;
  size_t j = i + 3;
  size_t v = 0;
  size_t digits = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9' && digits < 18) {
    v = v * 10 + static_cast<size_t>(s[j] - '0');
    ++j;
    ++digits;
  }
  if (digits == 0 || j >= s.size() || s[j] != '\0') return 0;
  *index = v;
  return j + 1 - i;
}

enum class Expand { kHTML, kEscapedPlain, kRaw, kRestore };

// Replaces the slots of `s` by a form of their fragment. kHTML and
// kEscapedPlain escape the text around the slots; kRaw (source text) and
// kRestore (HTML) leave it as it is.
void ExpandSlotsTo(std::string& out, std::string_view s, const std::vector<Frag>& frags,
                   Expand mode) {
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    std::string_view part = s.substr(start, end - start);
    if (mode == Expand::kRaw || mode == Expand::kRestore) out.append(part);
    else AppendEscaped(out, part);
  };
  while ((i = s.find('\0', i)) != std::string_view::npos) {
    size_t idx = 0;
    size_t len = ParseSlot(s, i, &idx);
    if (len == 0 || idx >= frags.size()) {
      ++i;
      continue;
    }
    flush(i);
    const Frag& f = frags[idx];
    if (mode == Expand::kHTML || mode == Expand::kRestore) out += f.html;
    else if (mode == Expand::kEscapedPlain) AppendEscaped(out, f.plain);
    else out += f.raw;
    i += len;
    start = i;
  }
  flush(s.size());
}

std::string ExpandSlots(std::string_view s, const std::vector<Frag>& frags, Expand mode) {
  std::string out;
  ExpandSlotsTo(out, s, frags, mode);
  return out;
}

std::string ExpandPlain(std::string_view s, const std::vector<Frag>& frags) {
  std::string out;
  size_t start = 0, i = 0;
  while ((i = s.find('\0', i)) != std::string_view::npos) {
    size_t idx = 0;
    size_t len = ParseSlot(s, i, &idx);
    if (len == 0 || idx >= frags.size()) { ++i; continue; }
    out.append(s.substr(start, i - start));
    out += frags[idx].plain;
    i += len;
    start = i;
  }
  out.append(s.substr(start));
  return out;
}

// One match of an inline pattern: [start, end) and its groups.
struct Match {
  size_t start = 0, end = 0;
  std::string_view whole, g1, g2;
};

void SetMatch(std::string_view s, size_t start, size_t end, Match* m) {
  m->start = start;
  m->end = end;
  m->whole = s.substr(start, end - start);
}

// The leftmost match at or after `from` of each inline pattern, found in
// time linear in the bytes passed over: a failed start is never revisited and
// a missing closing byte ends the search.

// `([^`]+)`
bool FindCodeSpan(std::string_view s, size_t from, Match* m) {
  size_t p = s.find('`', from);
  while (p != std::string_view::npos) {
    if (p + 1 < s.size() && s[p + 1] != '`') {
      size_t q = s.find('`', p + 1);
      if (q == std::string_view::npos) return false;
      SetMatch(s, p, q + 1, m);
      m->g1 = s.substr(p + 1, q - p - 1);
      return true;
    }
    p = s.find('`', p + 1);
  }
  return false;
}

// "](" then a non-empty run without ")" and ")", at s[q] == ']'; the end of
// the match, npos when no ")" follows at all, 0 when the run is empty or "("
// is missing.
size_t FindTarget(std::string_view s, size_t q, std::string_view* target) {
  if (q + 2 >= s.size() || s[q + 1] != '(' || s[q + 2] == ')') return 0;
  size_t r = s.find(')', q + 2);
  if (r == std::string_view::npos) return std::string_view::npos;
  *target = s.substr(q + 2, r - q - 2);
  return r + 1;
}

// !\[([^\]]*)\]\(([^)]+)\)
bool FindImage(std::string_view s, size_t from, Match* m) {
  size_t p = s.find("![", from);
  while (p != std::string_view::npos) {
    size_t q = s.find(']', p + 2);
    if (q == std::string_view::npos) return false;
    size_t end = FindTarget(s, q, &m->g2);
    if (end == std::string_view::npos) return false;
    if (end != 0) {
      SetMatch(s, p, end, m);
      m->g1 = s.substr(p + 2, q - p - 2);
      return true;
    }
    p = s.find("![", q + 1);
  }
  return false;
}

// \[([^\]]+)\]\(([^)]+)\)
bool FindLink(std::string_view s, size_t from, Match* m) {
  size_t p = s.find('[', from);
  while (p != std::string_view::npos) {
    if (p + 1 < s.size() && s[p + 1] == ']') {
      p = s.find('[', p + 2);
      continue;
    }
    size_t q = s.find(']', p + 1);
    if (q == std::string_view::npos) return false;
    size_t end = FindTarget(s, q, &m->g2);
    if (end == std::string_view::npos) return false;
    if (end != 0) {
      SetMatch(s, p, end, m);
      m->g1 = s.substr(p + 1, q - p - 1);
      return true;
    }
    p = s.find('[', q + 1);
  }
  return false;
}

// \*\*([^*]+)\*\*
bool FindBold(std::string_view s, size_t from, Match* m) {
  size_t p = s.find('*', from);
  while (p != std::string_view::npos) {
    if (p + 2 < s.size() && s[p + 1] == '*' && s[p + 2] != '*') {
      size_t q = s.find('*', p + 2);
      if (q == std::string_view::npos) return false;
      if (q + 1 < s.size() && s[q + 1] == '*') {
        SetMatch(s, p, q + 2, m);
        m->g1 = s.substr(p + 2, q - p - 2);
        return true;
      }
      p = s.find('*', q + 1);
      continue;
    }
    p = s.find('*', p + 1);
  }
  return false;
}

// \*([^*]+)\*
bool FindItalic(std::string_view s, size_t from, Match* m) {
  size_t p = s.find('*', from);
  while (p != std::string_view::npos) {
    if (p + 1 < s.size() && s[p + 1] != '*') {
      size_t q = s.find('*', p + 1);
      if (q == std::string_view::npos) return false;
      SetMatch(s, p, q + 1, m);
      m->g1 = s.substr(p + 1, q - p - 1);
      return true;
    }
    p = s.find('*', p + 1);
  }
  return false;
}

// Replaces every match of `find` in `s`, leftmost first, by what `fn`
// appends for it. `scratch` is working space whose capacity is kept.
template <class Find, class Fn>
void ReplaceAllIn(std::string& s, std::string& scratch, Find find, Fn fn) {
  Match m;
  if (!find(s, 0, &m)) return;
  scratch.clear();
  size_t pos = 0;
  do {
    scratch.append(s.data() + pos, m.start - pos);
    fn(scratch, m);
    pos = m.end;
  } while (find(s, pos, &m));
  scratch.append(s.data() + pos, s.size() - pos);
  s.swap(scratch);
}

std::string BeforeQuery(std::string_view s) {
  size_t q = s.find('?');
  return std::string(q == std::string_view::npos ? s : s.substr(0, q));
}

// Last element of a slash-separated path: "." for "", "/" for slashes only.
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string MediaFragment(std::string_view alt_slotted, std::string_view target_slotted,
                          std::string_view base_path, const std::vector<Frag>& frags) {
  std::string target(TrimSpace(ExpandSlots(target_slotted, frags, Expand::kRaw)));
  std::string url = resolveURL(target, base_path);
  std::string alt = ExpandSlots(alt_slotted, frags, Expand::kEscapedPlain);
  std::string src = HTMLEscape(url);
  std::string ext = PathExt(url);
  if (ext.empty()) ext = PathExt(target);
  std::string title = alt.empty() ? "" : " title=\"" + alt + "\"";
  if (extInList(ext, VideoExts())) {
    return "<video class=\"tq-doc-video\" controls preload=\"metadata\" src=\"" + src + "\"" +
           title + ">" + alt + "</video>";
  }
  if (extInList(ext, AudioExts())) {
    return "<audio class=\"tq-doc-audio\" controls preload=\"metadata\" src=\"" + src + "\"" +
           title + ">" + alt + "</audio>";
  }
  return "<img src=\"" + src + "\" alt=\"" + alt + "\">";
}

std::string LinkFragment(std::string_view text_slotted, std::string_view target_slotted,
                         std::string_view base_path, const std::vector<Frag>& frags) {
  std::string target(TrimSpace(ExpandSlots(target_slotted, frags, Expand::kRaw)));
  std::string_view text = TrimSpace(text_slotted);
  std::string url = resolveURL(target, base_path);
  std::string ext = linkFileExt(url, target);
  if (extInList(ext, AttachmentExts())) {
    return renderAttachmentFileCard(ExpandPlain(text, frags), url, ext);
  }
  std::string href = HTMLEscape(url);
  std::string title = ExpandSlots(text, frags, Expand::kEscapedPlain);
  std::string content = ExpandSlots(text, frags, Expand::kHTML);
  if (isExternalHref(target) || isExternalHref(url)) {
    return "<a class=\"tq-ext-link\" href=\"" + href + "\" title=\"" + title +
           "\" target=\"_blank\" rel=\"noopener noreferrer\">" + content +
           "<i class=\"bx bx-link-external tq-ext-link__icon\" aria-hidden=\"true\"></i></a>";
  }
  return "<a href=\"" + href + "\" title=\"" + title + "\">" + content + "</a>";
}

}  // namespace

std::string resolveURL(std::string_view target, std::string_view base_path) {
  if (target.empty()) return "";
  std::string t = AsciiLower(TrimSpace(target));
  if (StartsWith(t, "javascript:") || StartsWith(t, "vbscript:") || StartsWith(t, "data:"))
    return "#";
  if (StartsWith(t, "http://") || StartsWith(t, "https://") || StartsWith(t, "mailto:"))
    return std::string(target);
  if (StartsWith(target, "/")) return std::string(target);
  std::string base = base_path.empty() ? std::string("/") : std::string(base_path);
  std::string joined = CleanPath(base + "/" + std::string(target));
  if (!StartsWith(joined, "/")) joined.insert(0, "/");
  return joined;
}

bool isExternalHref(std::string_view target) {
  std::string t = AsciiLower(TrimSpace(target));
  return StartsWith(t, "https://") || StartsWith(t, "http://") || StartsWith(t, "//");
}

std::string linkFileExt(std::string_view resolved_url, std::string_view raw_target) {
  std::string ext = AsciiLower(PathExt(BeforeQuery(resolved_url)));
  if (ext.empty()) ext = AsciiLower(PathExt(BeforeQuery(raw_target)));
  return ext;
}

AttachmentMeta attachmentFileMeta(std::string_view ext) {
  std::string e = AsciiLower(ext);
  AttachmentMeta m{"default", "bx-file", ""};
  static const struct {
    const char* kind;
    const char* icon;
    std::vector<const char*> exts;
  } kKinds[] = {
      {"archive", "bx-archive", {".zip", ".7z", ".tar", ".gz", ".tgz", ".bz2", ".xz"}},
      {"sheet", "bx-table", {".xlsx", ".ods"}},
      {"doc", "bx-file", {".docx", ".odt", ".epub"}},
      {"slide", "bx-slideshow", {".pptx", ".odp"}},
  };
  for (const auto& k : kKinds) {
    for (const char* x : k.exts) {
      if (e == x) {
        m.kind = k.kind;
        m.icon = k.icon;
      }
    }
  }
  std::string_view label = ext;
  if (StartsWith(label, ".")) label.remove_prefix(1);
  for (char c : label) m.label.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (m.label.empty()) m.label = "FILE";
  return m;
}

std::string renderAttachmentFileCard(std::string_view text, std::string_view url,
                                     std::string_view ext) {
  std::string name(TrimSpace(text));
  if (name.empty()) name = BaseName(BeforeQuery(url));
  if (name.empty() || name == "." || name == "/") name = "download" + std::string(ext);
  AttachmentMeta m = attachmentFileMeta(ext);
  std::string esc_name = HTMLEscape(name);
  std::string out = "<a class=\"tq-doc-file-card tq-doc-file-card--";
  out += m.kind;
  out += "\" href=\"" + HTMLEscape(url) + "\" title=\"" + esc_name + "\" download>";
  out += "<span class=\"tq-doc-file-card__icon\" aria-hidden=\"true\"><i class=\"bx ";
  out += m.icon;
  out += "\"></i></span><span class=\"tq-doc-file-card__body\"><span class=\"tq-doc-file-card__name\">";
  out += esc_name;
  out += "</span><span class=\"tq-doc-file-card__meta\"><i class=\"bx bx-download\" aria-hidden=\"true\"></i> ";
  out += HTMLEscape(m.label);
  out += "</span></span></a>";
  return out;
}

namespace {

// Bold, then italic, over escaped text.
void AppendEmphasis(std::string& out, std::string_view escaped) {
  if (escaped.find('*') == std::string_view::npos) {
    out.append(escaped);
    return;
  }
  Match m;
  if (!FindBold(escaped, 0, &m) && !FindItalic(escaped, 0, &m)) {
    out.append(escaped);
    return;
  }
  thread_local std::string bold, scratch;
  bold.assign(escaped);
  ReplaceAllIn(bold, scratch, FindBold, [](std::string& o, const Match& b) {
    o += "<strong>";
    o.append(b.g1);
    o += "</strong>";
  });
  std::string_view b = bold;
  size_t pos = 0;
  while (FindItalic(b, pos, &m)) {
    out.append(b.data() + pos, m.start - pos);
    out += "<em>";
    out.append(m.g1);
    out += "</em>";
    pos = m.end;
  }
  out.append(b.data() + pos, b.size() - pos);
}

}  // namespace

void AppendInlineMD(std::string& out, std::string_view text, std::string_view base_path) {
  bool has_nul = text.find('\0') != std::string_view::npos;
  bool has_code = text.find('`') != std::string_view::npos;
  bool has_target = text.find("](") != std::string_view::npos;
  thread_local std::string escaped;
  if (!has_nul && !has_code && !has_target) {
    if (text.find('*') == std::string_view::npos) {
      AppendEscaped(out, text);
    } else {
      escaped.clear();
      AppendEscaped(escaped, text);
      AppendEmphasis(out, escaped);
    }
    return;
  }
  thread_local std::string s, scratch;
  s.clear();
  if (has_nul) {
    for (char c : text) {
      if (c == '\0') s += "\xEF\xBF\xBD";
      else s.push_back(c);
    }
  } else {
    s.assign(text);
  }
  std::vector<Frag> frags;
  auto stash = [&frags](std::string& o, Frag f) {
    frags.push_back(std::move(f));
    o += Slot(frags.size() - 1);
  };
  if (s.find('`') != std::string::npos) {
    ReplaceAllIn(s, scratch, FindCodeSpan, [&](std::string& o, const Match& m) {
      std::string code(m.g1);
      std::string html = "<code>";
      AppendEscaped(html, code);
      html += "</code>";
      stash(o, Frag{std::move(html), std::move(code), std::string(m.whole)});
    });
  }
  if (s.find("](") != std::string::npos) {
    if (s.find("![") != std::string::npos) {
      ReplaceAllIn(s, scratch, FindImage, [&](std::string& o, const Match& m) {
        std::string html = MediaFragment(m.g1, m.g2, base_path, frags);
        stash(o, Frag{std::move(html), ExpandPlain(m.g1, frags),
                      ExpandSlots(m.whole, frags, Expand::kRaw)});
      });
    }
    ReplaceAllIn(s, scratch, FindLink, [&](std::string& o, const Match& m) {
      std::string html = LinkFragment(m.g1, m.g2, base_path, frags);
      stash(o, Frag{std::move(html), ExpandPlain(TrimText(m.g1), frags),
                    ExpandSlots(m.whole, frags, Expand::kRaw)});
    });
  }
  escaped.clear();
  AppendEscaped(escaped, s);
  if (frags.empty()) {
    AppendEmphasis(out, escaped);
    return;
  }
  thread_local std::string emph;
  emph.clear();
  AppendEmphasis(emph, escaped);
  ExpandSlotsTo(out, emph, frags, Expand::kRestore);
}

std::string inlineMD(std::string_view text, std::string_view base_path) {
  std::string out;
  AppendInlineMD(out, text, base_path);
  return out;
}

}  // namespace tq::engine::internal
