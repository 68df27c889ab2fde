// The Feishu sender: one interactive card (blue header with the title, the
// message as lark_md, optionally one button that opens a link) to a Feishu or
// Lark group's custom bot, the webhook and secret checked, the channel's
// per-minute limit enforced, the body signed by Feishu's scheme for custom
// bots when a secret is set. No error text carries the hook token. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/status.h"
#include "im/settings.h"

namespace tq::im {

// Posts {"msg_type":"interactive","card":...} (plus "timestamp" and "sign"
// when signed); the title trimmed, "Docs" when blank. Of the section: the
// allow list, allow_insecure_webhook, timeout_sec and rate_limit_per_minute.
// Failures, in this order: "invalid feishu webhook url", "invalid feishu
// secret", "feishu rate limit reached" (no request made), the transport
// error (hook token masked), "feishu response parse: <cause>" (no JSON
// object, or more than 4096 bytes), "feishu code=<n> msg=<text>". Only
// accepted sends count; the HTTP status plays no part.
Status SendFeishuMessage(std::string_view webhook, std::string_view secret,
                         const IMFeishuConfig& section, std::string_view title,
                         std::string_view markdown, std::string_view button_url,
                         std::string_view button_text);

// The webhook check (see internal::WebhookAllowed) with a decoded path that
// holds "/open-apis/bot/v2/hook/". Failure: "invalid feishu webhook url".
Status ValidateFeishuWebhook(std::string_view webhook, const IMFeishuConfig& section);
// Empty or at most 128 bytes (trimmed). Failure: "invalid feishu secret".
Status ValidateFeishuSecret(std::string_view secret);

struct FeishuSignature {
  std::string timestamp;  // Unix seconds in decimal
  std::string sign;       // Base64 of HMAC-SHA256 of "" keyed with "<timestamp>\n<secret>"
};
// Both empty for a blank secret.
FeishuSignature signFeishuPayload(std::string_view secret);

// {"header":{"title":{"tag":"plain_text","content":title},"template":"blue"},
//  "elements":[{"tag":"div","text":{"tag":"lark_md","content":markdown}}, and,
// for a link that is not blank, {"tag":"action","actions":[{"tag":"button",
// "text":{"tag":"plain_text","content":text or "View"},"type":"primary",
// "url":link}]}]}.
Json buildFeishuInteractiveCard(std::string_view title, std::string_view markdown,
                                std::string_view button_url, std::string_view button_text);

// True when one more send fits this local minute (limit 30 when 0 or less).
bool checkFeishuMinuteLimit(int64_t limit);
void incFeishuMinuteCount();

}  // namespace tq::im
