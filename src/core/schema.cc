// The installation SQL runner and the definitions of the program-created
// tables on both engines.
#include "core/schema.h"

#include "core/dialect.h"
#include "core/fsutil.h"
#include "core/fts_text.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strutil.h"

namespace tq {
namespace {

// Appended after the closing parenthesis of every MySQL CREATE TABLE. With utf8mb4, four-byte
// UTF-8 characters fit in text columns.
constexpr const char* kMySQLTableOptions =
    " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// One program-created table. In every text "{P}" stands for the prefix.
struct TableDef {
  // The table name without prefix; EnsureTable writes "{P}" before it.
  const char* base;
  // MySQL declares secondary keys inline here, so it needs no separate index statements.
  const char* mysql_body;   // columns and keys, between the parentheses
  const char* sqlite_body;  // columns and table constraints
  // Run only on SQLite, after the table, because its CREATE TABLE takes no inline KEY clause.
  std::vector<const char*> sqlite_indexes;  // whole CREATE INDEX statements
};

// One row per URL path, keyed by the path itself.
const TableDef kDocStats{
    "doc_stats",
    "url_path VARCHAR(512) NOT NULL PRIMARY KEY, "
    "view_count INT NOT NULL DEFAULT 0, "
    "like_count INT NOT NULL DEFAULT 0, "
    "updated_at INT NOT NULL DEFAULT 0",
    "url_path TEXT NOT NULL PRIMARY KEY, "
    "view_count INTEGER NOT NULL DEFAULT 0, "
    "like_count INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0",
    {}};

// The two indexes serve lookups by event type or by path, each ordered by time.
const TableDef kDocEngagementEvents{
    "doc_engagement_events",
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "url_path VARCHAR(512) NOT NULL, "
    "event_type VARCHAR(16) NOT NULL, "
    "created_at INT NOT NULL, "
    "KEY idx_eng_type_time (event_type, created_at), "
    "KEY idx_eng_path_time (url_path, created_at)",
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url_path TEXT NOT NULL, "
    "event_type TEXT NOT NULL, "
    "created_at INTEGER NOT NULL",
    {"CREATE INDEX IF NOT EXISTS idx_{P}eng_type_time ON {P}doc_engagement_events (event_type, created_at)",
     "CREATE INDEX IF NOT EXISTS idx_{P}eng_path_time ON {P}doc_engagement_events (url_path, created_at)"}};

// One row per slug, holding the counters and total size.
const TableDef kDirectoryStats{
    "directory_stats",
    "slug VARCHAR(128) NOT NULL PRIMARY KEY, "
    "subdir_count INT NOT NULL DEFAULT 0, "
    "file_count INT NOT NULL DEFAULT 0, "
    "doc_count INT NOT NULL DEFAULT 0, "
    "md_count INT NOT NULL DEFAULT 0, "
    "media_count INT NOT NULL DEFAULT 0, "
    "other_count INT NOT NULL DEFAULT 0, "
    "skipped_count INT NOT NULL DEFAULT 0, "
    "total_size BIGINT NOT NULL DEFAULT 0, "
    "last_stats_at INT NOT NULL DEFAULT 0, "
    "updated_at INT NOT NULL DEFAULT 0",
    "slug TEXT NOT NULL PRIMARY KEY, "
    "subdir_count INTEGER NOT NULL DEFAULT 0, "
    "file_count INTEGER NOT NULL DEFAULT 0, "
    "doc_count INTEGER NOT NULL DEFAULT 0, "
    "md_count INTEGER NOT NULL DEFAULT 0, "
    "media_count INTEGER NOT NULL DEFAULT 0, "
    "other_count INTEGER NOT NULL DEFAULT 0, "
    "skipped_count INTEGER NOT NULL DEFAULT 0, "
    "total_size INTEGER NOT NULL DEFAULT 0, "
    "last_stats_at INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0",
    {}};

// The composite primary key allows only one counter row per feature per day.
const TableDef kAIUsage{
    "ai_usage",
    "day INT NOT NULL, "
    "feature VARCHAR(64) NOT NULL, "
    "calls INT NOT NULL DEFAULT 0, "
    "errors INT NOT NULL DEFAULT 0, "
    "updated_at INT NOT NULL DEFAULT 0, "
    "PRIMARY KEY (day, feature)",
    "day INTEGER NOT NULL, "
    "feature TEXT NOT NULL, "
    "calls INTEGER NOT NULL DEFAULT 0, "
    "errors INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (day, feature)",
    {}};

// On MySQL, meta is NOT NULL with no default, so inserts have to supply it.
const TableDef kAIAccessLog{
    "ai_access_log",
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "created_at INT NOT NULL, "
    "feature VARCHAR(64) NOT NULL, "
    "action VARCHAR(64) NOT NULL DEFAULT '', "
    "ok TINYINT NOT NULL DEFAULT 1, "
    "ip VARCHAR(64) NOT NULL DEFAULT '', "
    "user_agent VARCHAR(512) NOT NULL DEFAULT '', "
    "latency_ms INT NOT NULL DEFAULT 0, "
    "meta TEXT NOT NULL",
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "created_at INTEGER NOT NULL, "
    "feature TEXT NOT NULL, "
    "action TEXT NOT NULL DEFAULT '', "
    "ok INTEGER NOT NULL DEFAULT 1, "
    "ip TEXT NOT NULL DEFAULT '', "
    "user_agent TEXT NOT NULL DEFAULT '', "
    "latency_ms INTEGER NOT NULL DEFAULT 0, "
    "meta TEXT NOT NULL DEFAULT ''",
    {}};

// idx_announce_nav serves the navigation listing (show_in_nav, status, order); idx_announce_pub
// serves listing by status and publication time.
const TableDef kAnnouncements{
    "announcements",
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "show_in_nav TINYINT NOT NULL DEFAULT 0, "
    "nav_text_color VARCHAR(32) NOT NULL DEFAULT '', "
    "sort_order INT NOT NULL DEFAULT 0, "
    "status INT NOT NULL DEFAULT 0, "
    "title VARCHAR(255) NOT NULL DEFAULT '', "
    "body MEDIUMTEXT NOT NULL, "
    "published_at INT NOT NULL DEFAULT 0, "
    "created_at INT NOT NULL DEFAULT 0, "
    "updated_at INT NOT NULL DEFAULT 0, "
    "created_by BIGINT NOT NULL DEFAULT 0, "
    "KEY idx_announce_nav (show_in_nav, status, sort_order), "
    "KEY idx_announce_pub (status, published_at)",
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "show_in_nav INTEGER NOT NULL DEFAULT 0, "
    "nav_text_color TEXT NOT NULL DEFAULT '', "
    "sort_order INTEGER NOT NULL DEFAULT 0, "
    "status INTEGER NOT NULL DEFAULT 0, "
    "title TEXT NOT NULL DEFAULT '', "
    "body TEXT NOT NULL DEFAULT '', "
    "published_at INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0, "
    "created_by INTEGER NOT NULL DEFAULT 0",
    {"CREATE INDEX IF NOT EXISTS idx_{P}announce_nav ON {P}announcements (show_in_nav, status, sort_order)",
     "CREATE INDEX IF NOT EXISTS idx_{P}announce_pub ON {P}announcements (status, published_at)"}};

// The unique (provider, subject) pair links one external account to at most one admin row.
// admin_id is indexed for listing an admin's identities.
const TableDef kAdminOAuthIdentities{
    "admin_oauth_identities",
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "provider VARCHAR(32) NOT NULL, "
    "subject VARCHAR(191) NOT NULL, "
    "admin_id BIGINT NOT NULL, "
    "email_snapshot VARCHAR(191) NOT NULL DEFAULT '', "
    "created_at INT NOT NULL DEFAULT 0, "
    "updated_at INT NOT NULL DEFAULT 0, "
    "UNIQUE KEY uk_{P}admin_oauth_ps (provider, subject), "
    "KEY idx_{P}admin_oauth_admin (admin_id)",
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "provider TEXT NOT NULL, "
    "subject TEXT NOT NULL, "
    "admin_id INTEGER NOT NULL, "
    "email_snapshot TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (provider, subject)",
    {"CREATE INDEX IF NOT EXISTS idx_{P}admin_oauth_admin ON {P}admin_oauth_identities (admin_id)"}};

// Sessions ended before their expiry (sign-out): the signature part of the
// session token, kept until the token would have expired.
const TableDef kAdminSessionRevocations{
    "admin_session_revocations",
    "signature CHAR(64) NOT NULL PRIMARY KEY, "
    "admin_id BIGINT NOT NULL DEFAULT 0, "
    "expires_at BIGINT NOT NULL DEFAULT 0, "
    "KEY idx_{P}session_rev_expiry (expires_at)",
    "signature TEXT NOT NULL PRIMARY KEY, "
    "admin_id INTEGER NOT NULL DEFAULT 0, "
    "expires_at INTEGER NOT NULL DEFAULT 0",
    {"CREATE INDEX IF NOT EXISTS idx_{P}session_rev_expiry ON {P}admin_session_revocations (expires_at)"}};

// Resuming the search past the inserted text keeps a replacement that contains `from` from being
// rescanned. An empty `from` would otherwise loop forever, so the text is returned as is. For
// example, ReplaceAll("{P}a {P}b", "{P}", "tq_") gives "tq_a tq_b".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Creates one table in the form of db's engine; on SQLite its indexes follow,
// their failures ignored.
Status EnsureTable(Database* db, std::string_view prefix, const TableDef& def) {
  // With no database this is a no-op success.
  if (db == nullptr) return Status::OK();
  // The prefix is pasted into SQL text, so it is validated before any substitution.
  if (!ValidTablePrefix(prefix)) return InvalidArgument("invalid table prefix");
  // With prefix "tq_" on SQLite, kDocStats becomes "CREATE TABLE IF NOT EXISTS tq_doc_stats
  // (url_path TEXT ...)" with no table options. IF NOT EXISTS makes repeated runs harmless.
  const bool mysql = db->Engine() == DBEngine::kMySQL;
  std::string sql = "CREATE TABLE IF NOT EXISTS {P}" + std::string(def.base) + " (" +
                    (mysql ? def.mysql_body : def.sqlite_body) + ")" +
                    (mysql ? kMySQLTableOptions : "");
  if (Status s = db->Exec(ReplaceAll(sql, "{P}", prefix)); !s.ok()) return s;
  if (!mysql) {
    // Index failures are ignored; only a failure to create the table is returned.
    for (const char* index : def.sqlite_indexes) {
      (void)db->Exec(ReplaceAll(index, "{P}", prefix));
    }
  }
  return Status::OK();
}

}  // namespace

// Splits on every ';' without regard to quotes, so the schema files must use ';' only to end
// statements. A line whose trimmed text starts with "--" is dropped whole, but a "--" later in a
// code line stays. For example, "-- head\nCREATE TABLE a (x);\n" gives the single statement
// "CREATE TABLE a (x)". Pieces that end up empty are dropped.
std::vector<std::string> SplitSQLStatements(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : Split(text, ';')) {
    std::string kept;
    bool first = true;
    for (const std::string& line : Split(piece, '\n')) {
      std::string_view t = TrimSpace(line);
      if (t.empty() || StartsWith(t, "--")) continue;
      if (!first) kept += "\n";
      kept += line;
      first = false;
    }
    std::string stmt = TrimSpaceCopy(kept);
    if (!stmt.empty()) out.push_back(std::move(stmt));
  }
  return out;
}

