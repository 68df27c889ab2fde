/*
 * Serves the console's IM settings page and the JSON API that saves it. imAdminViewJSON turns the
 * stored settings into a view where credentials appear only as masks and has_* flags. The page
 * renders that view through ToTemplateValue, and the API answers with it after a save. A POST must
 * pass the admin gate and the method, size and content-type checks. ApplyIMNotifyUpdate then
 * merges the posted object onto a copy of the current settings inside UpdateIMNotifySettings: it
 * restores credentials that come back blank or masked, then normalizes and validates every value.
 */
#include "im/admin_page.h"

#include "admin/audit_log.h"
#include "admin/console.h"
#include "admin/session.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "im/dingtalk.h"
#include "im/feishu.h"
#include "im/internal/send_support.h"
#include "im/masks.h"
#include "im/telegram.h"
#include "render/templates.h"

namespace tq::im {
namespace {

// Bodies above 65536 bytes are answered 413 before any parsing; a body of exactly 65536 bytes is
// accepted.
constexpr size_t kMaxBody = 64 * 1024;

// Only booleans, integers, strings and objects carry over, objects recursively; floats, arrays and
// null each become an empty tpl::Value.
tpl::Value ToTemplateValue(const Json& j) {
  if (j.is_boolean()) return tpl::Value(j.get<bool>());
  if (j.is_number_integer()) return tpl::Value(j.get<int64_t>());
  if (j.is_string()) return tpl::Value(j.get<std::string>());
  if (j.is_object()) {
    tpl::ValueMap m;
    for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), ToTemplateValue(it.value()));
    return m;
  }
  return tpl::Value();
}

Json WebhookView(const IMWebhookConfig& c, const std::string& mask) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["has_webhook"] = !c.Webhook.empty();
  j["webhook_mask"] = mask;
  j["has_secret"] = !c.Secret.empty();
  j["invite_url"] = c.InviteURL;
  j["label"] = c.Label;
  // ready looks at the trimmed webhook, so a webhook made only of blanks gives has_webhook true
  // but ready false.
  j["ready"] = c.Enabled && !TrimSpace(c.Webhook).empty();
  return j;
}

bool IsHTTPURL(const std::string& s) {
  std::optional<URLParts> u = ParseAbsoluteURL(s);
  if (!u || internal::HasBlankOrControl(s) || internal::URLHostName(*u).empty()) return false;
  std::string scheme = AsciiLower(u->scheme);
  return scheme == "http" || scheme == "https";
}

// The stored value when the posted one is blank or the stored value's mask;
// "" when cleared. Failure: another value that holds the mask marker.
Status KeepCredential(std::string* posted, const std::string& stored, const std::string& mask,
                      bool clear, const char* name) {
  // Clearing wins over any posted value, so a clear flag sent together with a new value still
  // stores an empty credential.
  if (clear) {
    posted->clear();
    return Status::OK();
  }
  std::string v = TrimSpaceCopy(*posted);
  if (v.empty() || (!mask.empty() && v == mask)) {
    *posted = stored;
    return Status::OK();
  }
  if (Contains(v, "...")) return InvalidArgument(std::string(name) + " is masked: enter the whole value");
  *posted = v;
  return Status::OK();
}

bool Flag(const Json& posted, const char* section, const char* key) {
  auto s = posted.find(section);
  if (s == posted.end() || !s->is_object()) return false;
  auto k = s->find(key);
  // Only a JSON true counts; the string "true", the number 1, a missing key or a section that is
  // not an object all read as false.
  return k != s->end() && k->is_boolean() && k->get<bool>();
}

Status CheckInvite(const std::string& url, const char* section) {
  // An empty invite link is allowed; the community page then leaves that channel out.
  if (url.empty() || IsHTTPURL(url)) return Status::OK();
  return InvalidArgument(std::string("invalid ") + section + ".invite_url");
}

void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

}  // namespace

