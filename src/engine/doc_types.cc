/*
 * Classifies files by extension and pulls display text out of documents. Each type test calls
 * GetConfig, lets Pick choose the configured or built-in list, and matches with extInList.
 * IsAllowedDocExt and IsAllowedMediaExt also ask IsBlockedDocExt, so the blocked list overrides
 * both allowed lists. RenderDocument, ExtractDocTitle and ExtractDocDescription branch on
 * IsMarkdownExt, sending Markdown to the Markdown module and treating other types as plain text
 * through PlainTitle and TruncateRunes.
 */
#include "engine/doc_types.h"

#include <memory>

#include "core/config.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/internal/text.h"
#include "engine/markdown.h"

namespace tq::engine {

using internal::RuneCount;

const std::vector<std::string>& DocExts() {
  static const std::vector<std::string> v = {
      ".md",   ".markdown", ".txt",  ".rst",        ".adoc", ".asciidoc", ".log", ".csv",
      ".json", ".xml",      ".yaml", ".yml",        ".toml", ".ini",      ".conf", ".properties",
      ".html", ".htm",      ".css",  ".scss",       ".less", ".js",       ".jsx", ".ts",
      ".tsx",  ".vue",      ".go",   ".py",         ".java", ".php",      ".rb",  ".rs",
      ".kt",   ".swift",    ".c",    ".h",          ".cpp",  ".hpp",      ".cc",  ".cs",
      ".sql",  ".jsp",      ".asp",  ".aspx"};
  return v;
}

const std::vector<std::string>& BlockedExts() {
  static const std::vector<std::string> v = {
      ".sh",  ".bash", ".bat", ".cmd", ".ps1", ".vbs", ".wsf",      ".exe", ".dll",
      ".so",  ".dylib", ".com", ".msi", ".scr", ".env", ".key",     ".pem", ".p12",
      ".pfx", ".jks",  ".keystore", ".apk", ".ipa", ".bin", ".dat"};
  return v;
}

const std::vector<std::string>& ImageExts() {
  static const std::vector<std::string> v = {".png", ".jpg", ".jpeg", ".gif",
                                             ".svg", ".webp", ".ico", ".bmp"};
  return v;
}
const std::vector<std::string>& PdfExts() {
  static const std::vector<std::string> v = {".pdf"};
  return v;
}
const std::vector<std::string>& VideoExts() {
  static const std::vector<std::string> v = {".mp4", ".webm", ".ogg", ".ogv", ".mov", ".m4v"};
  return v;
}
const std::vector<std::string>& AudioExts() {
  static const std::vector<std::string> v = {".mp3", ".wav", ".m4a", ".aac",
                                             ".flac", ".oga", ".opus"};
  return v;
}
const std::vector<std::string>& AttachmentExts() {
  static const std::vector<std::string> v = {".zip",  ".7z",   ".tar", ".gz",  ".tgz",
                                             ".bz2",  ".xz",   ".docx", ".xlsx", ".pptx",
                                             ".odt",  ".ods",  ".odp", ".epub"};
  return v;
}
const std::vector<std::string>& BuiltinMediaExts() {
  // Built on first call from the five media lists, in image, PDF, video, audio, attachment order.
  static const std::vector<std::string> v = [] {
    std::vector<std::string> all;
    for (const auto* l : {&ImageExts(), &PdfExts(), &VideoExts(), &AudioExts(), &AttachmentExts()})
      all.insert(all.end(), l->begin(), l->end());
    return all;
  }();
  return v;
}

bool extInList(std::string_view ext, const std::vector<std::string>& list) {
  if (ext.empty()) return false;
  // Lower-casing and then folding again makes the match case-insensitive on both sides: ".MD"
  // matches an entry ".md" or ".Md".
  std::string e = AsciiLower(ext);
  for (const auto& entry : list) {
    if (EqualFoldAscii(entry, e)) return true;
  }
  return false;
}

namespace {

// The configured list when non-empty, else the built-in one. `cfg` keeps the
// configured list alive for the caller.
const std::vector<std::string>& Pick(const std::shared_ptr<const Config>& cfg,
                                     std::vector<std::string> DocumentConfig::*field,
                                     const std::vector<std::string>& builtin) {
  // The reference points into the config object, so it is valid only while the caller keeps `cfg`
  // alive. An empty configured list falls back to the built-in one rather than allowing nothing.
  if (cfg && !(cfg->Document.*field).empty()) return cfg->Document.*field;
  return builtin;
}

bool IsMarkdownExt(std::string_view ext) {
  return EqualFoldAscii(ext, ".md") || EqualFoldAscii(ext, ".markdown");
}

std::string_view DropBOM(std::string_view s) {
  if (StartsWith(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

// The title of a non-Markdown text; `from_text` tells whether it came from
// the text rather than the fallback.
std::string PlainTitle(std::string_view text, const std::string& fallback, bool* from_text) {
  *from_text = false;
  std::string_view line;
  bool have = false;
  size_t pos = 0;
  // Takes the first line that is not blank after trimming and DropBOM. The `<=` lets an empty text
  // run once and stop at the missing newline.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    std::string_view t = TrimSpace(DropBOM(raw));
    if (!t.empty()) {
      line = t;
      have = true;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!have) return fallback;
  // Matches one to six "#" followed by white space, so "## Setup" yields "Setup". "#include" and
  // "####### x" fall through to the "#" rule below.
  static const RE2& heading = internal::CompilePattern("(?m)^(#{1,6})[\t\n\f\r ]+(.+)$");
  re2::StringPiece g[3];
  if (heading.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                    g, 3)) {
    std::string_view t = TrimSpace(std::string_view(g[2].data(), g[2].size()));
    // A heading title may be 120 runes; comment and plain-line titles below are held to 80.
    if (!t.empty() && RuneCount(t) <= 120) {
      *from_text = true;
      return std::string(t);
    }
  }
  if (StartsWith(line, "//")) {
    std::string_view t = TrimSpace(line.substr(2));
    if (!t.empty() && RuneCount(t) <= 80) {
      *from_text = true;
      return std::string(t);
    }
    return fallback;
  }
  // Other comment-like first lines never become a title: "#!/bin/sh" or "-- query" give the
  // fallback.
  if (StartsWith(line, "#") || StartsWith(line, "/*") || StartsWith(line, "--")) return fallback;
  if (RuneCount(line) <= 80) {
    *from_text = true;
    return std::string(line);
  }
  return fallback;
}

// The last element of the path ("." for "", "/" for slashes only) with the
// path's extension, as written, cut off its end.
std::string BaseNameNoExt(std::string_view path) {
  std::string ext = PathExt(path);
  std::string_view base = path;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) base = ".";
  size_t slash = base.rfind('/');
  if (slash != std::string_view::npos && base.size() > 1) base = base.substr(slash + 1);
  // The extension is cut only when the base ends with it as written: "docs/guide.md" gives
  // "guide".
  if (!ext.empty() && EndsWith(base, ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

}  // namespace

bool IsBlockedDocExt(std::string_view ext) {
  auto cfg = GetConfig();
  // `cfg` lives to the end of this expression, which keeps the list Pick returns valid while
  // extInList reads it.
  return extInList(ext, Pick(cfg, &DocumentConfig::BlockedExtensions, BlockedExts()));
}

bool IsAllowedDocExt(std::string_view ext) {
  if (ext.empty()) return false;
  auto cfg = GetConfig();
  // An extension that is both allowed and blocked is refused. With no configuration, ".md" passes
  // and ".sh" does not.
  return extInList(ext, Pick(cfg, &DocumentConfig::AllowedExtensions, DocExts())) &&
         !IsBlockedDocExt(ext);
}

bool IsAllowedMediaExt(std::string_view ext) {
  if (ext.empty() || IsBlockedDocExt(ext)) return false;
  auto cfg = GetConfig();
  return extInList(ext, Pick(cfg, &DocumentConfig::AllowedMediaExt, BuiltinMediaExts()));
}

std::vector<std::string> AllowedDocExts() {
  auto cfg = GetConfig();
  // Configured entries are lower-cased because ResolveDocFile appends them to paths. If every
  // entry is empty or blocked, the result is empty and no extension candidates are tried.
  if (!cfg || cfg->Document.AllowedExtensions.empty()) return DocExts();
  std::vector<std::string> out;
  for (const auto& e : cfg->Document.AllowedExtensions) {
    if (e.empty() || IsBlockedDocExt(e)) continue;
    out.push_back(AsciiLower(e));
  }
  return out;
}

std::string highlightLang(std::string_view ext) {
  static const struct {
    const char* lang;
    std::vector<const char*> exts;
  } kLangs[] = {
      {"plaintext", {".txt", ".rst", ".adoc", ".asciidoc", ".log", ".csv", ".ini", ".conf",
                     ".properties"}},
      {"markdown", {".md", ".markdown"}},
      {"json", {".json"}},
      {"xml", {".xml", ".html", ".htm", ".vue", ".jsp", ".asp", ".aspx"}},
      {"yaml", {".yaml", ".yml"}},
      {"toml", {".toml"}},
      {"css", {".css", ".scss", ".less"}},
      {"javascript", {".js", ".jsx"}},
      {"typescript", {".ts", ".tsx"}},
      {"go", {".go"}},
      {"python", {".py"}},
      {"java", {".java"}},
      {"php", {".php"}},
      {"ruby", {".rb"}},
      {"rust", {".rs"}},
      {"kotlin", {".kt"}},
      {"swift", {".swift"}},
      {"c", {".c", ".h"}},
      {"cpp", {".cpp", ".hpp", ".cc", ".cxx"}},
      {"csharp", {".cs"}},
      {"sql", {".sql"}},
  };
  std::string e = AsciiLower(ext);
  for (const auto& l : kLangs) {
    for (const char* x : l.exts) {
      if (e == x) return l.lang;
    }
  }
  // An unlisted extension falls back to itself without the dot, so ".SH" gives "sh"; the empty
  // extension gives "".
  if (StartsWith(e, ".")) e.erase(0, 1);
  return e;
}

std::string RenderDocument(std::string_view text, std::string_view ext,
                           std::string_view base_path) {
  if (IsMarkdownExt(ext)) return RenderMarkdown(text, base_path);
  std::string out = "<pre class=\"tq-source\"><code class=\"language-";
  out += HTMLEscape(highlightLang(ext));
  out += "\">";
  // Non-Markdown text is never interpreted: the whole of it goes through HTMLEscape, so markup in
  // an HTML file shows as source.
  out += HTMLEscape(text);
  out += "</code></pre>";
  return out;
}

std::string ExtractDocTitle(std::string_view text, std::string_view file_path) {
  text = DropBOM(text);
  // The base-name fallback is computed even when the text will supply the title.
  std::string fallback = BaseNameNoExt(file_path);
  std::string ext = PathExt(file_path);
  if (IsMarkdownExt(ext)) return ExtractTitle(text, fallback);
  bool from_text = false;
  return PlainTitle(text, fallback, &from_text);
}

std::string TruncateRunes(std::string_view text, int max_runes) {
  std::string_view t = TrimSpace(text);
  if (max_runes <= 0 || RuneCount(t) <= static_cast<size_t>(max_runes)) return std::string(t);
  // For max_runes 5 and "abcdefg", four runes are kept and the suffix makes five. With max_runes
  // 1, one rune is kept and nothing is added.
  size_t keep = max_runes == 1 ? 1 : static_cast<size_t>(max_runes - 1);
  std::string out;
  size_t i = 0;
  for (size_t n = 0; n < keep && i < t.size(); ++n) {
    utf8::Decoded d = utf8::DecodeRune(t.substr(i));
    utf8::AppendRune(out, d.rune);
    i += d.size;
  }
  if (max_runes > 1) out += "\xE2\x80\xA6";
  return out;
}

std::string IndexTextForSearch(std::string_view text, std::string_view ext) {
  if (IsMarkdownExt(ext)) return StripMarkdown(text);
  return internal::JoinFields(text);
}

std::string ExtractDocDescription(std::string_view text, std::string_view ext, int max_runes) {
  text = DropBOM(text);
  std::string e = AsciiLower(ext);
  // Zero and negative limits mean 320 here, unlike in TruncateRunes, where they mean no cut.
  if (max_runes <= 0) max_runes = 320;
  if (IsMarkdownExt(e)) {
    FrontMatter fm = ParseFrontMatter(text);
    // A non-blank front-matter description is preferred; otherwise the stripped whole text is cut.
    if (!TrimSpace(fm.Description).empty())
      return TruncateRunes(StripMarkdown(fm.Description), max_runes);
    return TruncateRunes(StripMarkdown(text), max_runes);
  }
  std::string words(TrimSpace(IndexTextForSearch(text, e)));
  if (words.empty()) return "";
  bool from_text = false;
  // The title comes from the raw text, not the joined words. Only a title found in the text is
  // stripped; the "doc" fallback never is.
  std::string title = PlainTitle(text, "doc", &from_text);
  std::string_view rest = words;
  if (from_text) {
    if (StartsWith(rest, title)) rest = TrimSpace(rest.substr(title.size()));
    std::string hashed = "# " + title;
    // For "# Setup\nRun make" the words are "# Setup Run make" and the title is "Setup", so only
    // this second check matches, leaving "Run make".
    if (StartsWith(rest, hashed)) rest = TrimSpace(rest.substr(hashed.size()));
  }
  return TruncateRunes(rest, max_runes);
}

}  // namespace tq::engine
