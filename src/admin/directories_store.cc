/*
 * The SQL behind the directories console: listing and finding rows, updating or inserting display
 * settings, and purging everything tied to a directory. Both writes bump the index generation
 * after their statement. The purge runs in one DBSession transaction and counts what each delete
 * removed, returning DirectoryPurgeStats that ToJSON turns into an object.
 */
#include "admin/directories_store.h"

#include "engine/db_session.h"
#include "engine/index_generation.h"

namespace tq::admin {

Result<std::vector<DBRow>> ListDirectoryRows(Database& db) {
  return db.GetAllPrepared(
      "SELECT id, slug, alias, icon, sort_order, visible, doc_count, last_indexed_at, "
      "index_status FROM " +
      db.Prefix() + "directories ORDER BY sort_order ASC, slug ASC");
}

// Only id, slug and index_status are selected; purgeMissingDirectory reads id and slug from this
// row.
Result<std::optional<DBRow>> FindDirectoryRow(Database& db, const std::string& slug) {
  return db.GetRowPrepared(
      "SELECT id, slug, index_status FROM " + db.Prefix() + "directories WHERE slug = ?", {slug});
}

Status UpdateDirectoryDisplay(Database& db, const std::string& slug, const DirectoryDisplay& d,
                              int64_t now) {
  Status s = db.Exec("UPDATE " + db.Prefix() +
                         "directories SET alias = ?, icon = ?, sort_order = ?, visible = ?, "
                         "updated_at = ? WHERE slug = ?",
                     {d.alias, d.icon, d.order, d.visible ? 1 : 0, now, slug});
  // The generation is bumped whether or not the update succeeded, and the statement's status is
  // returned after it.
  engine::BumpIndexGeneration();
  return s;
}

Status InsertPendingDirectory(Database& db, const std::string& slug, const DirectoryDisplay& d,
                              int64_t now) {
  // New rows start with doc_count 0, last_indexed_at 0 and status pending; created_at and
  // updated_at both take now.
  Status s = db.Exec("INSERT INTO " + db.Prefix() +
                         "directories (slug, alias, icon, sort_order, visible, doc_count, "
                         "last_indexed_at, index_status, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, 0, 0, 'pending', ?, ?)",
                     {slug, d.alias, d.icon, d.order, d.visible ? 1 : 0, now, now});
  engine::BumpIndexGeneration();
  return s;
}

Json ToJSON(const DirectoryPurgeStats& s) {
  return {{"slug", s.Slug},           {"documents", s.Documents}, {"doc_stats", s.DocStats},
          {"index_jobs", s.IndexJobs}, {"dir_stats", s.DirStats},  {"fts", s.FTS}};
}

Result<DirectoryPurgeStats> purgeMissingDirectory(Database& db, const DBRow& row) {
  DirectoryPurgeStats st;
  st.Slug = ToString(row, "slug");
  const int64_t id = ToInt64(row, "id");
  // A row without a positive id or a slug is refused before any session is opened.
  if (id <= 0 || st.Slug.empty()) return Error("invalid directory");

  Result<engine::DBSession> opened = engine::DBSession::Open(db);
  if (!opened.ok()) return opened.status();
  engine::DBSession& s = *opened;
  const std::string& p = s.Prefix();
  const std::string of_dir = " FROM " + p + "documents WHERE directory_id = ?";
  // Gives url_path with its leading slash toggled, /a/b to a/b and a/b to /a/b, so doc_stats keys
  // are matched in both forms; MySQL uses CONCAT where SQLite uses ||.
  const std::string other_form =
      s.IsMySQL()
          ? "CASE WHEN SUBSTR(url_path, 1, 1) = '/' THEN SUBSTR(url_path, 2) ELSE CONCAT('/', url_path) END"
          : "CASE WHEN SUBSTR(url_path, 1, 1) = '/' THEN SUBSTR(url_path, 2) ELSE '/' || url_path END";

  if (Status b = s.Begin(); !b.ok()) return b;
  // Counted inside the transaction before the deletes, so Documents reports how many document rows
  // the purge removes.
  Result<DBValue> docs = s.One("SELECT COUNT(*)" + of_dir, {id});
  if (!docs.ok()) return docs.status();
  st.Documents = ToInt64(*docs);
  // documents_fts is handled only on SQLite, and before the documents rows are deleted, because it
  // finds its rows through their ids.
  if (!s.IsMySQL()) {
    Result<int64_t> fts =
        s.Update("DELETE FROM " + p + "documents_fts WHERE rowid IN (SELECT id" + of_dir + ")", {id});
    if (!fts.ok()) return fts.status();
    st.FTS = *fts;
  }
  for (const std::string& form : {std::string("url_path"), other_form}) {
    // url_path <> '' keeps an empty path, whose toggled form is '/', from matching a doc_stats row
    // for '/'.
    Result<int64_t> n = s.Update("DELETE FROM " + p + "doc_stats WHERE url_path IN (SELECT " +
                                     form + of_dir + " AND url_path <> '')",
                                 {id});
    if (!n.ok()) return n.status();
    st.DocStats += *n;
  }
  // The documents go only after the FTS and doc_stats deletes, which select from them.
  if (Status d = s.Exec("DELETE" + of_dir, {id}); !d.ok()) return d;
  Result<int64_t> jobs =
      s.Update("DELETE FROM " + p + "index_jobs WHERE directory_slug = ?", {st.Slug});
  if (!jobs.ok()) return jobs.status();
  st.IndexJobs = *jobs;
  Result<int64_t> dir_stats =
      s.Update("DELETE FROM " + p + "directory_stats WHERE slug = ?", {st.Slug});
  if (!dir_stats.ok()) return dir_stats.status();
  st.DirStats = *dir_stats;
  if (Status d = s.Exec("DELETE FROM " + p + "directories WHERE id = ?", {id}); !d.ok()) return d;
  // Any earlier failure returns without reaching Commit.
  if (Status c = s.Commit(); !c.ok()) return c;
  return st;
}

}  // namespace tq::admin