// A read failure, such as a missing file, is returned as is. "{{prefix}}" is replaced before
// splitting. Execution stops at the first failing statement, and the statements already run remain
// applied because no transaction is opened here.
Status ApplyInstallSchema(Database* db, std::string_view dialect, const std::string& dir) {
  if (db == nullptr) return Status::OK();
  Result<std::string> text = ReadFile(JoinPath(dir, SchemaSQLFile(dialect)));
  if (!text.ok()) return text.status();
  const std::string sql = ReplaceAll(std::move(*text), "{{prefix}}", db->Prefix());
  for (const std::string& stmt : SplitSQLStatements(sql)) {
    if (Status s = db->Exec(stmt); !s.ok()) return s;
  }
  return Status::OK();
}

// Each ensure* wrapper binds one TableDef to EnsureTable, so that EnsureSchema can list them all
// as uniform (Database*, prefix) steps.
Status ensureDocStatsTable(Database* db, std::string_view prefix) {
  return EnsureTable(db, prefix, kDocStats);
}

Status ensureDocEngagementEventsTable(Database* db, std::string_view prefix) {
  return EnsureTable(db, prefix, kDocEngagementEvents);
}

Status ensureDirectoryStatsTable(Database* db, std::string_view prefix) {
  return EnsureTable(db, prefix, kDirectoryStats);
}

