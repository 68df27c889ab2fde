/*
 * Reads and updates admin accounts and records ended sessions through prepared statements on the
 * given handle. Every function refuses a null handle, passes the engine's error through and
 * reports a missing row as an empty optional rather than an error. RevokeSession prunes expired
 * revocations before it inserts, and SessionRevoked is the matching lookup against the same table.
 */
#include "admin/admin_store.h"


namespace tq::admin {
namespace {

// Maps the three columns that FindAdminByID and FindAdminByUsername select.
AdminAccount FromRow(const DBRow& row) {
  AdminAccount a;
  a.ID = ToInt64(row, "id");
  a.Username = ToString(row, "username");
  a.PasswordHash = ToString(row, "password_hash");
  return a;
}

}  // namespace

Result<std::optional<AdminAccount>> FindAdminByID(Database* db, int64_t id) {
  if (db == nullptr) return Error("database not ready");
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT id, username, password_hash FROM " + GetTableName("admins") + " WHERE id = ?", {id});
  if (!row.ok()) return row.status();
  // An absent row is success with no value, not a failure.
  if (!row->has_value()) return std::optional<AdminAccount>();
  return std::optional<AdminAccount>(FromRow(**row));
}

Result<std::optional<AdminAccount>> FindAdminByUsername(Database* db, std::string_view username) {
  if (db == nullptr) return Error("database not ready");
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT id, username, password_hash FROM " + GetTableName("admins") + " WHERE username = ?",
      {username});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<AdminAccount>();
  return std::optional<AdminAccount>(FromRow(**row));
}

Result<std::optional<std::string>> FindAdminPasswordHash(Database* db, int64_t id) {
  if (db == nullptr) return Error("database not ready");
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT password_hash FROM " + GetTableName("admins") + " WHERE id = ?", {id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(ToString(**row, "password_hash"));
}

Status UpdateAdminPasswordHash(Database* db, int64_t id, std::string_view hash, int64_t now) {
  if (db == nullptr) return Error("database not ready");
  Result<int64_t> n = db->UpdatePrepared(
      "UPDATE " + GetTableName("admins") + " SET password_hash = ?, updated_at = ? WHERE id = ?",
      {hash, now, id});
  return n.ok() ? Status::OK() : n.status();
}

Status RevokeSession(Database* db, std::string_view signature, int64_t admin_id,
                     int64_t expires_at, int64_t now) {
  if (db == nullptr) return Error("database not ready");
  const std::string table = GetTableName("admin_session_revocations");
  // Pruning runs first, and its failure stops the insert.
  if (Status s = db->Exec("DELETE FROM " + table + " WHERE expires_at < ?", {now}); !s.ok()) {
    return s;
  }
  // The two engine families spell the conflict-ignoring insert differently; either way a
  // conflicting row is skipped instead of raising an error.
  const char* insert =
      db->Engine() == DBEngine::kMySQL ? "INSERT IGNORE INTO " : "INSERT OR IGNORE INTO ";
  return db->Exec(insert + table + " (signature, admin_id, expires_at) VALUES (?, ?, ?)",
                  {signature, admin_id, expires_at});
}

Result<bool> SessionRevoked(Database* db, std::string_view signature) {
  if (db == nullptr) return Error("database not ready");
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT 1 AS hit FROM " + GetTableName("admin_session_revocations") + " WHERE signature = ?",
      {signature});
  if (!row.ok()) return row.status();
  // Any matching row counts, whatever its expires_at; rows leave the table only through the prune
  // in RevokeSession.
  return row->has_value();
}

}  // namespace tq::admin
