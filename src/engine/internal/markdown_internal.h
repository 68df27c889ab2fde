// Pieces of the Markdown renderer shared by its block, inline and table
// parts: the compiled patterns, the inline converter with its target rules,
// and the pipe-table functions. Pure; safe from any thread.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace tq::engine::internal {

// Inline patterns (Latin-1 mode, compiled once).
const RE2& CodeSpanRE();  // `([^`]+)`
const RE2& ImageRE();     // !\[([^\]]*)\]\(([^)]+)\)
const RE2& LinkRE();      // \[([^\]]+)\]\(([^)]+)\)
const RE2& BoldRE();      // \*\*([^*]+)\*\*
const RE2& ItalicRE();    // \*([^*]+)\*

// Block patterns used by the table rules too.
const RE2& HeadingRE();   // (?m)^(#{1,6})\s+(.+)$
const RE2& BulletRE();    // (?m)^[\*\-]\s+(.+)$
const RE2& NumberedRE();  // (?m)^\d+\.\s+(.+)$

// Line scanners with the results of the three patterns above and of the rule
// pattern (?m)^-{3,}[\t\n\f\r ]*$ on a line without a line break; `text`
// receives the last group.
bool ScanHeading(std::string_view line, size_t* level, std::string_view* text);
bool ScanBullet(std::string_view line, std::string_view* text);
bool ScanNumbered(std::string_view line, std::string_view* text);
bool ScanRule(std::string_view line);

// inlineMD(text, base_path) appended to `out`.
void AppendInlineMD(std::string& out, std::string_view text, std::string_view base_path);

// True when the pattern matches somewhere in `s`.
bool Matches(const RE2& re, std::string_view s);

// One line of inline Markdown as HTML: code spans, images and media players,
// links and download cards, then bold and italic over the escaped rest. NUL
// bytes of the input become U+FFFD, so that no input can forge a slot.
std::string inlineMD(std::string_view text, std::string_view base_path);

// Script schemes ("javascript:", "vbscript:", "data:") give "#"; http(s),
// mailto, "//" and "/" targets stay; anything else is joined to the base path
// ("/" when empty) and cleaned lexically, with a leading "/".
std::string resolveURL(std::string_view target, std::string_view base_path);

// The target, trimmed and lower-cased, begins with "https://", "http://" or "//".
bool isExternalHref(std::string_view target);

// The lower-case extension of the resolved URL before its first "?", else of
// the raw target before its first "?"; "" when neither has one.
std::string linkFileExt(std::string_view resolved_url, std::string_view raw_target);

struct AttachmentMeta {
  const char* kind;  // archive, sheet, doc, slide or default
  const char* icon;  // bx-archive, bx-table, bx-file or bx-slideshow
  std::string label; // extension without its dot, upper-cased; "FILE" when empty
};
AttachmentMeta attachmentFileMeta(std::string_view ext);

// The download card of a link to an attachment; the name is the link text or
// the last segment of the URL.
std::string renderAttachmentFileCard(std::string_view text, std::string_view url,
                                     std::string_view ext);

// Pipe tables. Lines passed in are trimmed.
bool looksLikeTableRow(std::string_view line);
bool isTableSeparator(std::string_view line);
std::vector<std::string> splitTableRow(std::string_view line);
std::vector<std::string> parseTableAligns(std::string_view separator, size_t columns);
std::string renderMarkdownTable(const std::vector<std::string>& header,
                                const std::vector<std::string>& aligns,
                                const std::vector<std::vector<std::string>>& rows,
                                std::string_view base_path);

// renderMarkdownTable(splitTableRow(header), parseTableAligns(separator,
// header cells), the splitTableRow of each row) appended to `out`, without
// the copies.
void AppendTableLines(std::string& out, std::string_view header, std::string_view separator,
                      const std::vector<std::string_view>& rows, std::string_view base_path);

}  // namespace tq::engine::internal