// ai_access_log is created only after ai_usage succeeds.
Status ensureAIUsageTables(Database* db, std::string_view prefix) {
  if (Status s = EnsureTable(db, prefix, kAIUsage); !s.ok()) return s;
  return EnsureTable(db, prefix, kAIAccessLog);
}

Status ensureAnnouncementsTable(Database* db, std::string_view prefix) {
  return EnsureTable(db, prefix, kAnnouncements);
}

Status ensureAdminSessionRevocationsTable(Database* db, std::string_view prefix) {
  return EnsureTable(db, prefix, kAdminSessionRevocations);
}

Status ensureAdminOAuthIdentitiesTable(Database* db, std::string_view prefix) {
  return EnsureTable(db, prefix, kAdminOAuthIdentities);
}

namespace {

// Runs `sql` on the leased connection and gives its result.
Result<DBResult> RunOn(DBPool::Lease& conn, const std::string& sql, const DBArgs& args = {}) {
  // Statements run on a leased connection, so BEGIN, the work and COMMIT or ROLLBACK all share one
  // connection.
  return conn->Run(sql, args, 0);
}

}  // namespace

// Only SQLite rebuilds; other engines return 0. BEGIN IMMEDIATE takes the write lock up front. Any
// failure rolls back, which also undoes the DROP, so the previous FTS table survives. Documents
// with status 1 are copied in id order, 500 at a time, resuming after last_id. With 1203 such
// documents the chunks are 500, 500 and 203, an empty chunk ends the loop, and 1203 is returned.
Result<int64_t> RebuildDocumentsFTS(Database* db, std::string_view prefix_in) {
  if (db == nullptr || db->Engine() != DBEngine::kSQLite) return int64_t{0};
  if (!ValidTablePrefix(prefix_in)) return InvalidArgument("invalid table prefix");
  const std::string prefix(prefix_in);
  const std::string docs = prefix + "documents";
  const std::string fts = prefix + "documents_fts";
  Result<DBPool::Lease> lease = db->GetDB()->Acquire();
  if (!lease.ok()) return lease.status();
  DBPool::Lease& conn = *lease;
  if (Result<DBResult> r = RunOn(conn, "BEGIN IMMEDIATE"); !r.ok()) return r.status();
  // The ROLLBACK result is ignored so that the error that caused the failure is the one returned.
  auto fail = [&conn](const Status& s) -> Result<int64_t> {
    (void)RunOn(conn, "ROLLBACK");
    return s;
  };
  if (Result<DBResult> r = RunOn(conn, "DROP TABLE IF EXISTS " + fts); !r.ok()) {
    return fail(r.status());
  }
  const std::string create =
      "CREATE VIRTUAL TABLE " + fts + " USING fts5(" + kDocumentsFTSColumns + ")";
  if (Result<DBResult> r = RunOn(conn, create); !r.ok()) return fail(r.status());
  const std::string select = "SELECT id, title, content_text, url_path FROM " + docs +
                             " WHERE status = 1 AND id > ? ORDER BY id LIMIT 500";
  const std::string insert = "INSERT INTO " + fts +
                             " (rowid, document_id, title, content_text, url_path) "
                             "VALUES (?, ?, ?, ?, ?)";
  int64_t last_id = 0;
  int64_t written = 0;
  for (;;) {
    Result<DBResult> chunk = RunOn(conn, select, {last_id});
    if (!chunk.ok()) return fail(chunk.status());
    if (chunk->rows.empty()) break;
    for (const std::vector<DBValue>& row : chunk->rows) {
      const int64_t id = ToInt64(row[0]);
      // The document id is used as both the FTS rowid and document_id. The title, content and path
      // are stored after FTSSegmentText.
      Result<DBResult> ins =
          RunOn(conn, insert,
                {id, id, FTSSegmentText(ToString(row[1])), FTSSegmentText(ToString(row[2])),
                 FTSSegmentText(ToString(row[3]))});
      if (!ins.ok()) return fail(ins.status());
      last_id = id;
      ++written;
    }
  }
  if (Result<DBResult> r = RunOn(conn, "COMMIT"); !r.ok()) return fail(r.status());
  return written;
}

