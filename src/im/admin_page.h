// The console's IM settings page (every credential masked: webhooks with
// their token masked, the bot token and chat id as masks, signing secrets
// only as "set" flags) and its save API "/api/admin/im-notify". Handlers run
// on the request's thread; safe from any thread.
#pragma once

#include "core/http.h"
#include "core/json.h"
#include "im/settings.h"
#include "render/tpl/value.h"

namespace tq::im {

inline constexpr const char* kIMSaveAct = "im-notify-save";

// The settings as the page shows them: public_base_url, page_enabled,
// notify_on_reindex, max_docs_in_msg, community_visible, and per channel
// enabled, the has_* flags, the masks, invite_url, label, ready (Telegram
// also proxy_url with its password shown as "...").
Json imAdminViewJSON(const IMNotifyConfig& c);
tpl::ValueMap imAdminView(const IMNotifyConfig& c);

// The page of the console's "/im-notify", "/bots" and "/community-bots":
// the console shell, Extra "cache_path" and "im" (the view of the published
// settings; the file is not loaded here), rendered from "admin_im_notify.html".
void renderAdminIMNotify(const Request& req, Response& res);

// Applies a posted JSON object (the file's keys; every key optional) to the
// current settings. A credential (webhook, secret, bot token, chat id) posted
// blank or as the mask the page shows keeps the stored value; the flags
// "clear_webhook", "clear_secret" (DingTalk, Feishu), "clear_bot_token" and
// "clear_chat_id" (Telegram) remove it. A proxy URL posted as its mask keeps
// the stored one. Every value is then checked as the senders would check it.
// Failures: the JSON reader's type error; "<section.key> is masked: enter the
// whole value"; "invalid public_base_url", "invalid <section>.invite_url",
// "invalid telegram proxy url", and the senders' "invalid ..." texts.
Result<IMNotifyConfig> ApplyIMNotifyUpdate(const IMNotifyConfig& current, const Json& posted);

// POST "/api/admin/im-notify", behind the admin gate: a JSON object as for
// ApplyIMNotifyUpdate, saved with SaveIMNotifySettings and answered with
// {"success":true,"data":<the view>,"message":"saved"}. Refusals: 405 "POST
// only", 413 "request body too large", 400 "json body required", "invalid
// json" or the update's failure, 500 "load im settings: <cause>" (a file that
// failed to load is never overwritten) and "save failed: <cause>".
void HandleAdminIMNotifyAPI(const Request& req, Response& res);

}  // namespace tq::im
