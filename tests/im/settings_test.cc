// The IM settings store: the file's defaults and form, normalising, loading
// once, a damaged file, saving, readiness and the community visibility test.
#include "im/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config.h"
#include "core/work_dir_fixture.h"
#include "im/testing.h"

namespace tq::im {
namespace {

class IMSettingsTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetIMNotifySettings();
  }
  void TearDown() override {
    TestResetIMNotifySettings();
    WorkDirTest::TearDown();
  }
  static int FileMode(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

TEST_F(IMSettingsTest, MissingFileGivesDefaultsAndWritesThem) {
  ASSERT_TRUE(EnsureIMNotifySettings().ok());
  EXPECT_EQ(GetIMNotifyConfig(), DefaultIMNotifyConfig());
  EXPECT_EQ(FileMode(kIMNotifyPath), 0600);
  EXPECT_EQ(Read(kIMNotifyPath), R"({
  "public_base_url": "",
  "page_enabled": false,
  "notify_on_reindex": true,
  "max_docs_in_msg": 8,
  "dingtalk": {
    "enabled": false,
    "webhook": "",
    "secret": "",
    "invite_url": "",
    "label": "",
    "webhook_host_allowlist": [
      "oapi.dingtalk.com"
    ],
    "timeout_sec": 10,
    "rate_limit_per_minute": 18
  },
  "feishu": {
    "enabled": false,
    "webhook": "",
    "secret": "",
    "invite_url": "",
    "label": "",
    "webhook_host_allowlist": [
      "open.feishu.cn",
      "open.larksuite.com"
    ],
    "timeout_sec": 10,
    "rate_limit_per_minute": 30
  },
  "telegram": {
    "enabled": false,
    "bot_token": "",
    "chat_id": "",
    "invite_url": "",
    "label": "",
    "proxy_url": "",
    "timeout_sec": 10,
    "rate_limit_per_minute": 30
  }
}
)");
}

TEST_F(IMSettingsTest, EmptyObjectTurnsNoticesOffAndKeepsClampedDefaults) {
  Write(kIMNotifyPath, "{}");
  ASSERT_TRUE(EnsureIMNotifySettings().ok());
  IMNotifyConfig c = GetIMNotifyConfig();
  EXPECT_FALSE(c.NotifyOnReindex);
  EXPECT_EQ(c.MaxDocsInMsg, 8);
  EXPECT_EQ(c.DingTalk.WebhookHostAllowlist, std::vector<std::string>{"oapi.dingtalk.com"});
  EXPECT_EQ(c.Feishu.WebhookHostAllowlist,
            (std::vector<std::string>{"open.feishu.cn", "open.larksuite.com"}));
  EXPECT_EQ(c.DingTalk.TimeoutSec, 10);
  EXPECT_EQ(c.DingTalk.RateLimitPerMinute, 18);
  EXPECT_EQ(c.Feishu.RateLimitPerMinute, 30);
  EXPECT_EQ(c.Telegram.RateLimitPerMinute, 30);
  EXPECT_EQ(Read(kIMNotifyPath), "{}");  // a loaded file is never rewritten by the load
}

TEST_F(IMSettingsTest, NormalisingClampsAndTrims) {
  const struct {
    int64_t in, want;
  } kDocs[] = {{0, 8}, {-3, 8}, {1, 1}, {20, 20}, {21, 20}};
  for (const auto& k : kDocs) {
    IMNotifyConfig c;
    c.MaxDocsInMsg = k.in;
    normalizeIMNotifyConfig(&c);
    EXPECT_EQ(c.MaxDocsInMsg, k.want) << k.in;
  }
  const struct {
    int64_t in, want;
  } kTimeouts[] = {{0, 10}, {-1, 10}, {1, 1}, {60, 60}, {61, 60}, {86400, 60}};
  for (const auto& k : kTimeouts) {
    IMNotifyConfig c;
    c.DingTalk.TimeoutSec = c.Feishu.TimeoutSec = c.Telegram.TimeoutSec = k.in;
    normalizeIMNotifyConfig(&c);
    EXPECT_EQ(c.DingTalk.TimeoutSec, k.want) << k.in;
    EXPECT_EQ(c.Feishu.TimeoutSec, k.want) << k.in;
    EXPECT_EQ(c.Telegram.TimeoutSec, k.want) << k.in;
  }
  IMNotifyConfig c;
  c.PublicBaseURL = "  https://docs.example.org///  ";
  c.DingTalk.Webhook = " https://oapi.dingtalk.com/robot/send?access_token=x \n";
  c.DingTalk.WebhookHostAllowlist = {" Custom.Example "};
  c.Telegram.ChatID = " -100 ";
  normalizeIMNotifyConfig(&c);
  EXPECT_EQ(c.PublicBaseURL, "https://docs.example.org");
  EXPECT_EQ(c.DingTalk.Webhook, "https://oapi.dingtalk.com/robot/send?access_token=x");
  EXPECT_EQ(c.DingTalk.WebhookHostAllowlist, std::vector<std::string>{" Custom.Example "});
  EXPECT_EQ(c.Telegram.ChatID, "-100");
}

TEST(NormalizeTelegramProxyURL, KeepsOnlyHTTPAndSOCKS5WithAHost) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"  SOCKS5://127.0.0.1:1080 ", "SOCKS5://127.0.0.1:1080"},
      {"http://user:pw@proxy.example:3128", "http://user:pw@proxy.example:3128"},
      {"https://proxy.example", "https://proxy.example"},
      {"ftp://proxy.example", ""},
      {"socks5://", ""},
      {"socks5://user@:1080", ""},
      {"proxy.example:3128", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalizeTelegramProxyURL(c.in), c.want) << c.in;
}

