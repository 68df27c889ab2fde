/*
 * Sends Markdown notices to a DingTalk custom robot and supplies the checks the settings page
 * reuses. SendDingTalkMessage validates the trimmed webhook and the secret, then consults the
 * shared per-minute counter. Next it signs the URL when a secret is set, posts the JSON body and
 * reads errcode and errmsg from the reply. The counter is incremented only after DingTalk accepts
 * a message.
 */
#include "im/dingtalk.h"

#include <fmt/core.h>

#include <optional>

#include "core/strutil.h"
#include "core/urlutil.h"
#include "im/internal/send_support.h"
#include "im/masks.h"

namespace tq::im {
namespace {

// Used when the configured per-minute limit is 0 or negative.
constexpr int64_t kDefaultLimit = 18;
constexpr size_t kMaxSecretBytes = 128;

}  // namespace

Status ValidateDingTalkWebhook(std::string_view webhook, const IMDingTalkConfig& section) {
  bool ok = internal::WebhookAllowed(webhook, section, [](std::string_view path) {
    return StartsWith(path, "/robot/send");
  });
  return ok ? Status::OK() : InvalidArgument("invalid dingtalk webhook url");
}

Status ValidateDingTalkSecret(std::string_view secret) {
  std::string_view s = TrimSpace(secret);
  // The secret is trimmed first. "SECabc" passes, while "abc" or a 129-byte value starting with
  // "SEC" fails. Empty passes because signing is optional.
  if (s.empty() || (StartsWith(s, "SEC") && s.size() <= kMaxSecretBytes)) return Status::OK();
  return InvalidArgument("invalid dingtalk secret");
}

Result<std::string> signDingTalkWebhook(std::string_view webhook, std::string_view secret) {
  std::string_view key = TrimSpace(secret);
  // The webhook comes back as given, untrimmed; SendDingTalkMessage trims it before calling.
  if (key.empty()) return std::string(webhook);
  const auto now = internal::Now();
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // The trimmed secret is both the HMAC key and the end of the signed text; for example, a
  // timestamp "1234" signs "1234\n<secret>".
  const std::string sign = internal::Base64(internal::HMACSHA256(key, ts + "\n" + std::string(key)));
  std::optional<URLParts> u = ParseAbsoluteURL(webhook);
  if (!u) return InvalidArgument("parse dingtalk webhook: invalid url");
  // Existing query parameters are kept. A timestamp or sign already present is replaced, not
  // duplicated.
  QueryValues q = ParseQuery(u->raw_query);
  q["timestamp"] = {ts};
  q["sign"] = {sign};
  u->raw_query = EncodeQuery(q);
  u->has_query = true;
  return u->String();
}

bool checkDingTalkMinuteLimit(int64_t limit) {
  return internal::DingTalkCounter().Check(limit, kDefaultLimit);
}

void incDingTalkMinuteCount() { internal::DingTalkCounter().Count(); }

Status SendDingTalkMessage(std::string_view webhook_in, std::string_view secret, std::string_view title,
                           std::string_view markdown, const IMDingTalkConfig& section) {
  const std::string webhook = TrimSpaceCopy(webhook_in);
  if (Status s = ValidateDingTalkWebhook(webhook, section); !s.ok()) return s;
  if (Status s = ValidateDingTalkSecret(secret); !s.ok()) return s;
  // Checked before signing or posting, so a refusal costs no request and is not counted.
  if (!checkDingTalkMinuteLimit(section.RateLimitPerMinute)) {
    return Status(Code::kUnavailable, "dingtalk rate limit reached");
  }
  Result<std::string> url = signDingTalkWebhook(webhook, secret);
  if (!url.ok()) return url.status();

  std::string t = TrimSpaceCopy(title);
  Json body = Json::object();
  body["msgtype"] = "markdown";
  body["markdown"] = Json{{"title", t.empty() ? "Docs" : t}, {"text", std::string(markdown)}};

  internal::IMReply reply =
      internal::PostIMJSON(*url, EncodeJSON(body), internal::SendTimeout(section.TimeoutSec), "");
  // The access token is masked out of transport messages, which keeps it out of the log lines
  // NotifyDocChanges writes from this status.
  if (!reply.transport.ok()) {
    return Status(reply.transport.code(),
                  internal::MaskSecretIn(reply.transport.message(), DingTalkAccessToken(webhook)));
  }
  if (reply.too_large) return Status(Code::kUnavailable, "dingtalk response parse: " + internal::TooLargeText());
  Result<Json> doc = internal::ParseReplyObject(reply.body);
  int64_t errcode = 0;
  std::string errmsg;
  // A reply that is a JSON object but has a wrongly typed errcode or errmsg becomes a parse
  // failure, because doc is replaced with the reader's status.
  if (doc.ok()) {
    JsonReader r(&*doc, "");
    r.Int("errcode", &errcode);
    r.Str("errmsg", &errmsg);
    if (!r.status().ok()) doc = r.status();
  }
  if (!doc.ok()) return doc.status().Wrap("dingtalk response parse");
  // A non-zero errcode is a refusal even when the HTTP exchange succeeded; its text is masked the
  // same way.
  if (errcode != 0) {
    return Status(Code::kUnavailable,
                  internal::MaskSecretIn(fmt::format("dingtalk errcode={} errmsg={}", errcode, errmsg),
                                         DingTalkAccessToken(webhook)));
  }
  // The send is counted only here, after errcode 0.
  incDingTalkMinuteCount();
  return Status::OK();
}

}  // namespace tq::im
