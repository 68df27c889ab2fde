/*
 * Runs the console's fixed read queries against the index tables through two helpers: All returns
 * every row of a prepared query, and One returns its single value as an integer. Each public
 * function builds its SQL with GetTableName, so the configured prefix applies. It passes any
 * values as placeholder arguments and hands the Result straight back to the caller.
 */
#include "admin/console_store.h"

namespace tq::admin {
namespace {

Result<std::vector<DBRow>> All(Database* db, const std::string& sql, const DBArgs& args = {}) {
  // A null database becomes an error Result rather than a dereference, so callers such as the
  // dashboard can fall back to an empty list or 0.
  if (db == nullptr) return Error("database not ready");
  return db->GetAllPrepared(sql, args);
}

Result<int64_t> One(Database* db, const std::string& sql, const DBArgs& args = {}) {
  if (db == nullptr) return Error("database not ready");
  Result<DBValue> v = db->GetOnePrepared(sql, args);
  if (!v.ok()) return v.status();
  return ToInt64(*v);
}

}  // namespace

Result<std::vector<DBRow>> ListDashboardDirectories(Database* db) {
  // Slug breaks ties between equal sort_order values, so the order is the same on every call.
  return All(db,
             "SELECT slug, alias, icon, doc_count, last_indexed_at, index_status FROM " +
                 GetTableName("directories") + " ORDER BY sort_order ASC, slug ASC");
}

Result<std::vector<DBRow>> ListAllDirectories(Database* db) {
  return All(db, "SELECT * FROM " + GetTableName("directories") + " ORDER BY sort_order ASC");
}

Result<std::vector<DBRow>> ListRecentIndexJobs(Database* db, int limit) {
  return All(db,
             "SELECT id, directory_slug, scope, status, added, updated, deleted, errors, "
             "started_at, finished_at, message FROM " +
                 GetTableName("index_jobs") + " ORDER BY id DESC LIMIT ?",
             {limit});
}

Result<std::vector<DBRow>> ListIndexJobsAllColumns(Database* db, int limit) {
  return All(db, "SELECT * FROM " + GetTableName("index_jobs") + " ORDER BY id DESC LIMIT ?",
             {limit});
}

Result<int64_t> CountPublishedDocuments(Database* db) {
  return One(db, "SELECT COUNT(*) FROM " + GetTableName("documents") + " WHERE status = 1");
}

Result<int64_t> SumDocViews(Database* db) {
  // COALESCE turns the NULL that SUM gives over an empty table into 0, so an empty doc_stats
  // yields 0 instead of a NULL value for ToInt64.
  return One(db, "SELECT COALESCE(SUM(view_count), 0) FROM " + GetTableName("doc_stats"));
}

Result<int64_t> SumDocLikes(Database* db) {
  return One(db, "SELECT COALESCE(SUM(like_count), 0) FROM " + GetTableName("doc_stats"));
}

Result<int64_t> MaxDirectoryLastIndexed(Database* db) {
  return One(db, "SELECT COALESCE(MAX(last_indexed_at), 0) FROM " + GetTableName("directories"));
}

Result<int64_t> MaxDoneJobFinishedAt(Database* db) {
  // The status is bound as a placeholder rather than written into the SQL; finished_at > 0 also
  // skips done rows whose finished_at is 0 or negative.
  return One(db, "SELECT COALESCE(MAX(finished_at), 0) FROM " + GetTableName("index_jobs") +
                     " WHERE status = ? AND finished_at > 0",
             {"done"});
}

}  // namespace tq::admin
