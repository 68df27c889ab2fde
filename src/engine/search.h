// Full-text search over the active documents: one page of result rows with a
// plain-text snippet around the first occurrence of the query and HTML forms
// of the title and snippet with the occurrences marked. SQLite searches its
// FTS5 table documents_fts, MySQL the FULLTEXT index of `documents` in
// natural-language mode; when that fails or finds nothing for the page, a
// LIKE search answers. Also the list of documents the llms.txt files read.
// The query is outside input: it reaches SQL only as a bound argument.
// The total of a full page is counted once per index generation
// (engine/index_generation.h) and statement, then kept until the index changes.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/status.h"

namespace tq::engine {

// Characters read from the search text of each document for its snippet.
inline constexpr int64_t kSearchExcerptChars = 400;
// Snippets: context characters on each side of the match, and the longest snippet.
inline constexpr int kSnippetContext = 36;
inline constexpr int kSnippetMax = 140;

// The bounds of a search text (trimmed): characters, and blank-separated
// terms. A longer query is refused rather than searched, so that a flood of
// long queries cannot hold the database for ordinary searches.
inline constexpr int64_t kMaxSearchQueryChars = 256;
inline constexpr int64_t kMaxSearchQueryTerms = 32;

// OK for a search text within the bounds (an empty one included); else
// kInvalidArgument "search query too long (at most 256 characters)" or
// "too many search terms (at most 32)".
Status CheckSearchQuery(std::string_view query);

// Which search gave the rows of a page.
enum class SearchSource { kNone, kFullText, kLike };

// One page of results. Each row has the keys id, title, url_path,
// description, rel_path, snippet, title_html and snippet_html.
struct SearchPage {
  std::vector<DBRow> rows;
  int64_t total = 0;  // matching documents; 0 when the count fails
  SearchSource source = SearchSource::kNone;
};

// Searches the published database. The query is trimmed; an empty query, a
// query beyond the bounds of CheckSearchQuery or no database gives an empty
// page without touching the database. The
// directory, trimmed, limits the results to that section unless it is empty
// or holds "/", "\" or "..". The page size is 20 below 1 and at most 50; a
// page below 1 is page 1. Never fails: failed queries give fewer rows.
// Full text first: on SQLite the query is an FTS5 expression
// (BuildFTS5Query); on MySQL natural-language relevance decides (a query holding such characters
// goes to the LIKE search unless the FULLTEXT index has the ngram parser).
// The LIKE search looks for the whole query, "%" and "_" acting as wildcards,
// newest first; it also answers a full-text query the engine refuses and a
// page past the last full-text result. A page past the last result of both
// carries the larger of their totals.
SearchPage SearchDocumentsInDir(std::string_view query, std::string_view directory, int64_t page,
                                int64_t page_size);

// The FTS5 query for a search text: the text as typed, so that prefix
// queries ("inst*"), OR, NOT, AND, NEAR, column filters and "phrases" keep
// their full-text meaning, except that a bareword holding Chinese, Japanese
// or Korean characters becomes the phrase of its segmented form
// (FTSSegmentText) and the characters inside a string are segmented the
// same way, as the stored text has them. Control characters count as
// blanks. Syntax FTS5 refuses stays as it is (the search then uses LIKE).
std::string BuildFTS5Query(std::string_view query);

// All active documents of visible directories with the keys id, title,
// url_path, description, rel_path, directory_slug, directory_alias and
// visible, by the directory's sort order, its slug, then url_path. Without a
// database: no rows. Failure: the query's error.
Result<std::vector<DBRow>> ListIndexedDocuments();

// A snippet of at most `max_len` (at least 32) characters: the collapsed text
// around the first case-insensitive occurrence of the query, with
// `context_len` (at least 8) characters on each side and "…" where the text
// goes on; without an occurrence its start, cut with "…".
std::string BuildSearchSnippet(std::string_view text, std::string_view query, int context_len,
                               int max_len);

// The text HTML-escaped, each case-insensitive occurrence of the whole query
// (trimmed) between "<mark>" and "</mark>", in the letters of the text.
std::string HighlightSearchTerms(std::string_view text, std::string_view query);

// "\r\n" and "\r" become "\n", line feeds and tabs blanks, runs of blanks one
// blank; white space at both ends trimmed.
std::string collapseSearchWS(std::string_view text);

// The index in characters of the first position where `query` occurs in
// `text`, comparing lower-case forms; -1 when the query is empty, longer
// than the text or absent.
int64_t indexFoldRunes(const std::u32string& text, const std::u32string& query);

// Adds snippet, title_html and snippet_html to each row (from its
// content_text excerpt, else its description) and removes content_text.
void enrichSearchRows(std::vector<DBRow>* rows, std::string_view query);

}  // namespace tq::engine
