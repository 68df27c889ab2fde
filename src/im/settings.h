// The IM settings: where the notices of changed documents go (a DingTalk
// robot, a Feishu robot, a Telegram chat), how fast each channel may send,
// the public address the notices link to, and whether the community page is
// shown. They live in "./cache/im_notify.json" (mode 0600: it holds webhook
// tokens, signing secrets and the bot token), are loaded once per process and
// published whole behind the IM settings lock; readers get copies. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq::im {

inline constexpr const char* kIMNotifyPath = "./cache/im_notify.json";

// Time-outs of the senders, in seconds, after normalising.
inline constexpr int64_t kDefaultIMTimeoutSec = 10;
inline constexpr int64_t kMaxIMTimeoutSec = 60;

// The DingTalk robot API host and the Feishu and Lark open-platform hosts.
inline constexpr const char* kDingTalkAPIHost = "oapi.dingtalk.com";
inline constexpr const char* kFeishuAPIHost = "open.feishu.cn";
inline constexpr const char* kLarkAPIHost = "open.larksuite.com";

// A DingTalk or Feishu robot. Fields carry their JSON key, written in this
// order; the ones marked "omitted" are left out of the file when empty, 0 or
// false.
struct IMWebhookConfig {
  bool Enabled = false;                           // enabled
  std::string Webhook;                            // webhook (carries the token)
  std::string Secret;                             // secret; empty: unsigned
  std::string InviteURL;                          // invite_url
  std::string Label;                              // label
  std::vector<std::string> WebhookHostAllowlist;  // webhook_host_allowlist, omitted
  int64_t TimeoutSec = 0;                         // timeout_sec, omitted
  int64_t RateLimitPerMinute = 0;                 // rate_limit_per_minute, omitted
  bool AllowInsecureWebhook = false;              // allow_insecure_webhook, omitted
  bool operator==(const IMWebhookConfig&) const = default;
};
using IMDingTalkConfig = IMWebhookConfig;
using IMFeishuConfig = IMWebhookConfig;

struct IMTelegramConfig {
  bool Enabled = false;            // enabled
  std::string BotToken;            // bot_token
  std::string ChatID;              // chat_id (numeric, held as text)
  std::string InviteURL;           // invite_url
  std::string Label;               // label
  std::string ProxyURL;            // proxy_url: http, https or socks5
  int64_t TimeoutSec = 0;          // timeout_sec, omitted
  int64_t RateLimitPerMinute = 0;  // rate_limit_per_minute, omitted
  // test_api_base_url, omitted: the Bot API base of the test build's fakes.
  // Read and written only by test builds; other builds ignore the key.
  std::string TestAPIBaseURL;
  bool operator==(const IMTelegramConfig&) const = default;
};

struct IMNotifyConfig {
  std::string PublicBaseURL;  // public_base_url
  bool PageEnabled = false;   // page_enabled
  bool NotifyOnReindex = false;  // notify_on_reindex
  int64_t MaxDocsInMsg = 0;   // max_docs_in_msg, 1..20
  IMDingTalkConfig DingTalk;  // dingtalk
  IMFeishuConfig Feishu;      // feishu
  IMTelegramConfig Telegram;  // telegram
  bool operator==(const IMNotifyConfig&) const = default;

  // Enabled with a webhook (trimmed) set; says nothing of the value's form.
  bool DingTalkReady() const;
  bool FeishuReady() const;
  // Enabled with a bot token and a chat id (trimmed) set.
  bool TelegramReady() const;
  bool AnyChannelReady() const;
  // The page is enabled and a channel is enabled with an invite link.
  bool CommunityPageVisible() const;
  // The absolute address notices link to, without a trailing "/": the public
  // base URL; else "http://" + the server host ("127.0.0.1" for an empty
  // host or "0.0.0.0", IPv6 in brackets) + ":" + the server port (7766 for 0
  // or less); "http://127.0.0.1:7766" with no published configuration.
  std::string ResolvePublicBaseURL() const;
};

// Notices on, 8 documents, both allow lists with their hosts, time-outs 10,
// limits 18 (DingTalk), 30 and 30; everything else off or empty.
IMNotifyConfig DefaultIMNotifyConfig();

// The file form (keys in field order, omitted keys as marked) and its reader
// (missing keys leave the fields as they are; unknown keys are ignored).
Json ToJSON(const IMNotifyConfig& c);
void FromJSON(JsonReader& r, IMNotifyConfig* out);

// ---- Normalising (pure, in place; a null record is ignored) ----

// max_docs_in_msg below 1 -> 8, above 20 -> 20; public_base_url trimmed of
// blanks and trailing "/"; each section as below.
void normalizeIMNotifyConfig(IMNotifyConfig* c);
// Texts trimmed; an empty allow list becomes the default's; timeout_sec below
// 1 -> 10, above 60 -> 60; rate_limit_per_minute below 1 -> the default's.
IMWebhookConfig normalizeIMDingTalk(IMWebhookConfig c, const IMWebhookConfig& defaults);
IMWebhookConfig normalizeIMFeishu(IMWebhookConfig c, const IMWebhookConfig& defaults);
IMTelegramConfig normalizeIMTelegram(IMTelegramConfig c, const IMTelegramConfig& defaults);
// The trimmed text when it is a URL with a host and the scheme http, https
// or socks5 (any case); "" otherwise.
std::string normalizeTelegramProxyURL(const std::string& raw);

// ---- The published record ----

// Loads the file once per process under the IM settings write lock. A
// missing file publishes the defaults and writes them (a failed write is
// ignored). Failures leave nothing published and are tried again by the next
// call: the read error, "parse im_notify: <cause>". After a success later
// calls do nothing.
Status EnsureIMNotifySettings();

// A copy of the published record, or the defaults while none is loaded.
// Never loads.
IMNotifyConfig GetIMNotifyConfig();

// Writes the record to the file (folder "./cache" created 0755; the file
// replaced whole through a temporary file and a rename, mode 0600). The
// caller holds the IM settings lock for writing (SaveIMNotifySettings does).
Status saveIMNotifyUnlocked(const IMNotifyConfig& c);

// A save: normalises the record, then under the write lock writes the file
// and, only when that succeeded, publishes the record and marks the settings
// loaded. A failed write keeps the old record. Gives the saved record.
Result<IMNotifyConfig> SaveIMNotifySettings(IMNotifyConfig c);

// A save computed from the record in force: under the write lock `update`
// gets the published record (the defaults when none) and returns the new one
// or a refusal; the new record is then saved as SaveIMNotifySettings does.
Result<IMNotifyConfig> UpdateIMNotifySettings(
    const std::function<Result<IMNotifyConfig>(const IMNotifyConfig& current)>& update);

// Loads the settings when needed (an error is ignored) and tells whether the
// community page is visible: the test behind the page, its footer link and
// its sitemap entry.
bool CommunityPageVisibleNow();

}  // namespace tq::im
