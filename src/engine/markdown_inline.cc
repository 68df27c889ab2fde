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

// Working space of one AppendInlineMD call, kept per thread so that its
// capacity serves the next call. Nothing in it outlives the call's meaning.
struct Scratch {
  std::string s, scratch, escaped, emph, bold, target, url, text;
  std::vector<Frag> frags;  // frags[0, count) are the fragments of the call
  size_t count = 0;

  // A cleared fragment at index count, which then grows by one.
  Frag& Add() {
    if (count == frags.size()) frags.emplace_back();
    Frag& f = frags[count++];
    f.html.clear();
    f.plain.clear();
    f.raw.clear();
    return f;
  }

  // Returns memory that one very long line made the buffers take, so that a
  // thread keeps at most a small working set between calls.
  void Shrink() {
    constexpr size_t kKeep = 1 << 16;
    for (std::string* b : {&s, &scratch, &escaped, &emph, &bold, &target, &url, &text}) {
      if (b->capacity() > kKeep) std::string().swap(*b);
    }
    if (frags.size() > 256) {
      frags.resize(256);
      frags.shrink_to_fit();
    }
    for (Frag& f : frags) {
      for (std::string* b : {&f.html, &f.plain, &f.raw}) {
        if (b->capacity() > kKeep) std::string().swap(*b);
      }
    }
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch sc;
  return sc;
}

// Appends the slot of fragment i: NUL, "PH", the decimal index, NUL.
void AppendSlot(std::string& out, size_t i) {
  char buf[24];
  size_t n = sizeof buf;
  buf[--n] = '\0';
  do {
    buf[--n] = static_cast<char>('0' + i % 10);
    i /= 10;
  } while (i != 0);
  buf[--n] = 'H';
  buf[--n] = 'P';
  buf[--n] = '\0';
  out.append(buf + n, sizeof buf - n);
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

// What a slot expands to, and whether the text around the slots and the
// fragment text are escaped on the way.
enum class Expand {
  kHTML,          // escaped text, fragment HTML
  kEscapedPlain,  // escaped text, escaped fragment plain text
  kPlain,         // text as it is, fragment plain text
  kRaw,           // text as it is, fragment source text
  kRestore,       // text as it is, fragment HTML
};

// Appends `s` with its slots replaced by a form of their fragment.
void ExpandSlotsTo(std::string& out, std::string_view s, const Scratch& sc, Expand mode) {
  const bool escape_text = mode == Expand::kHTML || mode == Expand::kEscapedPlain;
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    std::string_view part = s.substr(start, end - start);
    if (escape_text) AppendEscaped(out, part);
    else out.append(part);
  };
  while ((i = s.find('\0', i)) != std::string_view::npos) {
    size_t idx = 0;
    size_t len = ParseSlot(s, i, &idx);
    if (len == 0 || idx >= sc.count) {
      ++i;
      continue;
    }
    flush(i);
    const Frag& f = sc.frags[idx];
    switch (mode) {
      case Expand::kHTML:
      case Expand::kRestore: out += f.html; break;
      case Expand::kEscapedPlain: AppendEscaped(out, f.plain); break;
      case Expand::kPlain: out += f.plain; break;
      case Expand::kRaw: out += f.raw; break;
    }
    i += len;
    start = i;
  }
  flush(s.size());
}

// The source text of `s`: `s` itself without slots, else its expansion
// written into `buf`.
std::string_view RawOf(std::string_view s, const Scratch& sc, std::string& buf) {
  if (s.find('\0') == std::string_view::npos) return s;
  buf.clear();
  ExpandSlotsTo(buf, s, sc, Expand::kRaw);
  return buf;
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

std::string_view BeforeQuery(std::string_view s) {
  size_t q = s.find('?');
  return q == std::string_view::npos ? s : s.substr(0, q);
}

// PathExt without the copy.
std::string_view ExtOf(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` begins with `lower_prefix` (lower-case ASCII) when ASCII letters of
// `s` are lower-cased.
bool StartsWithFold(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (LowerAscii(s[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// extInList without the lower-cased copies.
bool InExtList(std::string_view ext, const std::vector<std::string>& list) {
  if (ext.empty()) return false;
  for (const std::string& entry : list) {
    if (entry.size() != ext.size()) continue;
    size_t i = 0;
    while (i < ext.size() && LowerAscii(entry[i]) == LowerAscii(ext[i])) ++i;
    if (i == ext.size()) return true;
  }
  return false;
}

// Appends CleanPath(a + "/" + b) to `out`, with a leading "/" when the cleaned
// path has none. `a` is not empty. Each segment is written once and removed
// at most once, so the time is linear in the two lengths.
void AppendCleanJoin(std::string& out, std::string_view a, std::string_view b) {
  const bool rooted = a[0] == '/';
  out.push_back('/');  // the root, or the "/" put in front of a relative result
  const size_t first = out.size();
  size_t count = 0;  // segments written after `first`
  size_t floor = 0;  // the first `floor` segments are leading ".." of a relative path
  auto segment = [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      if (count > floor) {
        out.resize(count == 1 ? first : out.rfind('/'));
        --count;
        return;
      }
      if (rooted) return;
      if (count > 0) out.push_back('/');
      out += "..";
      floor = ++count;
      return;
    }
    if (count > 0) out.push_back('/');
    out.append(seg);
    ++count;
  };
  for (std::string_view part : {a, b}) {
    size_t i = 0;
    while (i < part.size()) {
      size_t j = part.find('/', i);
      if (j == std::string_view::npos) j = part.size();
      segment(part.substr(i, j - i));
      i = j + 1;
    }
  }
  if (count == 0 && !rooted) out.push_back('.');
}

// resolveURL(target, base_path) appended to `out`.
void AppendResolvedURL(std::string& out, std::string_view target, std::string_view base_path) {
  if (target.empty()) return;
  std::string_view t = TrimText(target);
  if (StartsWithFold(t, "javascript:") || StartsWithFold(t, "vbscript:") ||
      StartsWithFold(t, "data:")) {
    out.push_back('#');
    return;
  }
  if (StartsWithFold(t, "http://") || StartsWithFold(t, "https://") ||
      StartsWithFold(t, "mailto:") || target[0] == '/') {
    out.append(target);
    return;
  }
  AppendCleanJoin(out, base_path.empty() ? std::string_view("/") : base_path, target);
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

// The HTML of an image or media player, appended to `out`.
void AppendMedia(std::string& out, std::string_view alt_slotted, std::string_view target_slotted,
                 std::string_view base_path, Scratch& sc) {
  std::string_view target = TrimText(RawOf(target_slotted, sc, sc.target));
  std::string& url = sc.url;
  url.clear();
  AppendResolvedURL(url, target, base_path);
  std::string& alt = sc.text;
  alt.clear();
  ExpandSlotsTo(alt, alt_slotted, sc, Expand::kEscapedPlain);
  std::string_view ext = ExtOf(url);
  if (ext.empty()) ext = ExtOf(target);
  const char* player = nullptr;
  if (InExtList(ext, VideoExts())) player = "video";
  else if (InExtList(ext, AudioExts())) player = "audio";
  if (player == nullptr) {
    out += "<img src=\"";
    AppendEscaped(out, url);
    out += "\" alt=\"";
    out += alt;
    out += "\">";
    return;
  }
  out += '<';
  out += player;
  out += " class=\"tq-doc-";
  out += player;
  out += "\" controls preload=\"metadata\" src=\"";
  AppendEscaped(out, url);
  out += '"';
  if (!alt.empty()) {
    out += " title=\"";
    out += alt;
    out += '"';
  }
  out += '>';
  out += alt;
  out += "</";
  out += player;
  out += '>';
}

// The HTML of a link or download card, appended to `out`.
void AppendLink(std::string& out, std::string_view text_slotted, std::string_view target_slotted,
                std::string_view base_path, Scratch& sc) {
  std::string_view target = TrimText(RawOf(target_slotted, sc, sc.target));
  std::string_view text = TrimText(text_slotted);
  std::string& url = sc.url;
  url.clear();
  AppendResolvedURL(url, target, base_path);
  std::string_view ext = ExtOf(BeforeQuery(url));
  if (ext.empty()) ext = ExtOf(BeforeQuery(target));
  if (InExtList(ext, AttachmentExts())) {
    std::string lower_ext(ext);
    for (char& c : lower_ext) c = LowerAscii(c);
    std::string& name = sc.text;
    name.clear();
    ExpandSlotsTo(name, text, sc, Expand::kPlain);
    out += renderAttachmentFileCard(name, url, lower_ext);
    return;
  }
  if (isExternalHref(target) || isExternalHref(url)) {
    out += "<a class=\"tq-ext-link\" href=\"";
    AppendEscaped(out, url);
    out += "\" title=\"";
    ExpandSlotsTo(out, text, sc, Expand::kEscapedPlain);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    ExpandSlotsTo(out, text, sc, Expand::kHTML);
    out += "<i class=\"bx bx-link-external tq-ext-link__icon\" aria-hidden=\"true\"></i></a>";
    return;
  }
  out += "<a href=\"";
  AppendEscaped(out, url);
  out += "\" title=\"";
  ExpandSlotsTo(out, text, sc, Expand::kEscapedPlain);
  out += "\">";
  ExpandSlotsTo(out, text, sc, Expand::kHTML);
  out += "</a>";
}

}  // namespace

std::string resolveURL(std::string_view target, std::string_view base_path) {
  std::string out;
  AppendResolvedURL(out, target, base_path);
  return out;
}

bool isExternalHref(std::string_view target) {
  std::string_view t = TrimText(target);
  return StartsWithFold(t, "https://") || StartsWithFold(t, "http://") || StartsWith(t, "//");
}

std::string linkFileExt(std::string_view resolved_url, std::string_view raw_target) {
  std::string_view ext = ExtOf(BeforeQuery(resolved_url));
  if (ext.empty()) ext = ExtOf(BeforeQuery(raw_target));
  std::string out(ext);
  for (char& c : out) c = LowerAscii(c);
  return out;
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
void AppendEmphasis(std::string& out, std::string_view escaped, Scratch& sc) {
  if (escaped.find('*') == std::string_view::npos) {
    out.append(escaped);
    return;
  }
  Match m;
  if (!FindBold(escaped, 0, &m) && !FindItalic(escaped, 0, &m)) {
    out.append(escaped);
    return;
  }
  std::string& bold = sc.bold;
  bold.assign(escaped);
  ReplaceAllIn(bold, sc.scratch, FindBold, [](std::string& o, const Match& b) {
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

// AppendInlineMD for a text with code spans, link targets or NUL bytes.
void AppendInlineSlow(std::string& out, std::string_view text, std::string_view base_path,
                      bool has_nul, Scratch& sc) {
  std::string& s = sc.s;
  s.clear();
  if (has_nul) {
    for (char c : text) {
      if (c == '\0') s += "\xEF\xBF\xBD";
      else s.push_back(c);
    }
  } else {
    s.assign(text);
  }
  sc.count = 0;
  if (s.find('`') != std::string::npos) {
    ReplaceAllIn(s, sc.scratch, FindCodeSpan, [&](std::string& o, const Match& m) {
      Frag& f = sc.Add();
      f.html += "<code>";
      AppendEscaped(f.html, m.g1);
      f.html += "</code>";
      f.plain.assign(m.g1);
      f.raw.assign(m.whole);
      AppendSlot(o, sc.count - 1);
    });
  }
  if (s.find("](") != std::string::npos) {
    if (s.find("![") != std::string::npos) {
      ReplaceAllIn(s, sc.scratch, FindImage, [&](std::string& o, const Match& m) {
        Frag& f = sc.Add();
        AppendMedia(f.html, m.g1, m.g2, base_path, sc);
        ExpandSlotsTo(f.plain, m.g1, sc, Expand::kPlain);
        ExpandSlotsTo(f.raw, m.whole, sc, Expand::kRaw);
        AppendSlot(o, sc.count - 1);
      });
    }
    ReplaceAllIn(s, sc.scratch, FindLink, [&](std::string& o, const Match& m) {
      Frag& f = sc.Add();
      AppendLink(f.html, m.g1, m.g2, base_path, sc);
      ExpandSlotsTo(f.plain, TrimText(m.g1), sc, Expand::kPlain);
      ExpandSlotsTo(f.raw, m.whole, sc, Expand::kRaw);
      AppendSlot(o, sc.count - 1);
    });
  }
  if (s.find('*') == std::string::npos) {
    // No emphasis: escaping around the slots and restoring them is one pass.
    ExpandSlotsTo(out, s, sc, Expand::kHTML);
    return;
  }
  sc.escaped.clear();
  AppendEscaped(sc.escaped, s);
  if (sc.count == 0) {
    AppendEmphasis(out, sc.escaped, sc);
    return;
  }
  sc.emph.clear();
  AppendEmphasis(sc.emph, sc.escaped, sc);
  ExpandSlotsTo(out, sc.emph, sc, Expand::kRestore);
}

}  // namespace

