/*
 * Sends one Feishu custom-bot message. SendFeishuMessage trims the webhook and checks it and the
 * secret. It then asks the channel's minute counter for room, builds the interactive card, signs
 * it when a secret is set, posts it and reads the code in the reply. The hook token is taken from
 * the webhook before the post so that transport and reply errors can be masked with it. The minute
 * counter is only checked before the post and only counted after a reply with code 0.
 */
#include "im/feishu.h"

#include <fmt/core.h>

#include "core/strutil.h"
#include "im/internal/send_support.h"
#include "im/masks.h"

namespace tq::im {
namespace {

// Used by checkFeishuMinuteLimit when the given limit is 0 or less; saved settings are normalized
// to a limit of at least 1.
constexpr int64_t kDefaultLimit = 30;
// Measured after trimming, so a secret of 129 or more trimmed bytes is refused before any request
// is made.
constexpr size_t kMaxSecretBytes = 128;

}  // namespace

Status ValidateFeishuWebhook(std::string_view webhook, const IMFeishuConfig& section) {
  bool ok = internal::WebhookAllowed(webhook, section, [](std::string_view path) {
    return Contains(path, kFeishuHookPath);
  });
  return ok ? Status::OK() : InvalidArgument("invalid feishu webhook url");
}

Status ValidateFeishuSecret(std::string_view secret) {
  if (TrimSpace(secret).size() <= kMaxSecretBytes) return Status::OK();
  return InvalidArgument("invalid feishu secret");
}

FeishuSignature signFeishuPayload(std::string_view secret) {
  // Trimmed the same way ValidateFeishuSecret measured it. A blank secret returns both fields
  // empty, which SendFeishuMessage reads as "send unsigned".
  std::string_view key = TrimSpace(secret);
  if (key.empty()) return {};
  const auto now = internal::Now();
  FeishuSignature s;
  s.timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // Feishu's scheme keys the HMAC with "<timestamp>\n<secret>" and signs an empty message; the
  // result is sent as Base64 next to the timestamp.
  s.sign = internal::Base64(internal::HMACSHA256(s.timestamp + "\n" + std::string(key), ""));
  return s;
}

Json buildFeishuInteractiveCard(std::string_view title, std::string_view markdown,
                                std::string_view button_url, std::string_view button_text) {
  Json card = Json::object();
  Json header = Json::object();
  header["title"] = Json{{"tag", "plain_text"}, {"content", std::string(title)}};
  header["template"] = "blue";
  card["header"] = std::move(header);
  Json elements = Json::array();
  elements.push_back(Json{{"tag", "div"}, {"text", Json{{"tag", "lark_md"}, {"content", std::string(markdown)}}}});
  // Only a non-blank link adds the action row, and the link is stored untrimmed.
  if (!TrimSpace(button_url).empty()) {
    std::string text = TrimSpaceCopy(button_text);
    Json button = Json::object();
    button["tag"] = "button";
    button["text"] = Json{{"tag", "plain_text"}, {"content", text.empty() ? "View" : text}};
    button["type"] = "primary";
    button["url"] = std::string(button_url);
    elements.push_back(Json{{"tag", "action"}, {"actions", Json::array({std::move(button)})}});
  }
  card["elements"] = std::move(elements);
  return card;
}

bool checkFeishuMinuteLimit(int64_t limit) { return internal::FeishuCounter().Check(limit, kDefaultLimit); }

void incFeishuMinuteCount() { internal::FeishuCounter().Count(); }

Status SendFeishuMessage(std::string_view webhook_in, std::string_view secret,
                         const IMFeishuConfig& section, std::string_view title,
                         std::string_view markdown, std::string_view button_url,
                         std::string_view button_text) {
  const std::string webhook = TrimSpaceCopy(webhook_in);
  if (Status s = ValidateFeishuWebhook(webhook, section); !s.ok()) return s;
  if (Status s = ValidateFeishuSecret(secret); !s.ok()) return s;
  // Checked before building or sending, so a full minute costs no request.
  if (!checkFeishuMinuteLimit(section.RateLimitPerMinute)) {
    return Status(Code::kUnavailable, "feishu rate limit reached");
  }
  std::string t = TrimSpaceCopy(title);
  Json body = Json::object();
  body["msg_type"] = "interactive";
  body["card"] = buildFeishuInteractiveCard(t.empty() ? "Docs" : t, markdown, button_url, button_text);
  FeishuSignature sig = signFeishuPayload(secret);
  if (!sig.sign.empty()) {
    body["timestamp"] = sig.timestamp;
    body["sign"] = sig.sign;
  }

  // Taken before the post because the client's error text names the URL; the token is masked out
  // of that text and out of the reply message below.
  const std::string token = FeishuHookToken(webhook);
  internal::IMReply reply =
      internal::PostIMJSON(webhook, EncodeJSON(body), internal::SendTimeout(section.TimeoutSec), "");
  if (!reply.transport.ok()) {
    return Status(reply.transport.code(), internal::MaskSecretIn(reply.transport.message(), token));
  }
  // A reply over kMaxReplyBytes arrives with an OK transport and an empty body, so it must be
  // tested before parsing.
  if (reply.too_large) return Status(Code::kUnavailable, "feishu response parse: " + internal::TooLargeText());
  Result<Json> doc = internal::ParseReplyObject(reply.body);
  int64_t code = 0;
  std::string msg;
  if (doc.ok()) {
    JsonReader r(&*doc, "");
    r.Int("code", &code);
    r.Str("msg", &msg);
    // A wrongly typed code or msg replaces the parsed document with the reader's error, so it is
    // reported as a parse failure.
    if (!r.status().ok()) doc = r.status();
  }
  if (!doc.ok()) return doc.status().Wrap("feishu response parse");
  // Rejection is read from the body's code, not the HTTP status; any non-zero code fails the send.
  if (code != 0) {
    return Status(Code::kUnavailable,
                  internal::MaskSecretIn(fmt::format("feishu code={} msg={}", code, msg), token));
  }
  // Counted only here, after acceptance, so failed sends never use up the minute's limit.
  incFeishuMinuteCount();
  return Status::OK();
}

}  // namespace tq::im