namespace {

// Builds an FTS5 special insert, in which writing to the column named like the table sets an
// option or runs a command. FTSCommand("tq_documents_fts", "merge", 16) gives "INSERT INTO
// tq_documents_fts (tq_documents_fts, rank) VALUES ('merge', 16)". command is spliced in as text
// and is only given fixed literals in this file.
std::string FTSCommand(const std::string& fts, const char* command, int value) {
  return "INSERT INTO " + fts + " (" + fts + ", rank) VALUES ('" + command + "', " +
         std::to_string(value) + ")";
}

// Stores the standing merge setting where the table holds another.
Status StoreStandingAutomerge(Database* db, const std::string& prefix) {
  // FTS5 keeps persisted options in the "_config" shadow table. When no automerge row is stored,
  // nothing is written.
  const std::string fts = prefix + "documents_fts";
  Result<std::vector<DBRow>> held = db->GetAllPrepared(
      "SELECT v FROM " + fts + "_config WHERE k = 'automerge'");
  if (!held.ok()) return held.status();
  if (held->empty() || ToInt64(held->front(), "v") == kDocumentsFTSStandingAutomerge) {
    return Status::OK();
  }
  return db->Exec(FTSCommand(fts, "automerge", kDocumentsFTSStandingAutomerge));
}

}  // namespace

