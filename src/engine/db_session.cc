/*
 * Wraps one leased pool connection so that a caller's statements run on the same connection and
 * can share a transaction. Every statement goes through Run. The writing calls go through Write,
 * which either bumps the index generation at once or marks the open transaction so that Commit
 * bumps it. The destructor and move constructor manage in_tx_ so that an abandoned transaction is
 * rolled back exactly once.
 */
#include "engine/db_session.h"

#include <utility>

#include "engine/index_generation.h"

namespace tq::engine {

Result<DBSession> DBSession::Open(Database& db) {
  DBPool* pool = db.GetDB();
  if (pool == nullptr) return Status(Code::kUnavailable, "sql: database is closed");
  Result<DBPool::Lease> lease = pool->Acquire();
  if (!lease.ok()) return lease.status();
  return DBSession(std::move(*lease), db.Engine(), db.Prefix());
}

DBSession::DBSession(DBPool::Lease lease, DBEngine engine, std::string prefix)
    : lease_(std::move(lease)), engine_(engine), prefix_(std::move(prefix)) {}

DBSession::DBSession(DBSession&& other) noexcept
    : lease_(std::move(other.lease_)),
      engine_(other.engine_),
      prefix_(std::move(other.prefix_)),
      in_tx_(std::exchange(other.in_tx_, false)),
      wrote_(std::exchange(other.wrote_, false)) {}

DBSession::~DBSession() { Rollback(); }

Result<DBResult> DBSession::Run(std::string_view sql, const DBArgs& args, size_t max_rows) {
  return lease_->Run(sql, args, max_rows);
}

Result<DBResult> DBSession::Write(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = Run(sql, args, 0);
  // Outside a transaction the statement has committed (or changed nothing);
  // inside one, the commit moves the generation.
  if (in_tx_) {
    wrote_ = true;
  } else {
    BumpIndexGeneration();
  }
  return r;
}

Result<std::vector<DBRow>> DBSession::All(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = Run(sql, args, 0);
  if (!r.ok()) return r.status();
  std::vector<DBRow> rows;
  rows.reserve(r->rows.size());
  for (std::vector<DBValue>& values : r->rows) {
    DBRow row;
    // Columns and values are paired by position, up to the shorter list; a repeated column name
    // keeps its last value.
    for (size_t i = 0; i < r->columns.size() && i < values.size(); ++i) {
      row.insert_or_assign(r->columns[i], std::move(values[i]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::optional<DBRow>> DBSession::Row(std::string_view sql, const DBArgs& args) {
  Result<std::vector<DBRow>> rows = All(sql, args);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<DBRow>();
  return std::optional<DBRow>(std::move(rows->front()));
}

Result<DBValue> DBSession::One(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = Run(sql, args, 1);
  if (!r.ok()) return r.status();
  // A result with no row or no column yields a default DBValue, not an error.
  if (r->rows.empty() || r->rows[0].empty()) return DBValue();
  return std::move(r->rows[0][0]);
}

Result<int64_t> DBSession::Insert(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = Write(sql, args);
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Result<int64_t> DBSession::Update(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = Write(sql, args);
  if (!r.ok()) return r.status();
  return r->affected_rows;
}

Status DBSession::Exec(std::string_view sql, const DBArgs& args) {
  Result<DBResult> r = Write(sql, args);
  return r.ok() ? Status::OK() : r.status();
}

Status DBSession::Begin() {
  if (in_tx_) return Error("sql: transaction already open");
  Result<DBResult> r = Run(IsMySQL() ? "START TRANSACTION" : "BEGIN IMMEDIATE", {}, 0);
  if (!r.ok()) return r.status();
  in_tx_ = true;
  // A new transaction starts with no writes, so a commit after only reads leaves the generation
  // alone.
  wrote_ = false;
  return Status::OK();
}

Status DBSession::Commit() {
  if (!in_tx_) return Error("sql: no transaction open");
  Result<DBResult> r = Run("COMMIT", {}, 0);
  if (!r.ok()) {
    // in_tx_ is still true here, so Rollback sends ROLLBACK and clears wrote_, and the failed
    // commit moves no generation.
    Rollback();
    return r.status();
  }
  in_tx_ = false;
  if (std::exchange(wrote_, false)) BumpIndexGeneration();
  return Status::OK();
}

void DBSession::Rollback() {
  if (!in_tx_) return;
  // The flags are cleared before the statement, so a failing ROLLBACK still leaves the session out
  // of the transaction.
  in_tx_ = false;
  wrote_ = false;
  (void)Run("ROLLBACK", {}, 0);
}

}  // namespace tq::engine
