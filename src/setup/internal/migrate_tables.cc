/*
 * Copies the rows of a fixed set of tables from a source pool to a connection on the target, and
 * supplies the engine-specific SQL that the surrounding migration uses. CopyTableOn reads the
 * source in pages of 256 rows ordered by each table's key and starts each page after the last key
 * it saw, so no offset grows with the table. Each page is written in one transaction as multi-row
 * INSERTs, split by limits on rows, values and bytes. A failure rolls back that page and stops the
 * copy, leaving earlier pages committed. Column names come from the source result and must be
 * plain identifiers before they are quoted for the target.
 */
#include "setup/internal/migrate_tables.h"

#include <vector>

#include "core/strutil.h"

namespace tq::setup::internal {
namespace {

// Rows read from the source per page; each page is inserted in one
// transaction.
constexpr size_t kPageRows = 256;
// One insert statement carries at most this many rows, bound values and
// bytes of text (well below the engines' limits and MySQL's default packet).
constexpr size_t kBatchRows = 64;
// A statement is closed before the row whose values would push the total past 2000; a 40-column
// table therefore fits 50 rows per statement, not the 64-row cap.
constexpr size_t kBatchValues = 2000;
// 1 MiB of estimated value size per statement, measured with ValueBytes.
constexpr size_t kBatchBytes = 1 << 20;

// The key columns of each migrated table, the order of its pages.
struct KeyDef {
  // The unprefixed table name that base is matched against.
  const char* table;
  // One key, or two for a composite key; PageSQL and PageArgs build conditions for one or two keys
  // only.
  std::vector<const char*> keys;
};

// Allocated once and never freed, so the list outlives static destruction; function-local static
// initialization makes the first call thread-safe.
const std::vector<KeyDef>& Keys() {
  static const std::vector<KeyDef>* keys = new std::vector<KeyDef>{
      {"admins", {"id"}},
      {"directories", {"id"}},
      {"documents", {"id"}},
      {"doc_stats", {"url_path"}},
      {"doc_engagement_events", {"id"}},
      {"index_jobs", {"id"}},
      {"directory_stats", {"slug"}},
      {"ai_usage", {"day", "feature"}},
      {"ai_access_log", {"id"}},
      {"announcements", {"id"}},
  };
  return *keys;
}

// Linear search by exact name; a table that is not listed yields null, which CopyTableOn turns
// into an error.
const std::vector<const char*>* KeysOf(std::string_view base) {
  for (const KeyDef& k : Keys()) {
    if (base == k.table) return &k.keys;
  }
  return nullptr;
}

// Callers pass only column names that PlainIdentifier accepted.
std::string Quote(DBEngine e, std::string_view name) {
  const char q = e == DBEngine::kMySQL ? '`' : '"';
  return q + std::string(name) + q;
}

// A string counts its length and any other value a flat 8 bytes, so a row holding an id, a
// 100-byte title and a null is estimated at 116.
size_t ValueBytes(const DBValue& v) {
  const auto* s = std::get_if<std::string>(&v.raw());
  return s != nullptr ? s->size() : 8;
}

// The page query after the key `last` (empty: the first page).
std::string PageSQL(const std::string& table, const std::vector<const char*>& keys, bool first) {
  // Keys are written unquoted; they come only from the fixed list.
  std::string order;
  for (const char* k : keys) order += (order.empty() ? "" : ", ") + std::string(k);
  std::string where;
  // For ai_usage after the key (d, f), the next page holds rows with a later day, or the same day
  // and a later feature.
  if (!first) {
    // (k1 > ?) or, for two keys, (k1 > ? OR (k1 = ? AND k2 > ?)).
    where = keys.size() == 1 ? std::string(" WHERE ") + keys[0] + " > ?"
                             : std::string(" WHERE ") + keys[0] + " > ? OR (" + keys[0] +
                                   " = ? AND " + keys[1] + " > ?)";
  }
  return "SELECT * FROM " + table + where + " ORDER BY " + order + " LIMIT " +
         std::to_string(kPageRows);
}

// For two keys the first key is bound twice, filling the three placeholders in order: k1 > ?, k1 =
// ?, k2 > ?.
DBArgs PageArgs(const std::vector<DBValue>& last_key) {
  if (last_key.size() == 1) return {last_key[0]};
  return {last_key[0], last_key[0], last_key[1]};
}

// Inserts rows [from, to) of `rows` in one statement.
Status InsertBatch(DBPool::Lease& conn, const std::string& head, size_t ncols,
                   const std::vector<std::vector<DBValue>>& rows, size_t from, size_t to) {
  // One placeholder group per row: three columns and two rows give head + "(?, ?, ?), (?, ?, ?)"
  // with six bound values.
  std::string one = "(";
  for (size_t c = 0; c < ncols; ++c) one += c == 0 ? "?" : ", ?";
  one += ")";
  std::string sql = head;
  DBArgs args;
  args.reserve((to - from) * ncols);
  for (size_t r = from; r < to; ++r) {
    sql += r == from ? one : ", " + one;
    for (const DBValue& v : rows[r]) args.push_back(v);
  }
  return ExecOn(conn, sql, args);
}

}  // namespace

// MySQL sets this per session and SQLite per connection, so in both cases the setting lasts only
// on the connection that ran it.
const char* ForeignKeysOff(DBEngine e) {
  return e == DBEngine::kMySQL ? "SET FOREIGN_KEY_CHECKS=0" : "PRAGMA foreign_keys=OFF";
}
const char* ForeignKeysOn(DBEngine e) {
  return e == DBEngine::kMySQL ? "SET FOREIGN_KEY_CHECKS=1" : "PRAGMA foreign_keys=ON";
}
// TRUNCATE TABLE on MySQL and DELETE FROM elsewhere; the caller appends the table name.
const char* EmptyTableVerb(DBEngine e) {
  return e == DBEngine::kMySQL ? "TRUNCATE TABLE " : "DELETE FROM ";
}

// Matches, case-insensitively, the MySQL and the SQLite wording for a table that does not exist.
bool IsMissingTableError(const Status& s) {
  const std::string m = AsciiLower(s.message());
  return Contains(m, "doesn't exist") || Contains(m, "no such table");
}

// ASCII letters, digits and underscore, not starting with a digit; an empty name fails.
bool PlainIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Keeps only the status and discards any result rows.
Status ExecOn(DBPool::Lease& conn, const std::string& sql, const DBArgs& args) {
  Result<DBResult> r = conn->Run(sql, args, 0);
  return r.ok() ? Status::OK() : r.status();
}

// A table that does not exist on the target counts as already empty.
Status EmptyTableOn(DBPool::Lease& conn, DBEngine target, const std::string& table) {
  Status s = ExecOn(conn, EmptyTableVerb(target) + table);
  if (!s.ok() && IsMissingTableError(s)) return Status::OK();
  return s;
}

Result<int64_t> CopyTableOn(DBPool* source, DBPool::Lease& target_conn, DBEngine target,
                            const std::string& table, std::string_view base,
                            const CopyProgress& progress) {
  const std::vector<const char*>* keys = KeysOf(base);
  if (keys == nullptr) return InvalidArgument("not a migrated table: " + QuoteText(base));
  int64_t copied = 0;
  std::vector<DBValue> last_key;
  std::vector<size_t> key_pos;
  std::string head;
  size_t ncols = 0;
  // Only the opening query binds nothing; every later page binds the last key read.
  for (bool first = true;; first = false) {
    Result<DBResult> page = first ? source->Run(PageSQL(table, *keys, true))
                                  : source->Run(PageSQL(table, *keys, false), PageArgs(last_key));
    if (!page.ok()) {
      // A table missing on the source copies zero rows; the same error on a later page is
      // returned.
      if (first && IsMissingTableError(page.status())) return int64_t{0};
      return page.status();
    }
    if (first) {
      // A result without columns gives nothing to build the insert from, so zero rows are
      // reported.
      if (page->columns.empty()) return int64_t{0};
      ncols = page->columns.size();
      head = "INSERT INTO " + table + " (";
      for (size_t c = 0; c < ncols; ++c) {
        const std::string& col = page->columns[c];
        // Each column name is checked before it goes into the statement, because names come from
        // the source and cannot be bound.
        if (!PlainIdentifier(col)) {
          return InvalidArgument("unsafe column name " + QuoteText(col));
        }
        head += (c == 0 ? "" : ", ") + Quote(target, col);
      }
      head += ") VALUES ";
      // Records the position of each key column, so that the resume key can be read from a page's
      // last row; if a name occurs twice, the last position wins.
      for (const char* k : *keys) {
        size_t at = ncols;
        for (size_t c = 0; c < ncols; ++c) {
          if (page->columns[c] == k) at = c;
        }
        if (at == ncols) return InvalidArgument("key column " + QuoteText(k) + " missing");
        key_pos.push_back(at);
      }
    }
    // An empty page ends the copy, which covers a table whose row count is an exact multiple of
    // 256.
    if (page->rows.empty()) break;
    if (Status s = ExecOn(target_conn, "BEGIN"); !s.ok()) return s;
    size_t from = 0;
    size_t values = 0;
    size_t bytes = 0;
    Status failed;
    for (size_t r = 0; r < page->rows.size() && failed.ok(); ++r) {
      size_t row_bytes = 0;
      for (const DBValue& v : page->rows[r]) row_bytes += ValueBytes(v);
      // The r > from test keeps at least one row in every batch, so a single row over the byte cap
      // is still sent on its own. With rows of 400 KiB, a batch closes before the third row, since
      // 800 + 400 KiB exceeds 1 MiB.
      if (r > from && (r - from >= kBatchRows || values + ncols > kBatchValues ||
                       bytes + row_bytes > kBatchBytes)) {
        failed = InsertBatch(target_conn, head, ncols, page->rows, from, r);
        from = r;
        values = bytes = 0;
      }
      values += ncols;
      bytes += row_bytes;
    }
    // The final batch holds at least one row, because the page is not empty.
    if (failed.ok()) failed = InsertBatch(target_conn, head, ncols, page->rows, from, page->rows.size());
    if (failed.ok()) failed = ExecOn(target_conn, "COMMIT");
    if (!failed.ok()) {
      (void)ExecOn(target_conn, "ROLLBACK");
      return failed;
    }
    // Counts committed rows; progress receives the running total after each page.
    copied += static_cast<int64_t>(page->rows.size());
    const std::vector<DBValue>& tail = page->rows.back();
    last_key.clear();
    for (size_t at : key_pos) last_key.push_back(tail[at]);
    if (progress) progress(copied);
    // A short page means the source has no more rows, which saves one extra query.
    if (page->rows.size() < kPageRows) break;
  }
  return copied;
}

}  // namespace tq::setup::internal
