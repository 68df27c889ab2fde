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

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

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
std::string ExpandSlots(std::string_view s, const std::vector<Frag>& frags, Expand mode) {
  std::string out;
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    std::string_view part = s.substr(start, end - start);
    if (mode == Expand::kRaw || mode == Expand::kRestore) out.append(part);
    else out += HTMLEscape(part);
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
    else if (mode == Expand::kEscapedPlain) out += HTMLEscape(f.plain);
    else out += f.raw;
    i += len;
    start = i;
  }
  flush(s.size());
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

std::string inlineMD(std::string_view text, std::string_view base_path) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '\0') s += "\xEF\xBF\xBD";
    else s.push_back(c);
  }
  std::vector<Frag> frags;
  auto stash = [&frags](Frag f) {
    frags.push_back(std::move(f));
    return Slot(frags.size() - 1);
  };
  s = ReplaceAllMatches(CodeSpanRE(), s, [&](const re2::StringPiece* g) {
    std::string code(View(g[1]));
    return stash(Frag{"<code>" + HTMLEscape(code) + "</code>", code, std::string(View(g[0]))});
  });
  s = ReplaceAllMatches(ImageRE(), s, [&](const re2::StringPiece* g) {
    std::string html = MediaFragment(View(g[1]), View(g[2]), base_path, frags);
    return stash(Frag{std::move(html), ExpandPlain(View(g[1]), frags),
                      ExpandSlots(View(g[0]), frags, Expand::kRaw)});
  });
  s = ReplaceAllMatches(LinkRE(), s, [&](const re2::StringPiece* g) {
    std::string html = LinkFragment(View(g[1]), View(g[2]), base_path, frags);
    return stash(Frag{std::move(html), ExpandPlain(TrimSpace(View(g[1])), frags),
                      ExpandSlots(View(g[0]), frags, Expand::kRaw)});
  });
  s = HTMLEscape(s);
  s = ReplaceAllMatches(BoldRE(), s, [](const re2::StringPiece* g) {
    return "<strong>" + std::string(View(g[1])) + "</strong>";
  });
  s = ReplaceAllMatches(ItalicRE(), s, [](const re2::StringPiece* g) {
    return "<em>" + std::string(View(g[1])) + "</em>";
  });
  if (frags.empty()) return s;
  return ExpandSlots(s, frags, Expand::kRestore);
}

}  // namespace tq::engine::internal