// Setting automerge to 0 stops automatic merging during bulk writes. Callers pair it with
// ResumeDocumentsFTSMerges afterwards. Other engines do nothing.
Status HoldDocumentsFTSMerges(Database* db) {
  if (db == nullptr || db->Engine() != DBEngine::kSQLite) return Status::OK();
  return db->Exec(FTSCommand(db->Prefix() + "documents_fts", "automerge", 0));
}

// Restores the standing automerge value first, then runs explicit merge steps until one changes
// fewer than two rows. An error in any step is returned after automerge has already been restored.
Status ResumeDocumentsFTSMerges(Database* db) {
  if (db == nullptr || db->Engine() != DBEngine::kSQLite) return Status::OK();
  const std::string fts = db->Prefix() + "documents_fts";
  if (Status s = db->Exec(FTSCommand(fts, "automerge", kDocumentsFTSStandingAutomerge)); !s.ok()) {
    return s;
  }
  // A step that merged anything changes two rows or more of the table's
  // storage (counted on its own connection); one that found nothing to merge
  // changes fewer. Other writers may go between the steps. The limit only
  // guards against a step that never stops changing rows.
  const std::string merge = FTSCommand(fts, "merge", kDocumentsFTSMergeStepPages);
  for (int step = 0; step < 100000; ++step) {
    // total_changes() counts per connection, so the before count, the merge and the after count
    // must share this lease. Taking a fresh lease for each step releases the connection between
    // steps.
    Result<DBPool::Lease> lease = db->GetDB()->Acquire();
    if (!lease.ok()) return lease.status();
    Result<DBResult> before = RunOn(*lease, "SELECT total_changes()");
    if (!before.ok()) return before.status();
    if (Result<DBResult> r = RunOn(*lease, merge); !r.ok()) return r.status();
    Result<DBResult> after = RunOn(*lease, "SELECT total_changes()");
    if (!after.ok()) return after.status();
    if (before->rows.empty() || after->rows.empty() ||
        ToInt64(after->rows[0][0]) - ToInt64(before->rows[0][0]) < 2) {
      break;
    }
  }
  return Status::OK();
}

