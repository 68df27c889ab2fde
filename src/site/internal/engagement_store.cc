/*
 * Runs the SQL behind per-document view and like counters and the log of engagement events. Each
 * function issues one statement against tables named with the handle's prefix. The UPDATE
 * functions change nothing unless ensureDocStatsRow has already inserted the key's row, so callers
 * create the row first.
 */
#include "site/internal/engagement_store.h"

#include <ctime>

#include "core/dialect.h"

namespace tq::site::internal {

DocEngagement getDocStats(Database& db, const std::string& key) {
  Result<std::optional<DBRow>> row = db.GetRowPrepared(
      "SELECT view_count, like_count FROM " + db.Prefix() + "doc_stats WHERE url_path = ?", {key});
  // A failed query and a missing row both read as zero views and zero likes.
  if (!row.ok() || !row->has_value()) return {};
  return {ToInt64(**row, "view_count"), ToInt64(**row, "like_count")};
}

Status ensureDocStatsRow(Database& db, const std::string& key, int64_t now) {
  return db.Exec(InsertIgnoreSQL(db.Prefix() + "doc_stats",
                                 {"url_path", "view_count", "like_count", "updated_at"}),
                 {key, 0, 0, now});
}

Status addDocView(Database& db, const std::string& key, int64_t now) {
  return db.Exec("UPDATE " + db.Prefix() +
                     "doc_stats SET view_count = view_count + 1, updated_at = ? WHERE url_path = ?",
                 {now, key});
}

Status addDocLike(Database& db, const std::string& key, int64_t now) {
  return db.Exec("UPDATE " + db.Prefix() +
                     "doc_stats SET like_count = like_count + 1, updated_at = ? WHERE url_path = ?",
                 {now, key});
}

// The like_count > 0 condition keeps the counter from going below zero. The affected row count
// tells the caller whether a like was removed.
Result<int64_t> removeDocLike(Database& db, const std::string& key, int64_t now) {
  return db.UpdatePrepared("UPDATE " + db.Prefix() +
                               "doc_stats SET like_count = like_count - 1, updated_at = ? "
                               "WHERE url_path = ? AND like_count > 0",
                           {now, key});
}

Status recordDocEngagementEvent(Database& db, const std::string& key, const std::string& type,
                                int64_t at) {
  // An empty key or type writes nothing and still reports success.
  if (key.empty() || type.empty()) return Status::OK();
  if (at < 1) at = static_cast<int64_t>(std::time(nullptr));
  return db.Exec("INSERT INTO " + db.Prefix() +
                     "doc_engagement_events (url_path, event_type, created_at) VALUES (?, ?, ?)",
                 {key, type, at});
}

}  // namespace tq::site::internal
