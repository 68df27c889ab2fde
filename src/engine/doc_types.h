// Document types and text extraction: the built-in extension lists, the type
// tests that combine them with the configured lists of the `document`
// section, the dispatch that turns a document into HTML, and the titles,
// descriptions and search text of documents. Every function reads the
// published configuration on each call and is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::engine {

// Built-in lists, lower case with the leading dot, in their fixed order.
const std::vector<std::string>& DocExts();         // 44 document types
const std::vector<std::string>& BlockedExts();     // 25 blocked types
const std::vector<std::string>& ImageExts();       // 8
const std::vector<std::string>& PdfExts();         // 1
const std::vector<std::string>& VideoExts();       // 6
const std::vector<std::string>& AudioExts();       // 7
const std::vector<std::string>& AttachmentExts();  // 14
const std::vector<std::string>& BuiltinMediaExts();  // the five above, joined: 36

// False for the empty extension; else true when an entry, lower-cased,
// equals the extension lower-cased.
bool extInList(std::string_view ext, const std::vector<std::string>& list);

// In `blocked_extensions`, or in BlockedExts() when that setting is empty.
bool IsBlockedDocExt(std::string_view ext);

// Not empty, in `allowed_extensions` (DocExts() when that is empty) and not
// blocked. Case-insensitive, with the dot: ".MD" is a document type.
bool IsAllowedDocExt(std::string_view ext);

// Not empty, not blocked, and in `allowed_media_extensions` (the built-in
// media list when that is empty).
bool IsAllowedMediaExt(std::string_view ext);

// The configured document types lower-cased, in order, without empty and
// blocked entries; a copy of DocExts() when none are configured.
std::vector<std::string> AllowedDocExts();

// The language name that marks a source block of this extension
// ("markdown", "json", "cpp", ...); another extension gives itself in lower
// case without its dot; the empty extension gives "".
std::string highlightLang(std::string_view ext);

// ".md"/".markdown" (any case): RenderMarkdown(text, base_path). Any other
// extension: <pre class="tq-source"><code class="language-{lang}">{text}</code></pre>
// with the language and the whole text HTML-escaped.
std::string RenderDocument(std::string_view text, std::string_view ext,
                           std::string_view base_path);

// The title of a document: for Markdown the front-matter title, first level-1
// heading or the file's base name without extension; for other types a
// heading, "//" comment or short first non-blank line, else that base name.
std::string ExtractDocTitle(std::string_view text, std::string_view file_path);

// A plain-text description of at most `max_runes` runes (320 when <= 0):
// Markdown from its front-matter description or its whole text; other types
// from their words with a leading title removed.
std::string ExtractDocDescription(std::string_view text, std::string_view ext, int max_runes);

// The trimmed text, cut to max-1 runes plus "…" when it has more than `max`
// runes (max 1: the first rune alone; max <= 0: no cut). Invalid bytes count
// as one rune each and come out of a cut text as U+FFFD.
std::string TruncateRunes(std::string_view text, int max_runes);

// Plain text for the search index: StripMarkdown for Markdown, the words of
// the text joined by single spaces for every other type.
std::string IndexTextForSearch(std::string_view text, std::string_view ext);

}  // namespace tq::engine
