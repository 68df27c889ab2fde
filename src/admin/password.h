// Administrator passwords: the password policy, bcrypt hashing (cost 10,
// through libxcrypt) and checking, and the credential check of a password
// sign-in against the `admins` table. Safe from any thread; each hash or
// check costs one bcrypt computation (tens of milliseconds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/database.h"
#include "core/status.h"

namespace tq::admin {

inline constexpr int kBcryptCost = 10;

// The one message of a refused credential check.
inline constexpr const char* kAuthErrorText = "invalid username or password";

// True when `password`, trimmed and lower-cased, is one of the 33 weak
// passwords.
bool IsWeakPassword(std::string_view password);

// The policy, in this order: fewer than 6 characters (code points of the
// untrimmed text, an invalid UTF-8 byte counting as one) "密码至少 6 位";
// more than 72 bytes "密码过长（不超过 72 字节）"; weak
// "密码过于简单，请换一个更安全的密码". All are kInvalidArgument.
Status ValidatePassword(std::string_view password);

// ValidatePassword, then a bcrypt hash ("$2b$10$...") of the password bytes.
// Failures: the policy's; "password holds a NUL character"; "hash password:
// <cause>" when the random source or libxcrypt fails.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches the bcrypt `hash`; false for a damaged or
// empty hash. The final comparison takes constant time.
bool CheckPasswordHash(std::string_view hash, std::string_view password);

// The credential check of a sign-in: the `admins` row whose username equals
// `username` (the database's comparison) and whose hash matches `password`.
// Returns the row's id. Failures: the engine's error of the lookup; a
// kPermissionDenied kAuthErrorText for no row, a wrong password or a damaged
// hash (an unknown name costs one bcrypt check too, so that timing does not
// tell names apart).
Result<int64_t> loginAdmin(Database* db, std::string_view username, std::string_view password);

// Replaces the password of the account `id`: the stored hash must match
// `old_password`, then HashPassword(new_password) is stored with updated_at
// = `now`. Failures: kPermissionDenied "old password incorrect" (no row, a
// lookup failure or a mismatch); HashPassword's errors; the engine's error
// of the update.
Status ChangeAdminPassword(Database* db, int64_t id, std::string_view old_password,
                           std::string_view new_password, int64_t now);

// True for the error loginAdmin gives for refused credentials.
bool IsAuthError(const Status& s);

}  // namespace tq::admin
