// The `admins` table as the console uses it: the row of a session, the
// credentials of a sign-in name, and the password hash of an account. SQL
// with placeholders on the published database (or the handle given); table
// names carry the configured prefix. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/status.h"

namespace tq::admin {

// One account as stored.
struct AdminAccount {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;
};

// The id, username and password hash of the row with `id`; nothing when
// there is none.
// Failure: the engine's error.
Result<std::optional<AdminAccount>> FindAdminByID(Database* db, int64_t id);

// The row whose username equals `username` by the database's comparison of
// text, with its password hash; nothing when there is none.
Result<std::optional<AdminAccount>> FindAdminByUsername(Database* db, std::string_view username);

// The password hash of the row with `id`; nothing when there is none.
Result<std::optional<std::string>> FindAdminPasswordHash(Database* db, int64_t id);

// Sets password_hash and updated_at (= `now`) of the row with `id`.
// Failure: the engine's error.
Status UpdateAdminPasswordHash(Database* db, int64_t id, std::string_view hash, int64_t now);

// Records the session whose token carries `signature` (of admin `admin_id`)
// as ended until `expires_at`, its own expiry; records that expired before
// `now` are dropped on the way. Recording one twice is no error.
Status RevokeSession(Database* db, std::string_view signature, int64_t admin_id,
                     int64_t expires_at, int64_t now);

// Whether the session whose token carries `signature` was ended.
// Failure: the engine's error.
Result<bool> SessionRevoked(Database* db, std::string_view signature);

}  // namespace tq::admin
