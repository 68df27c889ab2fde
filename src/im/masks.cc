/*
 * Builds the masks shown in place of IM credentials. MaskKeeping holds the only masking rule. The
 * webhook maskers first try to parse the URL and rewrite just the secret part, and they search the
 * raw text for the marker when parsing fails or the secret is not where expected. ReplaceRange
 * applies the rule to one byte range of raw text. FeishuHookToken and DingTalkAccessToken return
 * the unmasked token so senders can mask it inside error messages.
 */
#include "im/masks.h"

#include <optional>

#include "core/strutil.h"
#include "core/urlutil.h"

namespace tq::im {
namespace {

std::string MaskKeeping(std::string_view text, size_t keep, size_t min_len) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  // With keep 4 and min_len 8, "abcdefghij" gives "abcd...ghij", while any value of 8 bytes or
  // fewer shows only "...".
  if (t.size() > min_len) return std::string(t.substr(0, keep)) + "..." + std::string(t.substr(t.size() - keep));
  return "...";
}

std::string ReplaceRange(std::string_view text, size_t begin, size_t end) {
  std::string out(text.substr(0, begin));
  // The masking rule trims the range before judging its length.
  out += maskCredentialValue(text.substr(begin, end - begin));
  out += text.substr(end);
  return out;
}

}  // namespace

std::string maskCredentialValue(std::string_view text) { return MaskKeeping(text, 4, 8); }

std::string MaskTelegramBotToken(std::string_view token) { return maskCredentialValue(token); }

// For example, "-1001234567" (11 bytes) becomes "-10...567".
std::string MaskTelegramChatID(std::string_view chat_id) { return MaskKeeping(chat_id, 3, 6); }

std::string DingTalkAccessToken(std::string_view webhook) {
  std::optional<URLParts> u = ParseAbsoluteURL(TrimSpace(webhook));
  if (!u) return "";
  QueryValues q = ParseQuery(u->raw_query);
  auto it = q.find("access_token");
  // Looked up by exact key, unlike the fallback masker, which matches "access_token=" in any case.
  if (it == q.end() || it->second.empty()) return "";
  return TrimSpaceCopy(it->second.front());
}

std::string MaskDingTalkWebhook(std::string_view webhook) {
  std::string_view w = TrimSpace(webhook);
  if (w.empty()) return "";
  if (std::optional<URLParts> u = ParseAbsoluteURL(w)) {
    QueryValues q = ParseQuery(u->raw_query);
    auto it = q.find("access_token");
    // A token that is present but blank is not rewritten here; the text goes on to the raw-text
    // fallback.
    if (it != q.end() && !it->second.empty() && !TrimSpace(it->second.front()).empty()) {
      it->second = {maskCredentialValue(it->second.front())};
      // Re-encoding rewrites the whole query, so the other parameters may come back reordered or
      // escaped differently.
      u->raw_query = EncodeQuery(q);
      u->has_query = true;
      return u->String();
    }
  }
  return maskDingTalkWebhookFallback(w);
}

std::string maskDingTalkWebhookFallback(std::string_view webhook) {
  constexpr std::string_view kKey = "access_token=";
  // Lower-casing is used only for the search; the offsets apply to the original text, which has
  // the same length.
  const std::string lower = AsciiLower(webhook);
  size_t at = lower.find(kKey);
  if (at == std::string::npos) return std::string(webhook);
  size_t begin = at + kKey.size();
  // The token ends at the next parameter or at the fragment.
  size_t end = webhook.find_first_of("&#", begin);
  if (end == std::string_view::npos) end = webhook.size();
  return ReplaceRange(webhook, begin, end);
}

std::string FeishuHookToken(std::string_view webhook) {
  std::string_view w = TrimSpace(webhook);
  std::optional<URLParts> u = ParseAbsoluteURL(w);
  // When the URL does not parse, the path is empty, so the search falls to the raw text.
  std::string_view path = u ? std::string_view(u->path) : std::string_view();
  size_t at = path.find(kFeishuHookPath);
  if (at == std::string_view::npos) {
    at = w.find(kFeishuHookPath);
    if (at == std::string_view::npos) return "";
    size_t begin = at + kFeishuHookPath.size();
    // In the raw text the token stops at a fragment, a further path segment or a query, e.g.
    // ".../hook/abc?x=1" gives "abc".
    size_t end = w.find_first_of("#/?", begin);
    return std::string(w.substr(begin, end == std::string_view::npos ? w.size() - begin : end - begin));
  }
  std::string_view token = path.substr(at + kFeishuHookPath.size());
  // One trailing slash is dropped, so ".../hook/abc/" gives "abc".
  if (!token.empty() && token.back() == '/') token.remove_suffix(1);
  return std::string(token);
}

std::string MaskFeishuWebhook(std::string_view webhook) {
  std::string_view w = TrimSpace(webhook);
  if (w.empty()) return "";
  if (std::optional<URLParts> u = ParseAbsoluteURL(w)) {
    size_t at = u->path.find(kFeishuHookPath);
    if (at != std::string::npos) {
      std::string_view token = std::string_view(u->path).substr(at + kFeishuHookPath.size());
      if (!token.empty() && token.back() == '/') token.remove_suffix(1);
      // A hook path with no token after it leaves the webhook exactly as given.
      if (token.empty()) return std::string(w);
      // Everything after the hook path except one trailing slash is masked as one span; that slash
      // is not written back.
      u->path = u->path.substr(0, at + kFeishuHookPath.size()) + maskCredentialValue(token);
      return u->String();
    }
  }
  return maskFeishuWebhookFallback(w, kFeishuHookPath);
}

std::string maskFeishuWebhookFallback(std::string_view webhook, std::string_view hook_path) {
  size_t at = webhook.find(hook_path);
  if (at == std::string_view::npos) return std::string(webhook);
  size_t begin = at + hook_path.size();
  size_t end = webhook.find_first_of("#/?", begin);
  if (end == std::string_view::npos) end = webhook.size();
  return ReplaceRange(webhook, begin, end);
}

std::string MaskProxyURL(std::string_view proxy_url) {
  std::optional<URLParts> u = ParseAbsoluteURL(proxy_url);
  if (!u) return std::string(proxy_url);
  size_t at = u->host.rfind('@');
  if (at == std::string::npos) return std::string(proxy_url);
  // User information sits before the last '@'. A colon before it marks a password and a colon
  // after it only a port, so "user:pw@proxy:3128" becomes "user:...@proxy:3128".
  size_t colon = u->host.find(':');
  if (colon == std::string::npos || colon > at) return std::string(proxy_url);
  u->host = u->host.substr(0, colon + 1) + "..." + u->host.substr(at);
  return u->String();
}

}  // namespace tq::im