// Lower-cases the text, takes what lies between the first "fts5(" and the last ')', and removes
// whitespace. "CREATE VIRTUAL TABLE x USING fts5(document_id UNINDEXED, title, content_text,
// url_path)" reduces to the expected string. Any extra option, such as a tokenizer, makes the
// result false.
bool IsEarlierDocumentsFTSDefinition(std::string_view sql) {
  const std::string lower = AsciiLower(sql);
  const size_t open = lower.find("fts5(");
  const size_t close = lower.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (lower.find("virtual table") == std::string::npos) return false;
  std::string args;
  for (char c : std::string_view(lower).substr(open + 5, close - open - 5)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') args.push_back(c);
  }
  return args == "document_idunindexed,title,content_text,url_path";
}

// If the documents table is missing, nothing is done. If the FTS table carries the current marker,
// only automerge is reset. An FTS table in the earlier recognised form, or no FTS table at all,
// leads to a rebuild. Any other definition is left alone and logged.
Status ensureDocumentsFTSTable(Database* db, std::string_view prefix) {
  if (db == nullptr || db->Engine() != DBEngine::kSQLite) return Status::OK();
  if (!ValidTablePrefix(prefix)) return InvalidArgument("invalid table prefix");
  const std::string pfx(prefix);
  const char* kDefinition = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?";
  Result<std::vector<DBRow>> docs = db->GetAllPrepared(kDefinition, {pfx + "documents"});
  if (!docs.ok()) return docs.status();
  if (docs->empty()) return Status::OK();  // the core tables are not installed
  Result<std::vector<DBRow>> fts = db->GetAllPrepared(kDefinition, {pfx + "documents_fts"});
  if (!fts.ok()) return fts.status();
  if (!fts->empty()) {
    const std::string sql = ToString(fts->front(), "sql");
    if (Contains(sql, kDocumentsFTSMarker)) return StoreStandingAutomerge(db, pfx);
    if (!IsEarlierDocumentsFTSDefinition(sql)) {
      Logf("[schema] documents_fts: left as defined (not a form this program created)");
      return Status::OK();
    }
  }
  Result<int64_t> rows = RebuildDocumentsFTS(db, pfx);
  if (!rows.ok()) return rows.status();
  Logf("[schema] documents_fts: rebuilt in its current form ({} rows)", *rows);
  return Status::OK();
}

// Every step runs in the order listed, and a failing step is logged without stopping the later
// ones. documents_fts comes last. Nothing is returned, so callers cannot see which steps failed.
void EnsureSchema(Database* db) {
  if (db == nullptr) return;
  const struct {
    const char* name;
    Status (*step)(Database*, std::string_view);
  } kSteps[] = {
      {"doc_stats", ensureDocStatsTable},
      {"doc_engagement_events", ensureDocEngagementEventsTable},
      {"directory_stats", ensureDirectoryStatsTable},
      {"ai_usage", ensureAIUsageTables},
      {"announcements", ensureAnnouncementsTable},
      {"admin_oauth_identities", ensureAdminOAuthIdentitiesTable},
      {"admin_session_revocations", ensureAdminSessionRevocationsTable},
      {"documents_fts", ensureDocumentsFTSTable},
  };
  const std::string prefix = db->Prefix();
  for (const auto& s : kSteps) {
    Status st = s.step(db, prefix);
    if (!st.ok()) Logf("[schema] {}: {}", s.name, st.message());
  }
}

}  // namespace tq
