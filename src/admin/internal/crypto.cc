/*
 * Wraps OpenSSL for the console: an HMAC-SHA256 hex digest, a constant-time comparison, random
 * bytes, an unbiased random integer below a bound, and standard padded Base64. Both failure paths
 * clear OpenSSL's error queue, so a later call does not pick up an old error.
 */
#include "admin/internal/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>

#include "core/strutil.h"

namespace tq::admin {
namespace {

// The text of OpenSSL's most recent error for `op`, clearing the queue.
Status OpenSSLError(std::string_view op) {
  // Takes the oldest queued error, then discards the rest.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(op) + ": " + buf);
}

}  // namespace

std::string HMACSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is passed as a valid pointer: OpenSSL refuses a null one.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  // On failure the result is "" rather than an error, and the queue is cleared.
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &len) == nullptr) {
    ERR_clear_error();
    return "";
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only a length difference ends the comparison early; equal-length contents are compared in
  // constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> SecureRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes an int length.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Error("secure random: request too large");
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return OpenSSLError("secure random");
  }
  return out;
}

Result<uint32_t> SecureRandomBelow(uint32_t bound) {
  if (bound <= 1) return static_cast<uint32_t>(0);
  // Values at or above the largest multiple of `bound` are drawn again.
  const uint32_t limit = std::numeric_limits<uint32_t>::max() -
                         (std::numeric_limits<uint32_t>::max() % bound + 1) % bound;
  for (;;) {
    Result<std::string> b = SecureRandomBytes(4);
    if (!b.ok()) return b.status();
    uint32_t v = 0;
    // The four bytes are assembled big-endian.
    for (unsigned char c : *b) v = (v << 8) | c;
    // Draws again until the value is accepted; each draw is rejected with probability below bound
    // / 2^32.
    if (v <= limit) return v % bound;
  }
}

std::string Base64Encode(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The padded output size exactly; for example, 4 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters plus "=="; two leftover bytes give three characters
  // plus "=".
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace tq::admin
