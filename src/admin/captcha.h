// Image captchas of the password sign-in: a process-wide store of challenges
// (key -> code, 300 seconds, removed by the first check whatever its outcome,
// at most kCaptchaMaxEntries at once and kCaptchaMaxPerClient for one client
// address, the earliest to expire dropped first),
// the random key and code, the PNG image as a data URL, the check, and
// "/api/captcha". The store is safe from any thread; its clock is injectable.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http.h"
#include "core/status.h"

namespace tq::admin {

inline constexpr std::chrono::seconds kCaptchaLifetime{300};
inline constexpr size_t kCaptchaMaxEntries = 10000;
// Live challenges of one client address: a client that asks for more drops
// its own oldest ones, never another client's.
inline constexpr size_t kCaptchaMaxPerClient = 20;
inline constexpr const char* kCaptchaAlphabet = "34679ACDEFGHJKMNPQRTUVWXY";
inline constexpr int kCaptchaWidth = 168;
inline constexpr int kCaptchaHeight = 52;

class CaptchaStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the steady clock; `max_entries` and
  // `max_per_client` are at least 1.
  explicit CaptchaStore(size_t max_entries = kCaptchaMaxEntries, Clock clock = nullptr,
                        size_t max_per_client = kCaptchaMaxPerClient);
  CaptchaStore(const CaptchaStore&) = delete;
  CaptchaStore& operator=(const CaptchaStore&) = delete;

  // Stores `code` until now + lifetime, replacing an entry of the same key.
  // `client` is the address that asked for it ("" for none: no per-client
  // bound). Expired entries leave first; then, when the client already holds
  // max_per_client live entries, its own that expire earliest; then, when
  // the store is full, the entries that expire earliest.
  void Set(const std::string& key, const std::string& code, std::chrono::seconds lifetime,
           const std::string& client = "");
  // The code of a live entry (expiry not before now); an expired one is
  // removed and reported missing.
  std::optional<std::string> Get(const std::string& key);
  void Delete(const std::string& key);
  // Removes the entry and returns its code when it was live: one lookup and
  // removal under one lock, so a key passes at most one check.
  std::optional<std::string> Take(const std::string& key);
  // Removes every entry whose expiry lies before now; returns how many.
  size_t Sweep();
  size_t Size() const;
  // Live and expired entries held for `client`.
  size_t ClientSize(const std::string& client) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ExpiryIndex = std::multimap<TimePoint, std::string>;
  struct Entry {
    std::string code;
    std::string client;
    ExpiryIndex::iterator by_expiry;
    ExpiryIndex::iterator by_client_expiry;  // into by_client_[client]; unset for ""
  };
  // Requires mu_.
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);

  // Constant after construction.
  const size_t max_entries_;
  const Clock clock_;
  const size_t max_per_client_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  ExpiryIndex by_expiry_;
  std::unordered_map<std::string, ExpiryIndex> by_client_;  // keys by expiry, per client
};

// The process-wide store; the first call creates it and starts its sweeper
// thread (a sweep every 300 seconds for the life of the process).
CaptchaStore& GetCaptchaStore();

// 32 lower-case hexadecimal characters of 16 secure random bytes.
Result<std::string> NewCaptchaKey();

// `length` characters (4 when below 1), each uniform over kCaptchaAlphabet.
Result<std::string> GenerateCaptchaCode(int length);

// The code drawn on a 168 x 52 canvas (noise, two lines, each character in
// one of five colours with a little jitter; the embedded bold TrueType font,
// or 5 x 3 block glyphs when the font cannot draw), as
// "data:image/png;base64,...". Failure: "captcha image failed".
Result<std::string> GenerateCaptchaImage(std::string_view code);

// The steps of GenerateCaptchaImage: the RGBA canvas (168 x 52 pixels of 4
// bytes, rows from the top) with the code drawn, and its PNG bytes.
// `use_font` false draws with the bitmap glyphs alone. Failures: the random
// source's; "captcha image failed" when encoding fails.
Result<std::string> DrawCaptchaCanvas(std::string_view code, bool use_font = true);
Result<std::string> EncodeCaptchaPNG(const std::string& rgba);

// The bitmap glyph rows of a character (upper-cased; the box for others):
// five rows of three cells, the highest bit the left cell.
const unsigned char* CaptchaBitmapGlyph(char c);

// The outcome of a check: passed, or one of "captcha required", "captcha
// expired", "captcha incorrect".
struct CaptchaCheck {
  bool passed = false;
  std::string error;
};

// Trims the key and the answer (upper-cased). Either empty: "captcha
// required" and the store untouched. Otherwise the entry is taken from the
// store: missing or expired "captcha expired"; a code that differs from the
// answer "captcha incorrect"; else passed.
CaptchaCheck VerifyAndConsumeCaptcha(CaptchaStore& store, std::string_view key,
                                     std::string_view answer);
CaptchaCheck VerifyAndConsumeCaptcha(std::string_view key, std::string_view answer);

// "/api/captcha", no session: GET only (405 "GET only" otherwise). Stores a
// new 4-character code for 300 seconds under the client address
// (getClientIP) and answers {"success":true,"data":
// {"image":..., "key":...},"message":"ok"}; 500 "captcha image failed" when
// drawing fails.
void HandleCaptchaAPI(const Request& req, Response& res);

#ifdef TQ_TEST_HOOKS
// Test builds only: the code every challenge of "/api/captcha" carries.
std::string TestFixedCaptchaCode();
#endif

}  // namespace tq::admin