Json imAdminViewJSON(const IMNotifyConfig& c) {
  Json j = Json::object();
  j["public_base_url"] = c.PublicBaseURL;
  j["page_enabled"] = c.PageEnabled;
  j["notify_on_reindex"] = c.NotifyOnReindex;
  j["max_docs_in_msg"] = c.MaxDocsInMsg;
  j["community_visible"] = c.CommunityPageVisible();
  j["dingtalk"] = WebhookView(c.DingTalk, MaskDingTalkWebhook(c.DingTalk.Webhook));
  j["feishu"] = WebhookView(c.Feishu, MaskFeishuWebhook(c.Feishu.Webhook));
  Json t = Json::object();
  t["enabled"] = c.Telegram.Enabled;
  t["has_bot_token"] = !c.Telegram.BotToken.empty();
  t["bot_token_mask"] = MaskTelegramBotToken(c.Telegram.BotToken);
  t["has_chat_id"] = !c.Telegram.ChatID.empty();
  t["chat_id_mask"] = MaskTelegramChatID(c.Telegram.ChatID);
  t["invite_url"] = c.Telegram.InviteURL;
  t["label"] = c.Telegram.Label;
  t["proxy_url"] = MaskProxyURL(c.Telegram.ProxyURL);
  t["ready"] = c.TelegramReady();
  j["telegram"] = std::move(t);
  return j;
}

tpl::ValueMap imAdminView(const IMNotifyConfig& c) {
  // imAdminViewJSON always builds an object, so the converted value is a map.
  return ToTemplateValue(imAdminViewJSON(c)).AsMap();
}

void renderAdminIMNotify(const Request& req, Response& res) {
  render::TemplateData d = admin::ConsolePageData(req, "admin.im_notify_title", "im-notify");
  d.Extra["cache_path"] = std::string(kIMNotifyPath);
  tpl::ValueMap view = imAdminView(GetIMNotifyConfig());
  // The two robot sections share their markup; the template ranges over them.
  tpl::ValueList robots;
  // view.at cannot miss here, because imAdminViewJSON always sets both keys.
  for (const char* key : {"dingtalk", "feishu"}) {
    robots.emplace_back(tpl::ValueMap{{"key", std::string(key)}, {"view", view.at(key)}});
  }
  d.Extra["im_robots"] = std::move(robots);
  d.Extra["im"] = std::move(view);
  // Without a loaded global config, the site name stays as ConsolePageData set it.
  if (GetConfig() != nullptr) d.SiteName = AppSiteName();
  render::RenderTemplateR(res, req, "admin_im_notify.html", std::move(d));
}