TEST_F(IMSettingsTest, DamagedFileIsReportedKeptAndTriedAgain) {
  Write(kIMNotifyPath, "{\"page_enabled\": tru");
  Status s = EnsureIMNotifySettings();
  EXPECT_EQ(s.message().rfind("parse im_notify: ", 0), 0u) << s.message();
  EXPECT_EQ(GetIMNotifyConfig(), DefaultIMNotifyConfig());
  EXPECT_EQ(Read(kIMNotifyPath), "{\"page_enabled\": tru");
  Write(kIMNotifyPath, "{\"page_enabled\": 3}");
  EXPECT_EQ(EnsureIMNotifySettings().message().rfind("parse im_notify: ", 0), 0u);
  Write(kIMNotifyPath, "{\"page_enabled\": true, \"unknown\": [1]}");
  ASSERT_TRUE(EnsureIMNotifySettings().ok());
  EXPECT_TRUE(GetIMNotifyConfig().PageEnabled);
  Write(kIMNotifyPath, "{}");
  ASSERT_TRUE(EnsureIMNotifySettings().ok());
  EXPECT_TRUE(GetIMNotifyConfig().PageEnabled) << "a loaded file is not read again";
}

TEST_F(IMSettingsTest, SaveNormalisesWritesAndPublishes) {
  ASSERT_TRUE(EnsureIMNotifySettings().ok());
  IMNotifyConfig c = DefaultIMNotifyConfig();
  c.Telegram.BotToken = " 123:abc ";
  Result<IMNotifyConfig> saved = SaveIMNotifySettings(c);
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  EXPECT_EQ(saved->Telegram.BotToken, "123:abc");
  EXPECT_EQ(GetIMNotifyConfig().Telegram.BotToken, "123:abc");
  EXPECT_EQ(FileMode(kIMNotifyPath), 0600);
  EXPECT_NE(Read(kIMNotifyPath).find("\"bot_token\": \"123:abc\""), std::string::npos);

}

TEST_F(IMSettingsTest, SaveFailsCleanlyWhenTheFileCannotBeReplaced) {
  // The settings path is a folder: the rename fails and the old record stays.
  ASSERT_EQ(mkdir("cache", 0755), 0);
  ASSERT_EQ(mkdir(kIMNotifyPath, 0755), 0);
  IMNotifyConfig c = DefaultIMNotifyConfig();
  c.PageEnabled = true;
  EXPECT_FALSE(SaveIMNotifySettings(c).ok());
  EXPECT_FALSE(GetIMNotifyConfig().PageEnabled);
}

TEST_F(IMSettingsTest, ReadinessAndCommunityVisibility) {
  IMNotifyConfig c = DefaultIMNotifyConfig();
  c.DingTalk.Enabled = true;
  c.DingTalk.Webhook = "   ";
  EXPECT_FALSE(c.DingTalkReady());
  c.Telegram.Enabled = true;
  c.Telegram.BotToken = "x";
  EXPECT_FALSE(c.TelegramReady());
  c.Telegram.ChatID = "1";
  EXPECT_TRUE(c.TelegramReady());
  EXPECT_TRUE(c.AnyChannelReady());

  IMNotifyConfig v = DefaultIMNotifyConfig();
  v.PageEnabled = true;
  v.Feishu.InviteURL = "https://invite.example/f";
  EXPECT_FALSE(v.CommunityPageVisible()) << "invite only on a disabled channel";
  v.Feishu.Enabled = true;
  EXPECT_TRUE(v.CommunityPageVisible()) << "no webhook needed";
  v.PageEnabled = false;
  EXPECT_FALSE(v.CommunityPageVisible());
}

TEST_F(IMSettingsTest, CommunityVisibleNowLoadsTheFile) {
  Write(kIMNotifyPath,
        R"({"page_enabled":true,"telegram":{"enabled":true,"invite_url":"https://t.me/x"}})");
  EXPECT_TRUE(CommunityPageVisibleNow());
}

TEST_F(IMSettingsTest, PublicBaseURLResolution) {
  IMNotifyConfig c;
  std::shared_ptr<const Config> prior = GetConfig();
  if (prior == nullptr) {
    EXPECT_EQ(c.ResolvePublicBaseURL(), "http://127.0.0.1:7766");
  }
  const struct {
    const char* host;
    int64_t port;
    const char* want;
  } kCases[] = {
      {"0.0.0.0", 0, "http://127.0.0.1:7766"},
      {"", -1, "http://127.0.0.1:7766"},
      {" 10.0.0.5 ", 8000, "http://10.0.0.5:8000"},
      {"::1", 9000, "http://[::1]:9000"},
  };
  for (const auto& k : kCases) {
    Config cfg = DefaultConfig();
    cfg.Server.Host = k.host;
    cfg.Server.Port = k.port;
    PublishConfig(std::make_shared<const Config>(cfg));
    EXPECT_EQ(c.ResolvePublicBaseURL(), k.want) << k.host;
  }
  c.PublicBaseURL = " https://docs.example.org/ ";
  EXPECT_EQ(c.ResolvePublicBaseURL(), "https://docs.example.org");
  PublishConfig(prior != nullptr ? prior : std::make_shared<const Config>(DefaultConfig()));
}

}  // namespace
}  // namespace tq::im
