// Masks of IM credentials: what the console shows of webhooks, tokens, chat
// ids and proxy passwords, and what the senders put in error texts in place
// of a token. A mask keeps at most a few bytes at each end around "...".
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::im {

// Trimmed; "" stays ""; more than 8 bytes: the first 4, "...", the last 4;
// 1 to 8 bytes: "..." alone.
std::string maskCredentialValue(std::string_view text);
std::string MaskTelegramBotToken(std::string_view token);
// Trimmed; "" stays ""; more than 6 bytes: the first 3, "...", the last 3;
// 1 to 6 bytes: "...".
std::string MaskTelegramChatID(std::string_view chat_id);

// The webhook with the value of its `access_token` query parameter masked and
// the query written again sorted by key; texts that are no URL, or lack the
// parameter, go through maskDingTalkWebhookFallback.
std::string MaskDingTalkWebhook(std::string_view webhook);
// The value after "access_token=" (any case) up to "&", "#" or the end,
// masked; the text unchanged when it has none.
std::string maskDingTalkWebhookFallback(std::string_view webhook);

// The hook path of a Feishu (or Lark) custom bot; its token follows it.
inline constexpr std::string_view kFeishuHookPath = "/open-apis/bot/v2/hook/";
// The webhook with the token after the hook path masked (one trailing "/" of
// the token dropped); texts that are no URL, or whose path lacks the hook
// path, go through maskFeishuWebhookFallback.
std::string MaskFeishuWebhook(std::string_view webhook);
// The token after `hook_path` in the raw text, up to "#", "/", "?" or the
// end, masked; the text unchanged without the hook path.
std::string maskFeishuWebhookFallback(std::string_view webhook, std::string_view hook_path);

// The proxy URL with the password of its user information, when it has one,
// shown as "...".
std::string MaskProxyURL(std::string_view proxy_url);

// The hook token of a Feishu webhook, "" when it has none.
std::string FeishuHookToken(std::string_view webhook);
// The first value of the webhook's access_token query parameter, trimmed.
std::string DingTalkAccessToken(std::string_view webhook);

}  // namespace tq::im