void AppendInlineMD(std::string& out, std::string_view text, std::string_view base_path) {
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const bool has_code = text.find('`') != std::string_view::npos;
  const bool has_target = text.find("](") != std::string_view::npos;
  const bool has_star = text.find('*') != std::string_view::npos;
  if (!has_nul && !has_code && !has_target) {
    if (!has_star) {
      AppendEscaped(out, text);
      return;
    }
    Scratch& sc = ThreadScratch();
    sc.escaped.clear();
    AppendEscaped(sc.escaped, text);
    AppendEmphasis(out, sc.escaped, sc);
    if (text.size() > (1 << 16)) sc.Shrink();
    return;
  }
  if (!has_nul && !has_star && (!has_target || (!has_code && text.find("![") == text.npos))) {
    // Only code spans, or only links: with no emphasis to apply over the
    // whole, each match goes to `out` as it is found, the text between
    // escaped, which is what the slots would expand to.
    Scratch& sc = ThreadScratch();
    sc.count = 0;
    Match m;
    size_t pos = 0;
    if (!has_target) {
      while (FindCodeSpan(text, pos, &m)) {
        AppendEscaped(out, text.substr(pos, m.start - pos));
        out += "<code>";
        AppendEscaped(out, m.g1);
        out += "</code>";
        pos = m.end;
      }
    } else {
      while (FindLink(text, pos, &m)) {
        AppendEscaped(out, text.substr(pos, m.start - pos));
        AppendLink(out, m.g1, m.g2, base_path, sc);
        pos = m.end;
      }
      if (text.size() > (1 << 16)) sc.Shrink();
    }
    AppendEscaped(out, text.substr(pos));
    return;
  }
  Scratch& sc = ThreadScratch();
  AppendInlineSlow(out, text, base_path, has_nul, sc);
  if (text.size() > (1 << 16) || sc.count > 256) sc.Shrink();
}

std::string inlineMD(std::string_view text, std::string_view base_path) {
  std::string out;
  AppendInlineMD(out, text, base_path);
  return out;
}

}  // namespace tq::engine::internal
