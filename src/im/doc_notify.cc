/*
 * Turns a batch of indexed document changes into notices for the ready IM channels.
 * NotifyDocChanges gathers the settings, language, base URL and added/updated counts into one
 * DocNotifyInput. buildDocNotifyMarkdown renders it as Markdown for DingTalk and Feishu, each with
 * its own escaping. buildDocNotifyTelegramHTML renders Telegram HTML and shortens it to the
 * message length limit. Every link goes through LinkBase and absoluteDocURL, which percent-encode
 * characters that could end a link early.
 */
#include "im/doc_notify.h"

#include <fmt/core.h>

#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/product.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "im/dingtalk.h"
#include "im/feishu.h"
#include "im/settings.h"
#include "im/telegram.h"

namespace tq::im {
namespace {

// The number of entries listed when max_docs is below 1; later entries appear only as a count on
// the "more" line.
constexpr int64_t kDefaultMaxDocs = 8;
// ensureIMBotKeywords appends both keywords whenever the text lacks them.
constexpr std::string_view kKeywordZH = "文档更新";
constexpr std::string_view kKeywordEN = "Document update";

// One set of message texts per language. The members holding {} are fmt format strings filled at
// run time: md_* for Markdown and tg_* for Telegram HTML.
struct Texts {
  const char* md_heading;
  const char* md_summary;
  const char* md_more;
  const char* md_browse;
  const char* tg_heading;
  const char* tg_summary;
  const char* tg_more;
  const char* label_added;
  const char* label_updated;
  const char* title_suffix;
  const char* button;
};

constexpr Texts kEnglish = {
    "#### \U0001F4DA Document updates\n\n",
    "> **{}** indexed changes: **+{}** new, **~{}** updated\n\n",
    "\n> \u2026and {} more\n",
    "\n[Browse all docs]({}/)\n",
    "<b>\U0001F4DA Document updates</b>\n\n",
    "<b>{}</b>: +{} new, ~{} updated\n\n",
    "\n\u2026and {} more",
    "New",
    "Updated",
    " \u00B7 docs updated",
    "Open docs",
};

constexpr Texts kChinese = {
    "#### \U0001F4DA 文档更新\n\n",
    "> **{}** 索引变更\uFF1A新增 **{}**\uFF0C更新 **{}**\n\n",
    "\n> \u2026另有 {} 篇\n",
    "\n[浏览全部文档]({}/)\n",
    "<b>\U0001F4DA 文档更新</b>\n\n",
    "<b>{}</b>\uFF1A新增 {}\uFF0C更新 {}\n\n",
    "\n\u2026另有 {} 篇",
    "新增",
    "更新",
    " \u00B7 文档更新",
    "打开文档",
};

const Texts& TextsFor(bool chinese) { return chinese ? kChinese : kEnglish; }

// Control characters (line breaks included) as blanks, so a name stays on its line.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes 0x80 and above pass unchanged, so multi-byte UTF-8 names survive; only ASCII controls
    // and DEL are replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  // Counts code points, not bytes; "é" is two bytes but one rune.
  for (size_t i = 0; i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
  return n;
}

std::string LinkText(const engine::DocChangeItem& item) {
  std::string title = TrimSpaceCopy(item.Title);
  return title.empty() ? item.URLPath : title;
}

size_t Listed(const DocNotifyInput& in) {
  // With 20 changes and max_docs 0 the limit is 8, so 8 entries are listed; with 3 changes and
  // max_docs 10, all 3 are listed.
  int64_t max = in.max_docs < 1 ? kDefaultMaxDocs : in.max_docs;
  return std::min(in.items.size(), static_cast<size_t>(max));
}

std::string TelegramHTML(const DocNotifyInput& in, size_t listed) {
  const Texts& t = TextsFor(in.chinese);
  std::string out = t.tg_heading;
  out += fmt::format(fmt::runtime(t.tg_summary), escapeTelegramHTML(OneLine(in.site_name)), in.added,
                     in.updated);
  for (size_t i = 0; i < listed; ++i) {
    const engine::DocChangeItem& item = in.items[i];
    // Any action other than "added" is labelled as updated.
    const char* label = item.Action == "added" ? t.label_added : t.label_updated;
    out += fmt::format("\u2022 <b>{}</b> <a href=\"{}\">{}</a>\n", escapeTelegramHTML(label),
                       escapeTelegramHTMLAttr(absoluteDocURL(in.base_url, item.URLPath)),
                       escapeTelegramHTML(OneLine(LinkText(item))));
  }
  // The "more" line counts the entries left out; for example, 12 changes with 8 listed give 4.
  if (listed < in.items.size()) out += fmt::format(fmt::runtime(t.tg_more), in.items.size() - listed);
  // Trimming removes the trailing newline of the last line.
  return TrimSpaceCopy(out);
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Emits uppercase hex; for example, a space becomes "%20".
void AppendPct(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string escapeDingTalkMarkdown(std::string_view text) {
  std::string out;
  for (char c : OneLine(text)) {
    // strchr also matches the terminating NUL, hence the '\0' guard; OneLine has already turned
    // any NUL into a blank. Example: "a_b" becomes "a\_b".
    if (std::strchr("\\`*_[]()#|<>~{}", c) != nullptr && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string escapeFeishuMarkdown(std::string_view text) {
  std::string out;
  for (char c : OneLine(text)) {
    if (std::strchr("&<>*_[]()#`~\\|$\"'", c) != nullptr && c != '\0') {
      // Each listed character becomes a decimal entity; for example, '<' becomes "&#60;".
      out += fmt::format("&#{};", static_cast<int>(static_cast<unsigned char>(c)));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string LinkBase(std::string_view base_url) {
  std::string out;
  for (unsigned char c : TrimRightChar(TrimSpace(base_url), '/')) {
    // Blanks, controls, quotes, parentheses, angle brackets, backticks and backslashes are
    // percent-encoded, so the base cannot close a Markdown link target or an HTML attribute.
    if (c <= 0x20 || c == 0x7f || std::strchr("\"'<>()`\\", c) != nullptr) {
      AppendPct(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string absoluteDocURL(std::string_view base_url, std::string_view url_path) {
  std::string out = LinkBase(base_url);
  std::string_view path = TrimSpace(url_path);
  // Ensures the path starts with one separator: "docs/a" gains a leading '/', while "/docs/a" is
  // left as is.
  if (path.empty() || path.front() != '/') out.push_back('/');
  for (unsigned char c : path) {
    if (Unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // '%' is encoded too, so an already encoded path is encoded again: "a%20b" becomes
      // "a%2520b".
      AppendPct(out, c);
    }
  }
  return out;
}

std::string buildDocNotifyMarkdown(const DocNotifyInput& in, MarkdownFlavor flavor) {
  auto esc = [flavor](std::string_view s) {
    return flavor == MarkdownFlavor::kFeishu ? escapeFeishuMarkdown(s) : escapeDingTalkMarkdown(s);
  };
  const Texts& t = TextsFor(in.chinese);
  const size_t listed = Listed(in);
  std::string out = t.md_heading;
  out += fmt::format(fmt::runtime(t.md_summary), esc(in.site_name), in.added, in.updated);
  out += "---\n\n";
  for (size_t i = 0; i < listed; ++i) {
    const engine::DocChangeItem& item = in.items[i];
    const char* label = item.Action == "added" ? t.label_added : t.label_updated;
    // The label is a fixed text and is not escaped. The title is escaped for the flavor, and the
    // URL is already percent-encoded.
    out += fmt::format("- **[{}]** [{}]({})\n", label, esc(LinkText(item)),
                       absoluteDocURL(in.base_url, item.URLPath));
  }
  if (listed < in.items.size()) out += fmt::format(fmt::runtime(t.md_more), in.items.size() - listed);
  out += fmt::format(fmt::runtime(t.md_browse), LinkBase(in.base_url));
  return out;
}

std::string buildDocNotifyTelegramHTML(const DocNotifyInput& in) {
  size_t listed = Listed(in);
  std::string text = TelegramHTML(in, listed);
  while (listed > 0 && CountRunes(text) > kTelegramMaxTextChars) text = TelegramHTML(in, --listed);
  return text;
}

std::string ensureIMBotKeywords(std::string_view text) {
  const bool has_zh = Contains(text, kKeywordZH);
  const bool has_en = Contains(text, kKeywordEN);
  // Example: when the text has neither keyword, its trailing newlines are trimmed and a quoted
  // line with both keywords, joined by " · ", is added.
  if (has_zh && has_en) return std::string(text);
  std::string suffix = "\n\n> ";
  if (!has_zh) suffix += kKeywordZH;
  if (!has_en) {
    if (!has_zh) suffix += " \u00B7 ";
    suffix += kKeywordEN;
  }
  return TrimRightChar(text, '\n') + suffix + "\n";
}

void NotifyDocChanges(const std::string& site_name, const std::vector<engine::DocChangeItem>& changes) {
  const IMNotifyConfig cfg = GetIMNotifyConfig();
  // Nothing is built unless reindex notices are on, at least one channel is ready and there are
  // changes.
  if (!cfg.NotifyOnReindex || !cfg.AnyChannelReady() || changes.empty()) return;

  DocNotifyInput in;
  in.base_url = cfg.ResolvePublicBaseURL();
  in.max_docs = cfg.MaxDocsInMsg < 1 ? kDefaultMaxDocs : cfg.MaxDocsInMsg;
  in.site_name = TrimSpaceCopy(site_name);
  if (in.site_name.empty()) in.site_name = AppSiteName();
  std::string lang;
  if (std::shared_ptr<const Config> c = GetConfig()) lang = TrimSpaceCopy(c->Language.Default);
  if (lang.empty()) lang = GetDefaultLocale();
  // A language such as "zh-CN" or "ZH" selects the Chinese texts; anything else selects English.
  in.chinese = StartsWith(AsciiLower(lang), "zh");
  for (const engine::DocChangeItem& item : changes) {
    // Actions other than "added" and "updated" fall into neither count but are still listed.
    if (item.Action == "added") ++in.added;
    if (item.Action == "updated") ++in.updated;
  }
  in.items = changes;

  const Texts& t = TextsFor(in.chinese);
  const std::string title = in.site_name + t.title_suffix;
  // The button points at the link base with a single '/' appended.
  const std::string button_url = LinkBase(in.base_url) + "/";

  // Channels are sent one after another, each with its own ready check; a failure is only logged
  // and does not stop the rest.
  if (cfg.DingTalkReady()) {
    std::string md = ensureIMBotKeywords(buildDocNotifyMarkdown(in, MarkdownFlavor::kDingTalk));
    Status s = SendDingTalkMessage(cfg.DingTalk.Webhook, cfg.DingTalk.Secret, title, md, cfg.DingTalk);
    if (!s.ok()) Logf("[im-notify] dingtalk: {}", s.message());
  }
  if (cfg.FeishuReady()) {
    std::string md = ensureIMBotKeywords(buildDocNotifyMarkdown(in, MarkdownFlavor::kFeishu));
    Status s = SendFeishuMessage(cfg.Feishu.Webhook, cfg.Feishu.Secret, cfg.Feishu, title, md, button_url,
                                 t.button);
    if (!s.ok()) Logf("[im-notify] feishu: {}", s.message());
  }
  if (cfg.TelegramReady()) {
    Status s = SendTelegramMessage(cfg.Telegram.BotToken, cfg.Telegram.ChatID, cfg.Telegram,
                                   buildDocNotifyTelegramHTML(in), button_url, t.button, true);
    if (!s.ok()) Logf("[im-notify] telegram: {}", s.message());
  }
}

}  // namespace tq::im
