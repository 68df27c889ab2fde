// What the console reads of the index tables for the dashboard and the
// reindex control: directory rows, recent index jobs, the published-document
// count, the view and like sums and the times of the last reindex. SQL with
// placeholders, the same on SQLite and MySQL; table names carry the
// configured prefix. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/status.h"

namespace tq::admin {

// slug, alias, icon, doc_count, last_indexed_at, index_status of every
// `directories` row, by sort_order then slug.
Result<std::vector<DBRow>> ListDashboardDirectories(Database* db);

// Every column of every `directories` row, by sort_order.
Result<std::vector<DBRow>> ListAllDirectories(Database* db);

// id, directory_slug, scope, status, added, updated, deleted, errors,
// started_at, finished_at, message of the `limit` newest `index_jobs` rows.
Result<std::vector<DBRow>> ListRecentIndexJobs(Database* db, int limit);

// Every column of the `limit` newest `index_jobs` rows, newest first.
Result<std::vector<DBRow>> ListIndexJobsAllColumns(Database* db, int limit);

// The count of `documents` rows with status 1.
Result<int64_t> CountPublishedDocuments(Database* db);

// The sums of view_count and like_count over `doc_stats` (0 for no rows).
Result<int64_t> SumDocViews(Database* db);
Result<int64_t> SumDocLikes(Database* db);

// The largest last_indexed_at of `directories` (0 for no rows).
Result<int64_t> MaxDirectoryLastIndexed(Database* db);

// The largest finished_at above 0 of the `index_jobs` rows with status
// "done" (0 for none).
Result<int64_t> MaxDoneJobFinishedAt(Database* db);

}  // namespace tq::admin
