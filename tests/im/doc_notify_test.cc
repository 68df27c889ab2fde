// The notice of changed documents: the texts of each channel, links and
// escapes, the robot keywords, and the notice against the three fake robots.
#include "im/doc_notify.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/site_identity.h"
#include "core/utf8.h"
#include "core/work_dir_fixture.h"
#include "fake_robots.h"
#include "im/dingtalk.h"
#include "im/telegram.h"

namespace tq::im {
namespace {

using namespace tq::im::testing;
using engine::DocChangeItem;

DocNotifyInput TwoDocs(bool chinese) {
  DocNotifyInput in;
  in.site_name = "Docs <&>";
  in.base_url = "https://d.example/";
  in.items = {{"added", "Intro [v2] (beta)", "guide/intro"}, {"updated", "  ", "guide/a b\"c).md"}};
  in.added = 1;
  in.updated = 1;
  in.chinese = chinese;
  return in;
}

TEST(BuildDocNotifyMarkdown, DingTalkEscapesNamesAndEncodesPaths) {
  EXPECT_EQ(buildDocNotifyMarkdown(TwoDocs(false), MarkdownFlavor::kDingTalk),
            "#### \U0001F4DA Document updates\n\n"
            "> **Docs \\<&\\>** indexed changes: **+1** new, **~1** updated\n\n"
            "---\n\n"
            "- **[New]** [Intro \\[v2\\] \\(beta\\)](https://d.example/guide/intro)\n"
            "- **[Updated]** [guide/a b\"c\\).md](https://d.example/guide/a%20b%22c%29.md)\n"
            "\n[Browse all docs](https://d.example/)\n");
}

TEST(BuildDocNotifyMarkdown, FeishuCardTextUsesCharacterReferences) {
  EXPECT_EQ(buildDocNotifyMarkdown(TwoDocs(true), MarkdownFlavor::kFeishu),
            "#### \U0001F4DA 文档更新\n\n"
            "> **Docs &#60;&#38;&#62;** 索引变更\uFF1A新增 **1**\uFF0C更新 **1**\n\n"
            "---\n\n"
            "- **[新增]** [Intro &#91;v2&#93; &#40;beta&#41;](https://d.example/guide/intro)\n"
            "- **[更新]** [guide/a b&#34;c&#41;.md](https://d.example/guide/a%20b%22c%29.md)\n"
            "\n[浏览全部文档](https://d.example/)\n");
}

TEST(BuildDocNotifyTelegramHTML, EscapesTextAndAttributes) {
  EXPECT_EQ(buildDocNotifyTelegramHTML(TwoDocs(true)),
            "<b>\U0001F4DA 文档更新</b>\n\n"
            "<b>Docs &lt;&amp;&gt;</b>\uFF1A新增 1\uFF0C更新 1\n\n"
            "\u2022 <b>新增</b> <a href=\"https://d.example/guide/intro\">Intro [v2] (beta)</a>\n"
            "\u2022 <b>更新</b> <a href=\"https://d.example/guide/a%20b%22c%29.md\">guide/a b\"c).md</a>");
  DocNotifyInput in = TwoDocs(false);
  in.items[0].Title = "a\nb <i>";
  in.base_url = "https://d.example/x\"y";
  std::string html = buildDocNotifyTelegramHTML(in);
  EXPECT_NE(html.find("<a href=\"https://d.example/x%22y/guide/intro\">a b &lt;i&gt;</a>"), std::string::npos)
      << html;
}

TEST(BuildDocNotify, ListsAtMostTheMaximumAndCountsTheRest) {
  DocNotifyInput in;
  in.site_name = "S";
  in.base_url = "http://h";
  for (int i = 0; i < 20; ++i) in.items.push_back({"added", "T" + std::to_string(i), "p" + std::to_string(i)});
  in.added = 20;
  in.max_docs = 8;
  std::string md = buildDocNotifyMarkdown(in, MarkdownFlavor::kDingTalk);
  EXPECT_NE(md.find("- **[New]** [T7](http://h/p7)\n\n> \u2026and 12 more\n"), std::string::npos) << md;
  EXPECT_EQ(md.find("[T8]"), std::string::npos);
  std::string tg = buildDocNotifyTelegramHTML(in);
  EXPECT_EQ(tg.substr(tg.size() - std::string("\n\u2026and 12 more").size()), "\n\u2026and 12 more");
  in.max_docs = 0;
  EXPECT_NE(buildDocNotifyMarkdown(in, MarkdownFlavor::kDingTalk).find("and 12 more"), std::string::npos)
      << "below 1 lists 8";
}

TEST(BuildDocNotifyTelegramHTML, DropsWholeEntriesToFit) {
  DocNotifyInput in;
  in.site_name = "S";
  in.base_url = "http://h";
  in.max_docs = 20;
  for (int i = 0; i < 20; ++i) in.items.push_back({"updated", std::string(400, 'a' + i % 26) + "<&>", "p"});
  in.updated = 20;
  std::string tg = buildDocNotifyTelegramHTML(in);
  size_t runes = 0;
  for (size_t i = 0; i < tg.size(); ++runes) i += utf8::DecodeRune(std::string_view(tg).substr(i)).size;
  EXPECT_LE(runes, kTelegramMaxTextChars);
  size_t listed = 0;
  for (size_t p = 0; (p = tg.find("\u2022 ", p)) != std::string::npos; ++p) ++listed;
  EXPECT_GT(listed, 0u);
  EXPECT_LT(listed, 20u);
  EXPECT_NE(tg.find("\u2026and " + std::to_string(20 - listed) + " more"), std::string::npos);
  EXPECT_EQ(ShortenTelegramHTML(tg, kTelegramMaxTextChars), tg) << "the sender has nothing to cut";
}

TEST(AbsoluteDocURL, JoinsAndEncodes) {
  const struct {
    const char* base;
    const char* path;
    const char* want;
  } kCases[] = {
      {"https://d.example/", "", "https://d.example/"},
      {"https://d.example///", "/a", "https://d.example/a"},
      {" https://d.example ", " a/b ", "https://d.example/a/b"},
      {"https://d.example", "文档/x y", "https://d.example/%E6%96%87%E6%A1%A3/x%20y"},
      {"https://d.example", "a%b#c?d", "https://d.example/a%25b%23c%3Fd"},
      {"https://d.example/(x)", "a", "https://d.example/%28x%29/a"},
  };
  for (const auto& c : kCases) EXPECT_EQ(absoluteDocURL(c.base, c.path), c.want) << c.path;
}

TEST(EnsureIMBotKeywords, AddsWhatIsMissing) {
  EXPECT_EQ(ensureIMBotKeywords("#### Document updates\n\n"), "#### Document updates\n\n> 文档更新\n");
  EXPECT_EQ(ensureIMBotKeywords("#### 文档更新\n"), "#### 文档更新\n\n> Document update\n");
  EXPECT_EQ(ensureIMBotKeywords("hello\n\n\n"), "hello\n\n> 文档更新 \u00B7 Document update\n");
  EXPECT_EQ(ensureIMBotKeywords("文档更新 Document update\n\n"), "文档更新 Document update\n\n");
}

// The notice against the three fakes, with settings of the test's own.
class NotifyDocChangesTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetIMNotifySettings();
    TestResetIMMinuteCounters();
    prior_ = GetConfig();
    cfg_ = DefaultIMNotifyConfig();
    cfg_.PublicBaseURL = "https://docs.example.org/";
    cfg_.DingTalk = LoopbackSection(cfg_.DingTalk);
    cfg_.DingTalk.Webhook = dingtalk_.Webhook();
    cfg_.Feishu = LoopbackSection(cfg_.Feishu);
    cfg_.Feishu.Webhook = feishu_.Webhook();
    cfg_.Telegram.Enabled = true;
    cfg_.Telegram.BotToken = kToken;
    cfg_.Telegram.ChatID = "-100200";
    cfg_.Telegram.TestAPIBaseURL = telegram_.BaseURL();
    SetLanguage("en");
  }
  void TearDown() override {
    PublishConfig(prior_ != nullptr ? prior_ : std::make_shared<const Config>(DefaultConfig()));
    TestResetIMNotifySettings();
    TestResetIMMinuteCounters();
    WorkDirTest::TearDown();
  }
  void SetLanguage(const std::string& lang) {
    Config c = DefaultConfig();
    c.Language.Default = lang;
    PublishConfig(std::make_shared<const Config>(c));
  }
  void Save() { ASSERT_TRUE(SaveIMNotifySettings(cfg_).ok()); }
  size_t Sent() {
    return dingtalk_.server().RequestCount() + feishu_.server().RequestCount() + telegram_.server().RequestCount();
  }

