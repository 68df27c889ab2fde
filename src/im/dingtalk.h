// The DingTalk sender: one Markdown message to a group's custom robot, the
// webhook and secret checked, the channel's per-minute limit enforced, the
// request signed by DingTalk's scheme for custom robots when a secret is set.
// No error text carries the robot's access token. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"
#include "im/settings.h"

namespace tq::im {

// Posts {"msgtype":"markdown","markdown":{"title","text"}}; the title trimmed,
// "Docs" when blank. Of the section: the allow list, allow_insecure_webhook,
// timeout_sec and rate_limit_per_minute. Failures, in this order: "invalid
// dingtalk webhook url", "invalid dingtalk secret", "dingtalk rate limit
// reached" (no request made), the transport error (access token masked),
// "dingtalk response parse: <cause>" (a reply that is no JSON object or passes
// 4096 bytes), "dingtalk errcode=<n> errmsg=<text>". Only accepted sends
// count towards the limit; the HTTP status plays no part.
Status SendDingTalkMessage(std::string_view webhook, std::string_view secret, std::string_view title,
                           std::string_view markdown, const IMDingTalkConfig& section);

// The webhook check (see internal::WebhookAllowed) with a decoded path that
// begins with "/robot/send". Failure: "invalid dingtalk webhook url".
Status ValidateDingTalkWebhook(std::string_view webhook, const IMDingTalkConfig& section);
// Empty, or "SEC" followed by anything up to 128 bytes in all (trimmed).
// Failure: "invalid dingtalk secret".
Status ValidateDingTalkSecret(std::string_view secret);

// The URL to post to: unchanged for a blank secret; else with `timestamp`
// (Unix milliseconds) and `sign` (Base64 of HMAC-SHA256 of "<timestamp>\n
// <secret>" keyed with the secret) set and the query written sorted by key.
// Failure: the webhook does not parse.
Result<std::string> signDingTalkWebhook(std::string_view webhook, std::string_view secret);

// True when one more send fits this local minute (limit 18 when 0 or less).
bool checkDingTalkMinuteLimit(int64_t limit);
void incDingTalkMinuteCount();

}  // namespace tq::im
