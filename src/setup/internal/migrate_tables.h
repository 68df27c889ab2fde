// The table-level work of the data migration on one leased connection of
// the target: emptying, copying in keyed pages, the foreign-key switches.
// Used by the step engine only. Safe from any thread; a lease is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/status.h"

namespace tq::setup::internal {

// Called after each committed page with the rows copied so far.
using CopyProgress = std::function<void(int64_t rows)>;

// The statements of a target engine.
const char* ForeignKeysOff(DBEngine e);
const char* ForeignKeysOn(DBEngine e);
// "TRUNCATE TABLE " (MySQL) or "DELETE FROM " (SQLite).
const char* EmptyTableVerb(DBEngine e);

// True for the engines' wording of a missing table ("doesn't exist", "no
// such table"), in any case.
bool IsMissingTableError(const Status& s);

// Runs one statement on the lease.
Status ExecOn(DBPool::Lease& conn, const std::string& sql, const DBArgs& args = {});

// Empties one table (prefix and base name) on the lease; a missing table is
// no error.
Status EmptyTableOn(DBPool::Lease& conn, DBEngine target, const std::string& table);

// Copies one table (full name; `base` selects its key columns) from the
// source pool to the target lease. See copyTableRows.
Result<int64_t> CopyTableOn(DBPool* source, DBPool::Lease& target_conn, DBEngine target,
                            const std::string& table, std::string_view base,
                            const CopyProgress& progress);

// True for a name of ASCII letters, digits and "_" that does not begin with
// a digit.
bool PlainIdentifier(std::string_view name);

}  // namespace tq::setup::internal