  static inline const std::string kToken = "42:abcdefghijklmnopqrstuvwxyz";
  const std::vector<DocChangeItem> changes_ = {{"added", "Intro", "guide/intro"}, {"updated", "Ref", "api/ref"}};
  ProxyEnvGuard env_;
  TestClock clock_;
  FakeDingTalk dingtalk_{"dt-token", "", &clock_};
  FakeFeishu feishu_{"fs-token", "", &clock_};
  FakeTelegram telegram_{kToken};
  IMNotifyConfig cfg_;
  std::shared_ptr<const Config> prior_;
};

TEST_F(NotifyDocChangesTest, OneMessageToEachReadyChannelWithBothDocuments) {
  Save();
  NotifyDocChanges("  ", changes_);
  ASSERT_EQ(dingtalk_.server().RequestCount(), 1u);
  ASSERT_EQ(feishu_.server().RequestCount(), 1u);
  ASSERT_EQ(telegram_.server().RequestCount(), 1u);

  Result<Json> dt = ParseJSON(dingtalk_.server().Requests()[0].body);
  const std::string site = AppSiteName();
  EXPECT_EQ((*dt)["markdown"]["title"], site + " \u00B7 docs updated");
  EXPECT_EQ((*dt)["markdown"]["text"],
            "#### \U0001F4DA Document updates\n\n> **" + site +
                "** indexed changes: **+1** new, **~1** updated\n\n---\n\n"
                "- **[New]** [Intro](https://docs.example.org/guide/intro)\n"
                "- **[Updated]** [Ref](https://docs.example.org/api/ref)\n"
                "\n[Browse all docs](https://docs.example.org/)\n\n> 文档更新\n");
  Result<Json> fs = ParseJSON(feishu_.server().Requests()[0].body);
  EXPECT_EQ((*fs)["card"]["elements"][1]["actions"][0]["url"], "https://docs.example.org/");
  EXPECT_EQ((*fs)["card"]["elements"][1]["actions"][0]["text"]["content"], "Open docs");
  Result<Json> tg = ParseJSON(telegram_.server().Requests()[0].body);
  EXPECT_NE(std::string((*tg)["text"]).find("<a href=\"https://docs.example.org/api/ref\">Ref</a>"),
            std::string::npos);
  EXPECT_EQ((*tg)["reply_markup"]["inline_keyboard"][0][0]["text"], "Open docs");
}

