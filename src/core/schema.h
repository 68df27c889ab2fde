// The schema of a database: the installation SQL files (core tables) and the
// tables the program creates itself on every database it starts to use. The
// functions run on the caller's thread with the handle's pool and take no lock
// of their own; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/status.h"

namespace tq {

// The folder of the installation SQL files, under the working directory.
inline constexpr const char* kInstallSQLDir = "install";

// The statements of an SQL file: the text split at every ";" (inside quotes
// and comments too); in each piece the lines that are blank or whose trimmed
// text begins with "--" are dropped, the rest joined with "\n" and trimmed;
// empty pieces are left out.
std::vector<std::string> SplitSQLStatements(std::string_view text);

// Runs the installation SQL file of `dialect` (SchemaSQLFile: "mysql.sql" or
// "sqlite3.sql" in `dir`) on `db`, each "{{prefix}}" replaced by db->Prefix(),
// statement by statement without a transaction. Returns the read error or the
// engine's error of the first failing statement (the ones before it stay
// applied). A null `db` does nothing.
Status ApplyInstallSchema(Database* db, std::string_view dialect,
                          const std::string& dir = kInstallSQLDir);

// Creates every program-created table (and its indexes) that `db` lacks, in
// the form of db's engine: doc_stats, doc_engagement_events, directory_stats,
// ai_usage and ai_access_log, announcements, admin_oauth_identities,
// admin_session_revocations; then, on
// SQLite, brings the full-text table documents_fts into its current form
// (ensureDocumentsFTSTable). A failed step is logged ("[schema] <table>:
// <error>") and skipped; never changes an existing table other than
// documents_fts. Idempotent. A null `db` does nothing.
void EnsureSchema(Database* db);

// The steps of EnsureSchema, each for the tables of `prefix` in the form of
// db's engine. Each returns the error of its table statement; on SQLite the
// index statements follow and their failures are ignored. `prefix` must be a
// valid table prefix (ValidTablePrefix); an invalid one is refused.
Status ensureDocStatsTable(Database* db, std::string_view prefix);
Status ensureDocEngagementEventsTable(Database* db, std::string_view prefix);
Status ensureDirectoryStatsTable(Database* db, std::string_view prefix);
// ai_usage, then ai_access_log unless ai_usage failed.
Status ensureAIUsageTables(Database* db, std::string_view prefix);
Status ensureAnnouncementsTable(Database* db, std::string_view prefix);
Status ensureAdminOAuthIdentitiesTable(Database* db, std::string_view prefix);
Status ensureAdminSessionRevocationsTable(Database* db, std::string_view prefix);

// SQLite only, and only where the core table `documents` exists: when the
// full-text table documents_fts is missing or has this program's earlier
// form (IsEarlierDocumentsFTSDefinition), drops it, creates it as
// kDocumentsFTSColumns defines and fills it from the active documents
// (rowid = document id, texts segmented with FTSSegmentText), all in one
// transaction ("[schema] documents_fts: rebuilt in its current form (%d
// rows)"). A table in the current form gets the standing merge setting back
// where it holds another (see HoldDocumentsFTSMerges); a table an operator
// defined otherwise is left alone. Failures: the engine's errors; the old table
// then stays as it was. MySQL handles: nothing.
Status ensureDocumentsFTSTable(Database* db, std::string_view prefix);

// SQLite only: drops and recreates the full-text table documents_fts of
// `prefix` and fills it from the active documents (rowid = document id, texts
// segmented with FTSSegmentText), all in one transaction on one connection.
// Gives the number of rows written. Failures: an invalid prefix, the engine's
// errors (the old table then stays as it was). MySQL handles: 0, nothing done.
Result<int64_t> RebuildDocumentsFTS(Database* db, std::string_view prefix);

// documents_fts keeps its words in segments, one more with every commit that
// writes it, and merges a level of them once it holds
// kDocumentsFTSStandingAutomerge (the library's own default). A writer of
// many batches merges less: HoldDocumentsFTSMerges stores the setting 0, so
// that only a level of 16 segments is merged (the library's crisis limit),
// and ResumeDocumentsFTSMerges stores the standing setting again and merges,
// in steps of kDocumentsFTSMergeStepPages pages each in a transaction of its
// own, until no level holds that many segments: the table is then in the
// shape the standing setting keeps. The setting is stored in the table, so
// ensureDocumentsFTSTable stores the standing one again where a process
// ended while merges were held. SQLite only (MySQL handles: nothing);
// failures: the engine's errors. Use on the writer's thread.
inline constexpr int kDocumentsFTSStandingAutomerge = 4;
inline constexpr int kDocumentsFTSMergeStepPages = 500;
Status HoldDocumentsFTSMerges(Database* db);
Status ResumeDocumentsFTSMerges(Database* db);

// True when `sql` (a definition as sqlite_master holds it) is the full-text
// table of this program's earlier form: fts5 over exactly "document_id
// UNINDEXED, title, content_text, url_path" with no options, in any case and
// spacing.
bool IsEarlierDocumentsFTSDefinition(std::string_view sql);

}  // namespace tq
