// The Telegram sender: one HTML message to one chat through the Bot API
// method "sendMessage", optionally with one inline button that opens a link.
// It checks the token and the chat id, enforces the channel's per-minute
// limit, shortens long texts without breaking their tags, can go through a
// proxy, and keeps the bot token out of every error text. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/json.h"
#include "core/status.h"
#include "im/settings.h"

namespace tq::im {

// The Bot API base the requests and the reachability hint name.
inline constexpr const char* kTelegramAPIBase = "https://api.telegram.org";
// Texts longer than this many code points are shortened.
inline constexpr size_t kTelegramMaxTextChars = 3900;

// Posts {"chat_id","text","parse_mode":"HTML","disable_web_page_preview":
// false[,"reply_markup"]} to "<base>/bot<token>/sendMessage". Of the section:
// proxy_url, timeout_sec and rate_limit_per_minute. Failures, in this order:
// "invalid telegram bot token", "invalid telegram chat id", "telegram rate
// limit reached" (no request made), "telegram message empty", the transport
// error of wrapTelegramHTTPError, "telegram response parse: <cause>", and
// "telegram send failed: <description, else the reply>". Only replies with
// `ok` true count towards the limit; the HTTP status plays no part.
Status SendTelegramMessage(std::string_view bot_token, std::string_view chat_id,
                           const IMTelegramConfig& section, std::string_view html,
                           std::string_view button_url, std::string_view button_text,
                           bool with_button);

// Trimmed 1..256 bytes of the form digits ":" and 20 to 128 of [A-Za-z0-9_-].
Status ValidateTelegramBotToken(std::string_view token);
// Trimmed 1..32 bytes of the form an optional "-" and 1 to 20 digits.
Status ValidateTelegramChatID(std::string_view chat_id);

// The client options of one send: the time-out, redirects not followed, the
// reply cap, and the section's proxy_url when set (a socks5 proxy resolves
// the API host itself), else the proxy environment variables.
HTTPClientOptions newTelegramHTTPClient(std::chrono::milliseconds timeout, const IMTelegramConfig& section);

// The message trimmed with every occurrence of the token masked; a text that
// is a token as a whole becomes "[bot_token]".
std::string sanitizeTelegramErrorMessage(std::string_view message, std::string_view token);
// The transport error to report: sanitised, and, for time-outs, refused
// connections and unknown hosts, behind "cannot reach <API host>" (plus "; set
// telegram.proxy_url in cache/im_notify.json if needed" without a proxy).
Status wrapTelegramHTTPError(const Status& err, std::string_view token, const IMTelegramConfig& section);

// "&", "<" and ">" as "&amp;", "&lt;" and "&gt;".
std::string escapeTelegramHTML(std::string_view text);
// escapeTelegramHTML plus '"' as "&quot;", for attribute values.
std::string escapeTelegramHTMLAttr(std::string_view text);

// {"inline_keyboard":[[{"text":text or "View","url":link}]]}; none for a
// blank link.
std::optional<Json> buildTelegramInlineKeyboard(std::string_view url, std::string_view text);

// Telegram HTML of at most `max_chars` code points (the cut marked with "…")
// cut only between tags and entities, with the tags left open closed again.
std::string ShortenTelegramHTML(std::string_view html, size_t max_chars);

// True when one more send fits this local minute (limit 30 when 0 or less).
bool checkTelegramMinuteLimit(int64_t limit);
void incTelegramMinuteCount();

}  // namespace tq::im
