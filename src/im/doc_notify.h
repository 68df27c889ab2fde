// The notice of changed documents: after a reindex job added or updated
// documents, one message lists them with links to the public site, in
// Chinese or English, and goes to every ready channel in turn (DingTalk,
// Feishu, Telegram); a failed channel is logged and the next one served.
// Runs on the thread the reindex job starts for it; the builders are pure.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/reindex.h"

namespace tq::im {

// Sends the notice of one finished job. Does nothing, silently, when
// notify_on_reindex is off, no channel is ready or `changes` is empty. A
// blank site name becomes the configured one. Failures are logged as
// "[im-notify] dingtalk: <error>" (and feishu, telegram).
void NotifyDocChanges(const std::string& site_name, const std::vector<engine::DocChangeItem>& changes);

// The texts of one notice.
struct DocNotifyInput {
  std::string site_name;
  std::string base_url;
  std::vector<engine::DocChangeItem> items;
  int64_t max_docs = 8;  // 8 when below 1
  int64_t added = 0;
  int64_t updated = 0;
  bool chinese = false;
};

// The Markdown dialect of a robot: DingTalk's Markdown takes backslash
// escapes, Feishu's card text (lark_md) takes numeric character references.
enum class MarkdownFlavor { kDingTalk, kFeishu };

// Heading, summary, rule, one line per listed document ("- **[New]**
// [title](url)"), the count of the documents left over, the browse link.
// Names are escaped for the flavour and paths percent-encoded, so no name or
// path can break the list or a link.
std::string buildDocNotifyMarkdown(const DocNotifyInput& in, MarkdownFlavor flavor);

// The same as Telegram HTML (names escaped, links as <a href>), trimmed, with
// no browse link. Entries are left out from the end, and counted among the
// ones left over, until the text fits in kTelegramMaxTextChars.
std::string buildDocNotifyTelegramHTML(const DocNotifyInput& in);

// The base without trailing "/" followed by the path (trimmed, given a leading
// "/"; "" gives "/"), its bytes other than letters, digits, "-._~" and "/"
// percent-encoded. Blanks, quotes, "<", ">", "(", ")", "`" and "\" of the
// base are percent-encoded too.
std::string absoluteDocURL(std::string_view base_url, std::string_view url_path);
// The base of those links: trimmed, without trailing "/", encoded as above.
std::string LinkBase(std::string_view base_url);

// The text with both robot keywords present ("文档更新" and "Document update"):
// unchanged when it has both; else its trailing line feeds removed and a last
// quoted line added with the missing ones (joined by " · ").
std::string ensureIMBotKeywords(std::string_view text);

// Escapes of names inside the notice texts; line breaks and other control
// characters become blanks.
std::string escapeDingTalkMarkdown(std::string_view text);
std::string escapeFeishuMarkdown(std::string_view text);

}  // namespace tq::im
