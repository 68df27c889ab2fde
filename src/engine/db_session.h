// A database session: one pooled connection of a handle held for a series of
// statements, so that they can form one transaction. The indexer writes each
// batch of documents through one session. A session belongs to one thread at
// a time; while it lives, its connection is not available to others (on a
// SQLite handle with one connection, every other caller waits for it).
// Sessions write the index: a committed write (Insert, Update or Exec
// outside a transaction, or a transaction holding one) moves the index
// generation (engine/index_generation.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/status.h"

namespace tq::engine {

class DBSession {
 public:
  // Takes a connection from `db`'s pool (waiting for one when all are in
  // use). `db` must outlive the session. Failure: the pool's error.
  static Result<DBSession> Open(Database& db);

  DBSession(DBSession&& other) noexcept;
  DBSession& operator=(DBSession&&) = delete;
  DBSession(const DBSession&) = delete;
  DBSession& operator=(const DBSession&) = delete;
  // Rolls back a transaction that was begun and not ended.
  ~DBSession();

  DBEngine Engine() const { return engine_; }
  bool IsMySQL() const { return engine_ == DBEngine::kMySQL; }
  // The handle's table prefix.
  const std::string& Prefix() const { return prefix_; }

  // The same contracts as the Database operations of the same kind, on this
  // session's connection. Row() appends nothing to the text.
  Result<std::vector<DBRow>> All(std::string_view sql, const DBArgs& args = {});
  Result<std::optional<DBRow>> Row(std::string_view sql, const DBArgs& args = {});
  Result<DBValue> One(std::string_view sql, const DBArgs& args = {});
  Result<int64_t> Insert(std::string_view sql, const DBArgs& args = {});  // last insert id
  Result<int64_t> Update(std::string_view sql, const DBArgs& args = {});  // rows changed
  Status Exec(std::string_view sql, const DBArgs& args = {});

  // Begins a transaction ("BEGIN IMMEDIATE" on SQLite, so that the write
  // lock is taken at once; "START TRANSACTION" on MySQL). Failure: the
  // engine's error, no transaction open.
  Status Begin();
  // Commits the open transaction. On failure the transaction is rolled back
  // and the engine's error is returned.
  Status Commit();
  // Rolls back the open transaction, if any; errors are ignored.
  void Rollback();
  bool InTransaction() const { return in_tx_; }

 private:
  DBSession(DBPool::Lease lease, DBEngine engine, std::string prefix);
  Result<DBResult> Run(std::string_view sql, const DBArgs& args, size_t max_rows);
  // Run for a statement that may write: moves the index generation now, or
  // at the commit of the open transaction.
  Result<DBResult> Write(std::string_view sql, const DBArgs& args);

  DBPool::Lease lease_;
  DBEngine engine_;
  std::string prefix_;
  bool in_tx_ = false;
  bool wrote_ = false;  // a write ran in the open transaction
};

}  // namespace tq::engine
