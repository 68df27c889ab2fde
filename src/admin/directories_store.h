// What the console's directories management reads and writes of the index
// tables: the `directories` rows, their display columns, and the purge of a
// directory whose folder has gone, which removes its rows from every index
// table in one transaction. SQL with placeholders on both engines; table
// names carry the handle's prefix. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::admin {

// id, slug, alias, icon, sort_order, visible, doc_count, last_indexed_at,
// index_status of every row, by sort_order then slug.
Result<std::vector<DBRow>> ListDirectoryRows(Database& db);

// id, slug and index_status of the row of `slug`, or nothing.
Result<std::optional<DBRow>> FindDirectoryRow(Database& db, const std::string& slug);

// The display columns a save writes.
struct DirectoryDisplay {
  std::string alias;
  std::string icon;
  int64_t order = 100;
  bool visible = true;
};

// Updates alias, icon, sort_order, visible and updated_at of the row of `slug`.
Status UpdateDirectoryDisplay(Database& db, const std::string& slug, const DirectoryDisplay& d,
                              int64_t now);
// Inserts a "pending" row of `slug` with no documents.
Status InsertPendingDirectory(Database& db, const std::string& slug, const DirectoryDisplay& d,
                              int64_t now);

// What a purge removed.
struct DirectoryPurgeStats {
  std::string Slug;       // slug
  int64_t Documents = 0;  // documents: document rows of the directory
  int64_t DocStats = 0;   // doc_stats: counter rows deleted
  int64_t IndexJobs = 0;  // index_jobs
  int64_t DirStats = 0;   // dir_stats
  int64_t FTS = 0;        // fts: full-text rows deleted (always 0 on MySQL)
};
Json ToJSON(const DirectoryPurgeStats& s);

// Deletes, in one transaction, the full-text rows (SQLite), the counters of
// both path forms ("a/b.md" and "/a/b.md"), the documents, the index jobs,
// the directory_stats row and the `directories` row of the directory of
// `row` (its `id` and `slug`). The engagement events stay. Failures:
// "invalid directory" for an id below 1 or an empty slug (nothing deleted);
// the first failing statement's error, after which the transaction is rolled
// back and nothing is deleted. Requires: no other statement of this thread
// waits on `db` meanwhile (the purge holds one of its connections).
Result<DirectoryPurgeStats> purgeMissingDirectory(Database& db, const DBRow& row);

}  // namespace tq::admin