Result<IMNotifyConfig> ApplyIMNotifyUpdate(const IMNotifyConfig& current, const Json& posted) {
  // Works on a copy and leaves current untouched, so a refused update keeps the stored settings,
  // and current can still supply the stored credentials below.
  IMNotifyConfig next = current;
  JsonReader r(&posted, "");
  // Posted keys overwrite the copy and absent keys keep their current values; a type error stops
  // the update before any credential is touched.
  FromJSON(r, &next);
  if (!r.status().ok()) return r.status();

  struct Secret {
    std::string* value;
    const std::string& stored;
    std::string mask;
    const char* section;
    const char* clear_key;
    const char* name;
  };
  // The webhook, bot token and chat id masks are computed from the current values with the same
  // functions imAdminViewJSON uses. A form posted back unchanged therefore matches its mask and
  // keeps the stored credential.
  const Secret secrets[] = {
      {&next.DingTalk.Webhook, current.DingTalk.Webhook, MaskDingTalkWebhook(current.DingTalk.Webhook),
       "dingtalk", "clear_webhook", "dingtalk.webhook"},
      {&next.DingTalk.Secret, current.DingTalk.Secret, maskCredentialValue(current.DingTalk.Secret),
       "dingtalk", "clear_secret", "dingtalk.secret"},
      {&next.Feishu.Webhook, current.Feishu.Webhook, MaskFeishuWebhook(current.Feishu.Webhook), "feishu",
       "clear_webhook", "feishu.webhook"},
      {&next.Feishu.Secret, current.Feishu.Secret, maskCredentialValue(current.Feishu.Secret), "feishu",
       "clear_secret", "feishu.secret"},
      {&next.Telegram.BotToken, current.Telegram.BotToken, MaskTelegramBotToken(current.Telegram.BotToken),
       "telegram", "clear_bot_token", "telegram.bot_token"},
      {&next.Telegram.ChatID, current.Telegram.ChatID, MaskTelegramChatID(current.Telegram.ChatID),
       "telegram", "clear_chat_id", "telegram.chat_id"},
  };
  for (const Secret& s : secrets) {
    // The six credentials are handled in table order, and the first failure is returned.
    Status st = KeepCredential(s.value, s.stored, s.mask, Flag(posted, s.section, s.clear_key), s.name);
    if (!st.ok()) return st;
  }
  const std::string proxy_mask = MaskProxyURL(current.Telegram.ProxyURL);
  // The second test holds only when masking changed the URL. A proxy with nothing to hide equals
  // its mask, and the posted value then stands as typed.
  if (TrimSpace(next.Telegram.ProxyURL) == proxy_mask && proxy_mask != current.Telegram.ProxyURL) {
    next.Telegram.ProxyURL = current.Telegram.ProxyURL;
  }

  // Taken before normalizing: the check below treats a proxy that normalizeIMNotifyConfig left
  // empty as invalid, and that test needs this earlier trimmed value.
  const std::string proxy = TrimSpaceCopy(next.Telegram.ProxyURL);
  normalizeIMNotifyConfig(&next);
  if (!next.PublicBaseURL.empty() && !IsHTTPURL(next.PublicBaseURL)) {
    return InvalidArgument("invalid public_base_url");
  }
  if (!proxy.empty() && next.Telegram.ProxyURL.empty()) return InvalidArgument("invalid telegram proxy url");
  // All three invite links are checked, and the first failure is returned in DingTalk, Feishu,
  // Telegram order.
  for (Status s : {CheckInvite(next.DingTalk.InviteURL, "dingtalk"), CheckInvite(next.Feishu.InviteURL, "feishu"),
                   CheckInvite(next.Telegram.InviteURL, "telegram")}) {
    if (!s.ok()) return s;
  }
  // Webhooks, the bot token and the chat id are checked only when set. The secret checks run
  // unconditionally; ValidateDingTalkSecret accepts empty.
  if (!next.DingTalk.Webhook.empty()) {
    if (Status s = ValidateDingTalkWebhook(next.DingTalk.Webhook, next.DingTalk); !s.ok()) return s;
  }
  if (Status s = ValidateDingTalkSecret(next.DingTalk.Secret); !s.ok()) return s;
  if (!next.Feishu.Webhook.empty()) {
    if (Status s = ValidateFeishuWebhook(next.Feishu.Webhook, next.Feishu); !s.ok()) return s;
  }
  if (Status s = ValidateFeishuSecret(next.Feishu.Secret); !s.ok()) return s;
  if (!next.Telegram.BotToken.empty()) {
    if (Status s = ValidateTelegramBotToken(next.Telegram.BotToken); !s.ok()) return s;
  }
  if (!next.Telegram.ChatID.empty()) {
    if (Status s = ValidateTelegramChatID(next.Telegram.ChatID); !s.ok()) return s;
  }
  return next;
}

void HandleAdminIMNotifyAPI(const Request& req, Response& res) {
  // The admin gate runs first, so a caller without admin rights gets that refusal even with a
  // wrong method or an oversized body.
  if (!admin::requireAdmin(req, res)) return;
  if (req.method != "POST") return WriteError(res, 405, "POST only");
  if (req.body.size() > kMaxBody) return WriteError(res, 413, "request body too large");
  // This is a substring match on the lowered header, so "Application/JSON; charset=utf-8" passes.
  if (!Contains(AsciiLower(HeaderValue(req, "Content-Type")), "application/json")) {
    return WriteError(res, 400, "json body required");
  }
  Result<Json> posted = ParseJSON(req.body);
  if (!posted.ok() || !posted->is_object()) return WriteError(res, 400, "invalid json");

  // Settings that failed to load are answered 500 here, before UpdateIMNotifySettings can run.
  if (Status s = EnsureIMNotifySettings(); !s.ok()) return WriteError(res, 500, "load im settings: " + s.message());
  // Set inside the callback so that a refusal by ApplyIMNotifyUpdate (400) can be told apart from
  // a failure of the save itself (500). If the callback never runs, it stays false.
  bool refused = false;
  Result<IMNotifyConfig> saved = UpdateIMNotifySettings([&](const IMNotifyConfig& current) {
    Result<IMNotifyConfig> next = ApplyIMNotifyUpdate(current, *posted);
    refused = !next.ok();
    return next;
  });
  if (!saved.ok()) return WriteError(res, refused ? 400 : 500, saved.status().message());
  // The audit entry is written only after the save succeeded.
  admin::writeAdminLog(req, kIMSaveAct);
  SuccessResponse ok;
  // Answers with the view of the saved settings, so the page receives fresh masks instead of an
  // echo of the posted values.
  ok.Data = imAdminViewJSON(*saved);
  ok.Message = "saved";
  writeJSON(res, 200, ok);
}

}  // namespace tq::im
