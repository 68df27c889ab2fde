// The indexer: the database's picture of the document tree. One `directories`
// row per top-level directory (site section) and one `documents` row per
// indexed file with its title, description, tags and search text, and on
// SQLite its row in the full-text table documents_fts. Also the directory
// display settings as the engine reads them and the list of sections.
// LoadDocConfig and ListTopDirectories are safe from any thread; the writers
// (upsertDocument, syncFTS, pruneOrphanDirectories) run only in the thread of
// the one reindex job.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/json.h"
#include "core/status.h"
#include "engine/db_session.h"

namespace tq::engine {

// ---- Directory display settings ----

// The display settings of one top-level directory (the fields of NavDirectory).
struct DocConfigDirectory {
  std::string Alias;            // alias; empty means the slug
  std::string Icon;             // icon CSS classes
  std::string IconColor;        // icon_color, left out when empty
  int64_t Order = 0;            // order
  std::optional<bool> Visible;  // visible; absent or null = not set = shown
  bool operator==(const DocConfigDirectory&) const = default;
};

struct DocConfig {
  std::string DefaultDirectory;                           // default_directory
  std::map<std::string, DocConfigDirectory> Directories;  // directories, by slug
  bool operator==(const DocConfig&) const = default;
};

Json ToJSON(const DocConfigDirectory& v);
Json ToJSON(const DocConfig& v);  // directories always an object
void FromJSON(JsonReader& r, DocConfig* out);

// The display settings: the published nav.default_directory; the
// per-directory settings files; when those hold none, the published
// nav.directories; when still none, "<root>/doc_config.json" decoded over
// the record (its default_directory wins). Unreadable or damaged sources
// contribute nothing. Never fails; reads the files on every call.
DocConfig LoadDocConfig(std::string_view root);

// The top-level directories of the document root in byte order of the name:
// real folders (not symbolic links) whose name does not begin with "." and
// can name a section (isSafeDirectorySlug: valid UTF-8 without control
// characters, "/", "\" or "..", at most 128 characters) without blanks
// around it. A missing root gives an empty list. Failure: any other read error
// of the root ("read docbase <root>: <cause>").
Result<std::vector<std::string>> ListTopDirectories(std::string_view root);

// ---- Documents ----

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view bytes);

// A file read and prepared for its `documents` row.
struct IndexedFile {
  std::string hash;         // MD5Hex of the bytes
  std::string url_path;     // slug "/" relative path (the slug alone for "" or ".")
  std::string title;        // ExtractDocTitle, at most 512 characters
  std::string description;  // front-matter description of Markdown, else empty
  std::string tags;         // front-matter tags of Markdown, else empty
  std::string search_text;  // IndexTextForSearch
};

// Reads the file of `rel_path` in section `slug` whose absolute path is
// `abs_path` (which must end with "/<slug>/<rel_path>"), without following a
// symbolic link at any step below the document root and only when it is a
// regular file, and gives its text. Failures, by kind:
// - the file cannot be had as it is: gone, not a regular file, a symbolic
//   link on the way, no permission (codes kNotFound, kPermissionDenied);
// - its bytes are not text: not valid UTF-8 or holding a NUL byte ("decode
//   <rel_path>: not UTF-8 text", kInvalidArgument);
// - a failure that may pass (input/output error, no memory, too many open
//   files, ...; kUnavailable).
Result<std::string> ReadDocumentText(std::string_view slug, std::string_view rel_path,
                                     const std::string& abs_path);

// The row of a document text whose MD5Hex is `hash`.
IndexedFile PrepareIndexedFile(std::string_view slug, std::string_view rel_path,
                               std::string_view text, std::string hash);

// ReadDocumentText, then PrepareIndexedFile. Failures: those of the read.
Result<IndexedFile> ReadIndexedFile(std::string_view slug, std::string_view rel_path,
                                    const std::string& abs_path);

// True for a failure that may pass: a file that failed this way keeps the
// row it has. Read failures of the other kinds mean the file is not a
// document any more.
bool IsTransientIndexFailure(const Status& s);

enum class UpsertOutcome { kAdded, kUpdated, kSkipped };
// "added", "updated" or "skipped".
const char* UpsertOutcomeName(UpsertOutcome o);

struct UpsertResult {
  UpsertOutcome outcome = UpsertOutcome::kSkipped;
  std::string title;     // computed in this call, also when skipped
  std::string url_path;  // computed in this call
};

// What is known of a file's row before it is written.
struct StoredDocument {
  int64_t id = 0;
  std::string hash;  // content_hash
  bool active = false;
};
struct RowLookup {
  bool known = false;                 // false: StoreIndexedFile looks the row up itself
  std::optional<StoredDocument> row;  // with `known`: the row, or none
};

// The rows of `rel_paths` in directory `dir_id`, by exact relative path
// (paths without a row are absent). Failure: the query's error.
Result<std::map<std::string, StoredDocument>> LookupDocuments(
    DBSession& s, int64_t dir_id, const std::vector<std::string>& rel_paths);
// The same through the handle: on a read connection where it has them.
Result<std::map<std::string, StoredDocument>> LookupDocuments(
    Database& db, int64_t dir_id, const std::vector<std::string>& rel_paths);

// Writes the row of a prepared file of directory `dir_id`: when a row with
// this directory and exactly this relative path holds the same hash, nothing
// is rewritten ("skipped"; an inactive row is only made active again, with
// its full-text row); a row with another hash is rewritten and made active
// ("updated"); else a row is inserted ("added"). Each write is followed by
// syncFTS. The mtime and size are those of the scan. `lookup` may carry the
// row as read before; a row that is gone by the time of the write is
// inserted again. Failures: the error of the UPDATE or INSERT (a failed
// lookup counts as no row).
Result<UpsertResult> StoreIndexedFile(DBSession& s, int64_t dir_id, std::string_view rel_path,
                                      const IndexedFile& file, int64_t mtime, int64_t size,
                                      const RowLookup& lookup = {});

// ReadIndexedFile, then StoreIndexedFile. Failures: theirs.
Result<UpsertResult> upsertDocument(DBSession& s, int64_t dir_id, std::string_view slug,
                                    std::string_view rel_path, const std::string& abs_path,
                                    int64_t mtime, int64_t size);

// SQLite: replaces the full-text row of the document (rowid and document_id
// = `doc_id`; texts segmented with FTSSegmentText). MySQL: nothing, the
// FULLTEXT index of `documents` follows the row. Failures are ignored.
void syncFTS(DBSession& s, int64_t doc_id, std::string_view title, std::string_view search_text,
             std::string_view url_path);

// The full-text row of a document removed (SQLite; nothing on MySQL).
// Failure: the engine's error.
Status deleteFTSRow(DBSession& s, int64_t doc_id);

struct PruneResult {
  int64_t count = 0;  // documents deactivated plus directories newly retired without any
  Status status;      // a failed listing or a failed retirement
};

// Retires the directories whose slug (trimmed, not blank) is not in
// `present`: deactivates their active documents (and drops their full-text
// rows), then hides the directory and marks it "missing" unless it already
// was hidden and "missing" without active documents. Without a handle: 0.
PruneResult pruneOrphanDirectories(Database* db, const std::set<std::string>& present);

}  // namespace tq::engine
