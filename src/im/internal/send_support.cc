/*
 * Shared plumbing for the robot senders: the webhook check, a send counter per channel that is
 * keyed by local minute, a clock that the test build can replace, HMAC-SHA256 and Base64 through
 * OpenSSL, masking of secrets inside texts, and one JSON POST with a capped reply. The Feishu
 * sender shows the intended order: WebhookAllowed, MinuteCounter::Check, signing with Now,
 * PostIMJSON, ParseReplyObject, and Count only on success. The three counters are never destroyed.
 */
#include "im/internal/send_support.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "core/http_client.h"
#include "core/strutil.h"
#include "im/masks.h"
#include "im/testing.h"

namespace tq::im::internal {
namespace {

constexpr size_t kMaxWebhookBytes = 512;

#ifdef TQ_TEST_HOOKS
// Test-build override of Now; a function set here replaces the system clock for both signatures
// and minute keys.
std::mutex g_clock_mu;
std::function<std::chrono::system_clock::time_point()> g_clock;  // guarded by g_clock_mu
#endif

}  // namespace

std::string URLHostName(const URLParts& u) {
  std::string_view h = u.host;
  size_t at = h.rfind('@');
  if (at != std::string_view::npos) h = h.substr(at + 1);
  // Bracketed IPv6 keeps only the text between the brackets, so "[::1]:8443" gives "::1". An
  // unclosed bracket yields "", which WebhookAllowed rejects.
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return close == std::string_view::npos ? std::string() : std::string(h.substr(1, close - 1));
  }
  // Without brackets, the last colon is taken as the port separator.
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

bool HasBlankOrControl(std::string_view s) {
  for (unsigned char c : s) {
    // Refuses bytes 0x00 to 0x20 and DEL; bytes above 0x7f, such as UTF-8, pass.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsIPAddress(std::string_view host) {
  // inet_pton needs a NUL-terminated string, hence the copy; 16 bytes hold either address form.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool WebhookAllowed(std::string_view webhook, const IMWebhookConfig& section,
                    const std::function<bool(std::string_view)>& path_ok) {
  std::string_view w = TrimSpace(webhook);
  // Cheap checks come first: an empty text, more than kMaxWebhookBytes trimmed bytes, or a blank
  // or control byte anywhere refuses before parsing.
  if (w.empty() || w.size() > kMaxWebhookBytes || HasBlankOrControl(w)) return false;
  std::optional<URLParts> u = ParseAbsoluteURL(w);
  if (!u) return false;
  const std::string scheme = AsciiLower(u->scheme);
  if (scheme != "https" && !(scheme == "http" && section.AllowInsecureWebhook)) return false;
  const std::string host = AsciiLower(TrimSpace(URLHostName(*u)));
  // Address literals are refused even when listed, so only named hosts can match the allow list.
  if (host.empty() || IsIPAddress(host)) return false;
  bool listed = false;
  // An exact match after lower-casing both sides, with no subdomain or wildcard matching; an empty
  // allow list refuses every webhook.
  for (const std::string& entry : section.WebhookHostAllowlist) {
    if (AsciiLower(TrimSpace(entry)) == host) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  // The path is percent-decoded before path_ok sees it, and a path that fails to decode is
  // refused.
  std::optional<std::string> path = Unescape(u->path, false);
  return path.has_value() && path_ok(*path);
}

std::chrono::system_clock::time_point Now() {
#ifdef TQ_TEST_HOOKS
  {
    std::lock_guard<std::mutex> lock(g_clock_mu);
    // The clock runs while g_clock_mu is held, so a clock function must not call TestSetIMClock.
    if (g_clock) return g_clock();
  }
#endif
  return std::chrono::system_clock::now();
}

std::string MinuteKey(std::chrono::system_clock::time_point t) {
  // Keys use local wall-clock time, so the counter rolls over whenever the local minute text
  // changes.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

void MinuteCounter::RollLocked(const std::string& key) {
  // Any change of key resets the count, so only the latest minute is ever tracked.
  if (key_ != key) {
    key_ = key;
    count_ = 0;
  }
}

bool MinuteCounter::Check(int64_t limit, int64_t fallback) {
  const std::string key = MinuteKey(Now());
  std::lock_guard<std::mutex> lock(mu_);
  RollLocked(key);
  // A limit of 0 or less uses the fallback. For example, limit 0, fallback 30 and 30 counted sends
  // this minute return false.
  return count_ < (limit > 0 ? limit : fallback);
}

void MinuteCounter::Count() {
  const std::string key = MinuteKey(Now());
  std::lock_guard<std::mutex> lock(mu_);
  // Count rolls the key as well, so a Count in a new minute starts that minute at 1 even without
  // an earlier Check.
  RollLocked(key);
  ++count_;
}

void MinuteCounter::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  key_.clear();
  count_ = 0;
}

std::string HMACSHA256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Base64(std::string_view bytes) {
  // Padded size is 4 characters per started 3-byte group, e.g. 32 HMAC bytes give 4*11 = 44
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the number of characters written; the resize keeps exactly those.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string MaskSecretIn(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string mask = maskCredentialValue(secret);
  size_t pos = 0;
  // Moving past each inserted mask means a mask that contains the secret is not matched again.
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), mask);
    pos += mask.size();
  }
  return text;
}

std::chrono::milliseconds SendTimeout(int64_t timeout_sec) {
  // The seconds convert implicitly to the milliseconds return type.
  return std::chrono::seconds(timeout_sec > 0 ? timeout_sec : kDefaultIMTimeoutSec);
}

IMReply PostIMJSON(const std::string& url, const std::string& body,
                   std::chrono::milliseconds timeout, const std::string& proxy_url) {
  HTTPClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = body;
  HTTPClientOptions opt;
  opt.timeout = timeout;
  // The same time-out bounds connecting and the whole exchange.
  opt.connect_timeout = timeout;
  opt.max_response_bytes = kMaxReplyBytes;
  // Redirects are not followed, so the reply comes from the checked webhook host.
  opt.follow_redirects = false;
  opt.proxy_url = proxy_url;
  // An explicit proxy turns off the environment proxy; an empty one lets the environment proxy
  // apply.
  opt.use_env_proxy = proxy_url.empty();
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt, &kind);
  IMReply out;
  // Tested before res, so an oversize reply reaches callers as too_large with transport left OK,
  // whatever res holds.
  if (kind == HTTPErrorKind::kTooLarge) {
    out.too_large = true;
  } else if (!res.ok()) {
    out.transport = res.status();
  } else {
    out.body = std::move(res->body);
  }
  return out;
}

std::string TooLargeText() {
  return "response body larger than " + std::to_string(kMaxReplyBytes) + " bytes";
}

Result<Json> ParseReplyObject(std::string_view body) {
  Result<Json> doc = ParseJSON(body);
  if (!doc.ok()) return doc.status();
  // Scalars and arrays are refused, so callers can read keys from an object.
  if (!doc->is_object()) return InvalidArgument("expected a JSON object");
  return doc;
}

MinuteCounter& DingTalkCounter() {
  // Allocated once and never destroyed, like the other two counters.
  static MinuteCounter* c = new MinuteCounter();
  return *c;
}
MinuteCounter& FeishuCounter() {
  static MinuteCounter* c = new MinuteCounter();
  return *c;
}
MinuteCounter& TelegramCounter() {
  static MinuteCounter* c = new MinuteCounter();
  return *c;
}

}  // namespace tq::im::internal

#ifdef TQ_TEST_HOOKS
namespace tq::im {

void TestSetIMClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(internal::g_clock_mu);
  internal::g_clock = std::move(clock);
}

void TestResetIMMinuteCounters() {
  internal::DingTalkCounter().Reset();
  internal::FeishuCounter().Reset();
  internal::TelegramCounter().Reset();
}

}  // namespace tq::im
#endif
