// The administrator session cookie the sign-in sets, made by the tests for a
// server whose signing secret they wrote into its configuration: the token is
// HMAC-SHA256 of "ID|NAME|EXPIRY" under the account key (HMAC-SHA256 of
// "session|" and the account's password hash under the secret).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "admin/internal/crypto.h"

namespace tq::testing {

// "tq_uid=ID; tq_uname=NAME; tq_token=TOKEN.EXPIRY", for a Cookie header. The
// name is used as it is (the tests sign ASCII names that need no encoding).
inline std::string SignedSessionCookie(std::string_view secret, int64_t id,
                                       std::string_view username,
                                       std::string_view password_hash, int64_t expiry) {
  const std::string key =
      admin::HMACSHA256Hex(secret, "session|" + std::string(password_hash));
  const std::string token = admin::HMACSHA256Hex(
      key, std::to_string(id) + "|" + std::string(username) + "|" + std::to_string(expiry));
  return "tq_uid=" + std::to_string(id) + "; tq_uname=" + std::string(username) +
         "; tq_token=" + token + "." + std::to_string(expiry);
}

}  // namespace tq::testing
