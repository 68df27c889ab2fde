/*
 * Sends one HTML message to a Telegram chat through the Bot API. SendTelegramMessage checks the
 * token and the chat id with the two validators, asks the shared per-minute counter for room,
 * shortens the text with ShortenTelegramHTML, adds a button from buildTelegramInlineKeyboard and
 * posts through a client built by newTelegramHTTPClient. Transport errors pass through
 * wrapTelegramHTTPError and reply errors through sanitizeTelegramErrorMessage, so the token is
 * masked in every returned text. Only a reply with ok true advances the minute counter.
 */
#include "im/telegram.h"

#include <re2/re2.h>

#include <vector>

#include "core/strutil.h"
#include "core/utf8.h"
#include "im/internal/send_support.h"
#include "im/masks.h"

namespace tq::im {
namespace {

// The fallback limit handed to the shared counter when the section gives 0 or less.
constexpr int64_t kDefaultLimit = 30;
constexpr size_t kMaxTokenBytes = 256;
constexpr size_t kMaxChatIDBytes = 32;

// Compiled once and never freed, so the pattern stays usable even from code that runs during
// static destruction; ChatIDShape works the same way.
const RE2& TokenShape() {
  static const RE2* re = new RE2("^[0-9]+:[A-Za-z0-9_-]{20,128}$");
  return *re;
}

const RE2& ChatIDShape() {
  static const RE2* re = new RE2("^-?[0-9]{1,20}$");
  return *re;
}

// The Bot API base of this build: the fixed one, or the test build's own.
std::string APIBase(const IMTelegramConfig& section) {
#ifdef TQ_TEST_HOOKS
  if (!section.TestAPIBaseURL.empty()) return section.TestAPIBaseURL;
#endif
  return kTelegramAPIBase;
}

// The host part of the base, for the reachability hint; a base that does not parse is named whole.
std::string HostOf(const std::string& base) {
  std::optional<URLParts> u = ParseAbsoluteURL(base);
  return u ? internal::URLHostName(*u) : base;
}

// The number of code points of a text (an invalid byte counts as one).
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  // Each pass decodes one code point and advances by its byte length, so n counts passes, not
  // bytes.
  for (size_t i = 0; i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return n;
}

}  // namespace

Status ValidateTelegramBotToken(std::string_view token) {
  std::string_view t = TrimSpace(token);
  // The byte cap is checked before the pattern, so an overlong input is refused without being
  // matched.
  if (t.empty() || t.size() > kMaxTokenBytes || !RE2::FullMatch(t, TokenShape())) {
    return InvalidArgument("invalid telegram bot token");
  }
  return Status::OK();
}

Status ValidateTelegramChatID(std::string_view chat_id) {
  std::string_view c = TrimSpace(chat_id);
  if (c.empty() || c.size() > kMaxChatIDBytes || !RE2::FullMatch(c, ChatIDShape())) {
    return InvalidArgument("invalid telegram chat id");
  }
  return Status::OK();
}

HTTPClientOptions newTelegramHTTPClient(std::chrono::milliseconds timeout, const IMTelegramConfig& section) {
  HTTPClientOptions opt;
  opt.timeout = timeout;
  // The same value bounds the connect phase and the whole request.
  opt.connect_timeout = timeout;
  opt.max_response_bytes = internal::kMaxReplyBytes;
  opt.follow_redirects = false;
  std::string proxy = TrimSpaceCopy(section.ProxyURL);
  // A proxy that does not parse as an absolute URL is ignored, and the environment's proxy
  // settings are used, as for an empty one.
  if (!proxy.empty() && ParseAbsoluteURL(proxy)) {
    // A SOCKS5 proxy is handed the host name, as proxies for the Bot API
    // usually must: the name may not resolve, or not to a reachable address,
    // on this side.
    if (EqualFoldAscii(proxy.substr(0, 9), "socks5://")) proxy = "socks5h://" + proxy.substr(9);
    opt.proxy_url = proxy;
  } else {
    opt.use_env_proxy = true;
  }
  return opt;
}

std::string sanitizeTelegramErrorMessage(std::string_view message, std::string_view token) {
  std::string msg = TrimSpaceCopy(message);
  if (msg.empty()) return msg;
  std::string_view t = TrimSpace(token);
  if (!t.empty()) {
    const std::string mask = MaskTelegramBotToken(t);
    size_t pos = 0;
    while ((pos = msg.find(t, pos)) != std::string::npos) {
      msg.replace(pos, t.size(), mask);
      pos += mask.size();
    }
  }
  // A text that has the shape of a token as a whole, even a token other than the one given, is
  // caught here by its form alone.
  if (RE2::FullMatch(msg, TokenShape())) return "[bot_token]";
  return msg;
}

Status wrapTelegramHTTPError(const Status& err, std::string_view token, const IMTelegramConfig& section) {
  std::string text = sanitizeTelegramErrorMessage(err.message(), token);
  std::string lower = AsciiLower(text);
  // The tests run on the lowercased, already sanitised text, so the hint is added without exposing
  // the token.
  if (Contains(lower, "timeout") || Contains(lower, "deadline exceeded") ||
      Contains(lower, "connection refused") || Contains(lower, "no such host")) {
    std::string hint = "cannot reach " + HostOf(APIBase(section));
    if (TrimSpace(section.ProxyURL).empty()) {
      hint += "; set telegram.proxy_url in cache/im_notify.json if needed";
    }
    return Status(err.code(), hint + ": " + text);
  }
  return Status(err.code(), text);
}

std::string escapeTelegramHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escapeTelegramHTMLAttr(std::string_view text) {
  std::string out;
  // The base escaping runs first; replacing '"' first would turn the "&" of "&quot;" into
  // "&amp;quot;".
  for (char c : escapeTelegramHTML(text)) {
    if (c == '"') {
      out += "&quot;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Json> buildTelegramInlineKeyboard(std::string_view url, std::string_view text) {
  if (TrimSpace(url).empty()) return std::nullopt;
  std::string label = TrimSpaceCopy(text);
  Json button = Json::object();
  // A blank label falls back to "View"; the URL is stored as given.
  button["text"] = label.empty() ? "View" : label;
  button["url"] = std::string(url);
  Json keyboard = Json::object();
  keyboard["inline_keyboard"] = Json::array({Json::array({std::move(button)})});
  return keyboard;
}

// Traced with "<b>abcdef</b>" and max_chars 5: the tag "<b>" counts 3, "a" and "b" bring chars to
// 5, the loop stops, and the result is "<b>ab…</b>"; the ellipsis and the closing tags come on top
// of the count.
std::string ShortenTelegramHTML(std::string_view html, size_t max_chars) {
  size_t chars = 0;
  size_t safe_end = 0;                 // the last byte offset outside tags and entities
  std::vector<std::string> open;       // tags open at safe_end
  std::vector<std::string> stack;      // tags open at the scan position
  size_t i = 0;
  while (i < html.size()) {
    if (chars >= max_chars) break;
    unsigned char c = static_cast<unsigned char>(html[i]);
    if (c == '<') {
      size_t close = html.find('>', i);
      if (close == std::string_view::npos) break;
      std::string_view tag = html.substr(i + 1, close - i - 1);
      // A closing tag pops the innermost open name, whatever its own name is.
      if (!tag.empty() && tag.front() == '/') {
        if (!stack.empty()) stack.pop_back();
      } else {
        // The name ends at the first blank or "/", so "<a href=x>" opens "a".
        size_t name_end = tag.find_first_of(" \t\n/");
        stack.emplace_back(tag.substr(0, name_end));
      }
      // Every code point of a tag, brackets included, counts towards the limit.
      chars += CountRunes(html.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '&') {
      size_t semi = html.find(';', i);
      // A "&" with no ";" within 10 bytes counts as one char; an entity counts all its bytes, so
      // "&amp;" adds 5.
      if (semi == std::string_view::npos || semi - i > 10) semi = i;  // a bare "&"
      chars += semi - i + 1;
      i = semi + 1;
    } else {
      chars += 1;
      i += utf8::DecodeRune(html.substr(i)).size;
    }
    // Progress is recorded only while still within the limit, so a tag or entity that crosses it
    // is cut whole, together with any tag it opened.
    if (chars <= max_chars) {
      safe_end = i;
      open = stack;
    }
  }
  // A text read to its end within the limit comes back unchanged, without "…".
  if (i >= html.size() && chars <= max_chars) return std::string(html);
  std::string out(html.substr(0, safe_end));
  out += "\xE2\x80\xA6";  // …
  // The recorded tags are closed innermost first.
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += "</" + *it + ">";
  return out;
}

bool checkTelegramMinuteLimit(int64_t limit) {
  return internal::TelegramCounter().Check(limit, kDefaultLimit);
}

void incTelegramMinuteCount() { internal::TelegramCounter().Count(); }

Status SendTelegramMessage(std::string_view bot_token, std::string_view chat_id,
                           const IMTelegramConfig& section, std::string_view html,
                           std::string_view button_url, std::string_view button_text,
                           bool with_button) {
  if (Status s = ValidateTelegramBotToken(bot_token); !s.ok()) return s;
  if (Status s = ValidateTelegramChatID(chat_id); !s.ok()) return s;
  // The limit is checked before the text is touched and before any request, so a refused send
  // costs no request.
  if (!checkTelegramMinuteLimit(section.RateLimitPerMinute)) {
    return Status(Code::kUnavailable, "telegram rate limit reached");
  }
  std::string text = TrimSpaceCopy(html);
  if (text.empty()) return InvalidArgument("telegram message empty");
  text = ShortenTelegramHTML(text, kTelegramMaxTextChars);

  const std::string token = TrimSpaceCopy(bot_token);
  Json body = Json::object();
  body["chat_id"] = TrimSpaceCopy(chat_id);
  body["text"] = text;
  body["parse_mode"] = "HTML";
  body["disable_web_page_preview"] = false;
  if (with_button) {
    if (std::optional<Json> kb = buildTelegramInlineKeyboard(button_url, button_text)) {
      body["reply_markup"] = std::move(*kb);
    }
  }

  HTTPClientRequest req;
  req.method = "POST";
  // The trimmed token goes into the path, which is why every error text below is sanitised against
  // it.
  req.url = APIBase(section) + "/bot" + token + "/sendMessage";
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = EncodeJSON(body);
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  Result<HTTPClientResponse> res =
      SendHTTPRequest(req, newTelegramHTTPClient(internal::SendTimeout(section.TimeoutSec), section), &kind);
  // An oversized reply is reported as a parse failure, checked before the general transport error,
  // so it never gets the reachability hint.
  if (kind == HTTPErrorKind::kTooLarge) {
    return Status(Code::kUnavailable, "telegram response parse: " + internal::TooLargeText());
  }
  if (!res.ok()) return wrapTelegramHTTPError(res.status(), token, section);

  Result<Json> doc = internal::ParseReplyObject(res->body);
  bool ok = false;
  std::string description;
  if (doc.ok()) {
    JsonReader r(&*doc, "");
    r.Bool("ok", &ok);
    r.Str("description", &description);
    // A wrongly typed ok or description turns the parsed reply into that reader error.
    if (!r.status().ok()) doc = r.status();
  }
  if (!doc.ok()) return doc.status().Wrap("telegram response parse");
  if (ok) {
    incTelegramMinuteCount();
    return Status::OK();
  }
  // Without a description the raw reply stands in, and it is sanitised in case it echoes the
  // token.
  std::string reason = TrimSpaceCopy(description);
  if (reason.empty()) reason = res->body;
  return Status(Code::kUnavailable, "telegram send failed: " + sanitizeTelegramErrorMessage(reason, token));
}

}  // namespace tq::im
