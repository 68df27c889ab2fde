// The IM settings file and its published record.
#include "im/settings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/strutil.h"
#include "im/internal/send_support.h"
#include "im/testing.h"

namespace tq::im {
namespace {

// Used when max_docs_in_msg is below 1; kMaxMaxDocs caps the value from above.
constexpr int64_t kDefaultMaxDocs = 8;
constexpr int64_t kMaxMaxDocs = 20;
// Per-minute defaults that normalization copies into any section whose limit is below 1.
constexpr int64_t kDingTalkDefaultLimit = 18;
constexpr int64_t kFeishuDefaultLimit = 30;
constexpr int64_t kTelegramDefaultLimit = 30;
// Port of the fallback public base URL when the server config gives no port above 0.
constexpr int64_t kDefaultServerPort = 7766;

// The IM settings lock and what it guards. `loaded` mirrors the loaded flag
// so that the common "already loaded" case needs no lock.
struct IMState {
  // Readers take this lock shared only long enough to copy the shared_ptr. Writers hold it
  // exclusively across the file write and the publish.
  std::shared_mutex mu;
  std::shared_ptr<const IMNotifyConfig> record;  // guarded by mu; null until loaded
  std::atomic<bool> loaded{false};               // written under mu
};

IMState& State() {
  static IMState* state = new IMState();  // never destroyed: notice threads may outlive main
  return *state;
}

const IMNotifyConfig& Defaults() {
  // Built once and never destroyed; it serves as the record whenever nothing is published yet.
  static const IMNotifyConfig* d = new IMNotifyConfig(DefaultIMNotifyConfig());
  return *d;
}

std::shared_ptr<const IMNotifyConfig> Published() {
  IMState& st = State();
  std::shared_lock<std::shared_mutex> lock(st.mu);
  // Only the pointer is copied under the lock; the record is const, so callers keep reading it
  // after the lock is released.
  return st.record;
}

// The caller must hold mu exclusively. Swapping in a new record leaves readers that hold the old
// pointer with a consistent snapshot. The release store pairs with the acquire load in
// EnsureIMNotifySettings.
void Publish(IMState& st, IMNotifyConfig c) {
  st.record = std::make_shared<const IMNotifyConfig>(std::move(c));
  st.loaded.store(true, std::memory_order_release);
}

Json WebhookJSON(const IMWebhookConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["webhook"] = c.Webhook;
  j["secret"] = c.Secret;
  j["invite_url"] = c.InviteURL;
  j["label"] = c.Label;
  // Zero and empty values are left out of the file; on reload, normalization turns them back into
  // defaults.
  if (!c.WebhookHostAllowlist.empty()) j["webhook_host_allowlist"] = StringListJSON(c.WebhookHostAllowlist);
  if (c.TimeoutSec != 0) j["timeout_sec"] = c.TimeoutSec;
  if (c.RateLimitPerMinute != 0) j["rate_limit_per_minute"] = c.RateLimitPerMinute;
  if (c.AllowInsecureWebhook) j["allow_insecure_webhook"] = true;
  return j;
}

void WebhookFromJSON(JsonReader& r, IMWebhookConfig* c) {
  r.Bool("enabled", &c->Enabled);
  r.Str("webhook", &c->Webhook);
  r.Str("secret", &c->Secret);
  r.Str("invite_url", &c->InviteURL);
  r.Str("label", &c->Label);
  r.StrList("webhook_host_allowlist", &c->WebhookHostAllowlist);
  r.Int("timeout_sec", &c->TimeoutSec);
  r.Int("rate_limit_per_minute", &c->RateLimitPerMinute);
  r.Bool("allow_insecure_webhook", &c->AllowInsecureWebhook);
}

int64_t NormalTimeout(int64_t sec) {
  // Values below 1 mean unset, so 0 or -5 become kDefaultIMTimeoutSec; values over
  // kMaxIMTimeoutSec are capped.
  if (sec < 1) return kDefaultIMTimeoutSec;
  return sec > kMaxIMTimeoutSec ? kMaxIMTimeoutSec : sec;
}

IMWebhookConfig NormalizeWebhook(IMWebhookConfig c, const IMWebhookConfig& defaults) {
  c.Webhook = TrimSpaceCopy(c.Webhook);
  c.Secret = TrimSpaceCopy(c.Secret);
  c.InviteURL = TrimSpaceCopy(c.InviteURL);
  c.Label = TrimSpaceCopy(c.Label);
  // An empty allow list would refuse every webhook, so it takes the channel's default hosts
  // instead.
  if (c.WebhookHostAllowlist.empty()) c.WebhookHostAllowlist = defaults.WebhookHostAllowlist;
  c.TimeoutSec = NormalTimeout(c.TimeoutSec);
  if (c.RateLimitPerMinute < 1) c.RateLimitPerMinute = defaults.RateLimitPerMinute;
  return c;
}

// An invite counts only for an enabled channel whose link is non-empty as stored; normalization
// has already trimmed it.
bool HasInvite(bool enabled, const std::string& invite) { return enabled && !invite.empty(); }

}  // namespace

bool IMNotifyConfig::DingTalkReady() const {
  // Ready means the switch is on and the webhook is non-blank; the webhook check itself is not run
  // here.
  return DingTalk.Enabled && !TrimSpace(DingTalk.Webhook).empty();
}

bool IMNotifyConfig::FeishuReady() const {
  return Feishu.Enabled && !TrimSpace(Feishu.Webhook).empty();
}

bool IMNotifyConfig::TelegramReady() const {
  // Telegram needs both a token and a chat id.
  return Telegram.Enabled && !TrimSpace(Telegram.BotToken).empty() &&
         !TrimSpace(Telegram.ChatID).empty();
}

bool IMNotifyConfig::AnyChannelReady() const {
  return DingTalkReady() || FeishuReady() || TelegramReady();
}

bool IMNotifyConfig::CommunityPageVisible() const {
  // Needs the page switch plus at least one enabled channel with an invite link; whether a
  // channel's webhook is ready plays no part.
  return PageEnabled && (HasInvite(DingTalk.Enabled, DingTalk.InviteURL) ||
                         HasInvite(Feishu.Enabled, Feishu.InviteURL) ||
                         HasInvite(Telegram.Enabled, Telegram.InviteURL));
}

std::string IMNotifyConfig::ResolvePublicBaseURL() const {
  // A configured URL wins once blanks and trailing slashes are trimmed away.
  std::string base = TrimRightChar(TrimSpace(PublicBaseURL), '/');
  if (!base.empty()) return base;
  std::shared_ptr<const Config> cfg = GetConfig();
  std::string host = "127.0.0.1";
  int64_t port = kDefaultServerPort;
  if (cfg != nullptr) {
    std::string h = TrimSpaceCopy(cfg->Server.Host);
    // A wildcard bind address is not a usable link host, so the loopback address stays.
    if (!h.empty() && h != "0.0.0.0") host = h;
    if (cfg->Server.Port > 0) port = cfg->Server.Port;
  }
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

IMNotifyConfig DefaultIMNotifyConfig() {
  IMNotifyConfig c;
  // Only the defaults turn notify_on_reindex on; a settings file without the key loads with it
  // off.
  c.NotifyOnReindex = true;
  c.MaxDocsInMsg = kDefaultMaxDocs;
  // The DingTalk and Feishu defaults list their API hosts, and Feishu also lists Lark's; Telegram
  // has no webhook allow list.
  c.DingTalk.WebhookHostAllowlist = {kDingTalkAPIHost};
  c.DingTalk.TimeoutSec = kDefaultIMTimeoutSec;
  c.DingTalk.RateLimitPerMinute = kDingTalkDefaultLimit;
  c.Feishu.WebhookHostAllowlist = {kFeishuAPIHost, kLarkAPIHost};
  c.Feishu.TimeoutSec = kDefaultIMTimeoutSec;
  c.Feishu.RateLimitPerMinute = kFeishuDefaultLimit;
  c.Telegram.TimeoutSec = kDefaultIMTimeoutSec;
  c.Telegram.RateLimitPerMinute = kTelegramDefaultLimit;
  return c;
}

Json ToJSON(const IMNotifyConfig& c) {
  Json j = Json::object();
  j["public_base_url"] = c.PublicBaseURL;
  j["page_enabled"] = c.PageEnabled;
  j["notify_on_reindex"] = c.NotifyOnReindex;
  j["max_docs_in_msg"] = c.MaxDocsInMsg;
  j["dingtalk"] = WebhookJSON(c.DingTalk);
  j["feishu"] = WebhookJSON(c.Feishu);
  Json t = Json::object();
  t["enabled"] = c.Telegram.Enabled;
  t["bot_token"] = c.Telegram.BotToken;
  t["chat_id"] = c.Telegram.ChatID;
  t["invite_url"] = c.Telegram.InviteURL;
  t["label"] = c.Telegram.Label;
  t["proxy_url"] = c.Telegram.ProxyURL;
  // As in the webhook sections, zero values are omitted.
  if (c.Telegram.TimeoutSec != 0) t["timeout_sec"] = c.Telegram.TimeoutSec;
  if (c.Telegram.RateLimitPerMinute != 0) t["rate_limit_per_minute"] = c.Telegram.RateLimitPerMinute;
#ifdef TQ_TEST_HOOKS
  // Written only in the test build, so a save in a normal build drops the test endpoint.
  if (!c.Telegram.TestAPIBaseURL.empty()) t["test_api_base_url"] = c.Telegram.TestAPIBaseURL;
#endif
  j["telegram"] = std::move(t);
  return j;
}

void FromJSON(JsonReader& r, IMNotifyConfig* c) {
  r.Str("public_base_url", &c->PublicBaseURL);
  r.Bool("page_enabled", &c->PageEnabled);
  r.Bool("notify_on_reindex", &c->NotifyOnReindex);
  r.Int("max_docs_in_msg", &c->MaxDocsInMsg);
  r.Object("dingtalk", [c](JsonReader& s) { WebhookFromJSON(s, &c->DingTalk); });
  r.Object("feishu", [c](JsonReader& s) { WebhookFromJSON(s, &c->Feishu); });
  r.Object("telegram", [c](JsonReader& s) {
    IMTelegramConfig& t = c->Telegram;
    s.Bool("enabled", &t.Enabled);
    s.Str("bot_token", &t.BotToken);
    s.Str("chat_id", &t.ChatID);
    s.Str("invite_url", &t.InviteURL);
    s.Str("label", &t.Label);
    s.Str("proxy_url", &t.ProxyURL);
    s.Int("timeout_sec", &t.TimeoutSec);
    s.Int("rate_limit_per_minute", &t.RateLimitPerMinute);
#ifdef TQ_TEST_HOOKS
    s.Str("test_api_base_url", &t.TestAPIBaseURL);
#endif
  });
}

std::string normalizeTelegramProxyURL(const std::string& raw) {
  std::string p = TrimSpaceCopy(raw);
  // A text that does not parse as an absolute URL becomes "". So does an unsupported scheme, a
  // missing host or any blank or control byte.
  std::optional<URLParts> u = ParseAbsoluteURL(p);
  if (!u) return "";
  std::string scheme = AsciiLower(u->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5") return "";
  if (internal::URLHostName(*u).empty() || internal::HasBlankOrControl(p)) return "";
  // An accepted URL is kept trimmed but otherwise as written.
  return p;
}

IMWebhookConfig normalizeIMDingTalk(IMWebhookConfig c, const IMWebhookConfig& defaults) {
  return NormalizeWebhook(std::move(c), defaults);
}

IMWebhookConfig normalizeIMFeishu(IMWebhookConfig c, const IMWebhookConfig& defaults) {
  return NormalizeWebhook(std::move(c), defaults);
}

IMTelegramConfig normalizeIMTelegram(IMTelegramConfig c, const IMTelegramConfig& defaults) {
  c.BotToken = TrimSpaceCopy(c.BotToken);
  c.ChatID = TrimSpaceCopy(c.ChatID);
  c.InviteURL = TrimSpaceCopy(c.InviteURL);
  c.Label = TrimSpaceCopy(c.Label);
  c.ProxyURL = normalizeTelegramProxyURL(c.ProxyURL);
  c.TimeoutSec = NormalTimeout(c.TimeoutSec);
  if (c.RateLimitPerMinute < 1) c.RateLimitPerMinute = defaults.RateLimitPerMinute;
  // Stored trimmed and without trailing slashes in every build.
  c.TestAPIBaseURL = TrimRightChar(TrimSpace(c.TestAPIBaseURL), '/');
  return c;
}

void normalizeIMNotifyConfig(IMNotifyConfig* c) {
  if (c == nullptr) return;
  // Clamped into 1..20, so 0 gives 8 and 50 gives 20.
  if (c->MaxDocsInMsg < 1) c->MaxDocsInMsg = kDefaultMaxDocs;
  if (c->MaxDocsInMsg > kMaxMaxDocs) c->MaxDocsInMsg = kMaxMaxDocs;
  c->PublicBaseURL = TrimRightChar(TrimSpace(c->PublicBaseURL), '/');
  // Channel defaults come from DefaultIMNotifyConfig, not from the current record, so a blank
  // field always falls back to the built-in value.
  const IMNotifyConfig& d = Defaults();
  c->DingTalk = normalizeIMDingTalk(std::move(c->DingTalk), d.DingTalk);
  c->Feishu = normalizeIMFeishu(std::move(c->Feishu), d.Feishu);
  c->Telegram = normalizeIMTelegram(std::move(c->Telegram), d.Telegram);
}

// The caller holds the exclusive lock. The file carries webhooks, secrets and tokens, hence the
// owner-only mode 0600. The atomic write keeps any reader from seeing half a file.
Status saveIMNotifyUnlocked(const IMNotifyConfig& c) {
  Status dir = MakeDirs("./cache", 0755);
  if (!dir.ok()) return dir;
  return WriteFileAtomic(kIMNotifyPath, EncodeJSONIndent(ToJSON(c), "  ") + "\n", 0600);
}

Status EnsureIMNotifySettings() {
  IMState& st = State();
  // The fast path takes no lock; the acquire load pairs with Publish's release store, so the
  // record is visible once loaded reads true.
  if (st.loaded.load(std::memory_order_acquire)) return Status::OK();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  // Checked again under the lock because another thread may have finished loading while this one
  // waited.
  if (st.loaded.load(std::memory_order_relaxed)) return Status::OK();
  Result<std::string> text = ReadFile(kIMNotifyPath);
  if (!text.ok()) {
    // Only a missing file falls back to defaults. Other read errors return with loaded still
    // false, so the next call tries again.
    if (text.status().code() != Code::kNotFound) return text.status();
    IMNotifyConfig d = Defaults();
    (void)saveIMNotifyUnlocked(d);  // the defaults stay in memory either way
    Publish(st, std::move(d));
    return Status::OK();
  }
  Result<Json> doc = ParseJSON(*text);
  // A parse failure also publishes nothing and leaves loaded false.
  if (!doc.ok()) return doc.status().Wrap("parse im_notify");
  IMNotifyConfig c;  // keys the file lacks read as false, empty or 0
  // A file holding just JSON null loads as all-zero fields, which normalization then fills in.
  if (!doc->is_null()) {
    if (!doc->is_object()) return InvalidArgument("parse im_notify: expected a JSON object");
    JsonReader r(&*doc, "");
    FromJSON(r, &c);
    if (!r.status().ok()) return r.status().Wrap("parse im_notify");
  }
  // Normalized before publishing, so a published record always has clamped limits and time-outs.
  normalizeIMNotifyConfig(&c);
  Publish(st, std::move(c));
  return Status::OK();
}

IMNotifyConfig GetIMNotifyConfig() {
  std::shared_ptr<const IMNotifyConfig> cur = Published();
  // Never loads or waits for a load; until EnsureIMNotifySettings succeeds, this returns the
  // defaults.
  return cur ? *cur : Defaults();
}

Result<IMNotifyConfig> SaveIMNotifySettings(IMNotifyConfig c) {
  // Normalized before the lock is taken; the returned record is the normalized one that was saved
  // and published.
  normalizeIMNotifyConfig(&c);
  IMState& st = State();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  Status s = saveIMNotifyUnlocked(c);
  // On a write failure, the published record stays as it was.
  if (!s.ok()) return s;
  Publish(st, c);
  return c;
}

Result<IMNotifyConfig> UpdateIMNotifySettings(
    const std::function<Result<IMNotifyConfig>(const IMNotifyConfig& current)>& update) {
  IMState& st = State();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  // The callback runs under the exclusive lock, so it must not call GetIMNotifyConfig or anything
  // else that takes this lock. Before any load, it receives the defaults.
  Result<IMNotifyConfig> next = update(st.record ? *st.record : Defaults());
  if (!next.ok()) return next.status();
  // The callback's result is normalized as in SaveIMNotifySettings, so callers may return raw
  // values.
  normalizeIMNotifyConfig(&*next);
  Status s = saveIMNotifyUnlocked(*next);
  if (!s.ok()) return s.Wrap("save failed");
  Publish(st, *next);
  return next;
}

bool CommunityPageVisibleNow() {
  (void)EnsureIMNotifySettings();
  std::shared_ptr<const IMNotifyConfig> cur = Published();
  return cur != nullptr && cur->CommunityPageVisible();
}

#ifdef TQ_TEST_HOOKS
void TestResetIMNotifySettings() {
  IMState& st = State();
  std::unique_lock<std::shared_mutex> lock(st.mu);
  st.record.reset();
  // Clearing loaded makes the next EnsureIMNotifySettings read the file again.
  st.loaded.store(false, std::memory_order_release);
}
#endif

}  // namespace tq::im
