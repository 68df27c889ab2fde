// Small cryptographic helpers of the console over OpenSSL: HMAC-SHA256, a
// comparison whose time does not depend on where two texts differ, the
// secure random source and Base64. OpenSSL's errors are translated in one
// place. Pure or thread-safe; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tq::admin {

// Lower-case hexadecimal HMAC-SHA256 of `message` keyed with `key` (64 characters).
std::string HMACSHA256Hex(std::string_view key, std::string_view message);

// True when both texts are equal; for texts of equal length the time taken
// does not depend on their content.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// `n` bytes from the secure random source. Failure: "secure random: <cause>".
Result<std::string> SecureRandomBytes(size_t n);

// A uniform integer in [0, bound) from the secure random source (bound >= 1),
// without modulo bias. Failure as for SecureRandomBytes.
Result<uint32_t> SecureRandomBelow(uint32_t bound);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace tq::admin
