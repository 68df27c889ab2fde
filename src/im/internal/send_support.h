// Helpers the IM senders and settings share: URL host names, the webhook
// check of the robot channels, the per-minute send counters, the clock, the
// signing primitives and the masking of secrets inside error texts. Pure or
// guarded by their own locks; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/status.h"
#include "core/urlutil.h"
#include "im/settings.h"

namespace tq::im::internal {

// The host of a parsed URL without user information, port and IPv6 brackets.
std::string URLHostName(const URLParts& u);
// True when the text holds an ASCII blank or control byte.
bool HasBlankOrControl(std::string_view s);
// True for an IPv4 or IPv6 address literal.
bool IsIPAddress(std::string_view host);

// The robot webhook check: trimmed 1..512 bytes; an absolute URL; scheme
// https (http only with allow_insecure_webhook); a host name that is no IP
// address and equals an allow-list entry (both trimmed, lower case); and a
// decoded path that `path_ok` accepts.
bool WebhookAllowed(std::string_view webhook, const IMWebhookConfig& section,
                    const std::function<bool(std::string_view decoded_path)>& path_ok);

// The clock of the senders (signature timestamps, minute keys).
std::chrono::system_clock::time_point Now();
// Local "YYYY-MM-DD HH:MM" of a time.
std::string MinuteKey(std::chrono::system_clock::time_point t);

// One channel's count of accepted sends in the current local minute, in
// memory only. Check and Count each take the lock for their own step only.
class MinuteCounter {
 public:
  // True while the count of this minute is below `limit` (`fallback` when
  // `limit` is 0 or less).
  bool Check(int64_t limit, int64_t fallback);
  void Count();
  void Reset();

 private:
  void RollLocked(const std::string& key);
  std::mutex mu_;
  std::string key_;    // guarded by mu_
  int64_t count_ = 0;  // guarded by mu_
};

// Raw HMAC-SHA256 of `message` keyed with `key`, and standard padded Base64.
std::string HMACSHA256(std::string_view key, std::string_view message);
std::string Base64(std::string_view bytes);

// `text` with every occurrence of `secret` (when not empty) replaced by
// maskCredentialValue of it.
std::string MaskSecretIn(std::string text, std::string_view secret);

// The HTTP time-out of a section's timeout_sec (10 s when 0 or less).
std::chrono::milliseconds SendTimeout(int64_t timeout_sec);

// The reply cap of the senders: longer replies are refused.
inline constexpr size_t kMaxReplyBytes = 4096;

// One JSON POST of a sender ("Content-Type: application/json;
// charset=utf-8"), redirects not followed, the reply capped at
// kMaxReplyBytes. `proxy_url` empty: the proxy environment variables apply.
// `transport` holds the client's error (its text names the URL: callers mask
// it); `too_large` says the reply passed the cap (then `transport` is OK and
// `body` empty).
struct IMReply {
  Status transport;
  bool too_large = false;
  std::string body;
};
IMReply PostIMJSON(const std::string& url, const std::string& body,
                   std::chrono::milliseconds timeout, const std::string& proxy_url);

// The text of a reply that passed the cap.
std::string TooLargeText();

// Parses a reply as a JSON object. Failure: the parse error.
Result<Json> ParseReplyObject(std::string_view body);

// Counters of the three channels, for the test build's reset.
MinuteCounter& DingTalkCounter();
MinuteCounter& FeishuCounter();
MinuteCounter& TelegramCounter();

}  // namespace tq::im::internal