TEST_F(NotifyDocChangesTest, ChineseForZhLanguagesEnglishOtherwise) {
  Save();
  const struct {
    const char* lang;
    bool chinese;
  } kCases[] = {{"zh-TW", true}, {"ZH-CN", true}, {"en", false}, {"fr", false}};
  size_t n = 0;
  for (const auto& c : kCases) {
    SetLanguage(c.lang);
    NotifyDocChanges("Site", changes_);
    ASSERT_EQ(dingtalk_.server().RequestCount(), ++n);
    Result<Json> dt = ParseJSON(dingtalk_.server().Requests().back().body);
    EXPECT_EQ((*dt)["markdown"]["title"], c.chinese ? "Site \u00B7 文档更新" : "Site \u00B7 docs updated") << c.lang;
  }
}

TEST_F(NotifyDocChangesTest, NothingWithoutNoticesChannelsOrChanges) {
  cfg_.NotifyOnReindex = false;
  Save();
  NotifyDocChanges("Site", changes_);
  cfg_.NotifyOnReindex = true;
  cfg_.DingTalk.Enabled = cfg_.Feishu.Enabled = cfg_.Telegram.Enabled = false;
  Save();
  NotifyDocChanges("Site", changes_);
  cfg_.DingTalk.Enabled = true;
  Save();
  ::testing::internal::CaptureStderr();
  NotifyDocChanges("Site", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(NotifyDocChangesTest, AFailedChannelIsLoggedAndTheOthersStillSend) {
  Save();
  for (int i = 0; i < 18; ++i) incDingTalkMinuteCount();
  ::testing::internal::CaptureStderr();
  NotifyDocChanges("Site", changes_);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[im-notify] dingtalk: dingtalk rate limit reached"), std::string::npos) << log;
  EXPECT_EQ(dingtalk_.server().RequestCount(), 0u);
  EXPECT_EQ(feishu_.server().RequestCount(), 1u);
  EXPECT_EQ(telegram_.server().RequestCount(), 1u);
}

}  // namespace
}  // namespace tq::im
