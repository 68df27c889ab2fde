// The IM settings page and its save API: the masked view, the update rules
// (stored secrets survive masked or blank posts), the gate and the answers,
// and the rendered page.
#include "im/admin_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/admin_fixture.h"
#include "admin/audit_log.h"
#include "admin/console.h"
#include "im/testing.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::im {
namespace {

using admin::testing::MakePost;
using admin::testing::MakeRequest;
using admin::testing::SessionCookie;

const std::string kDingTalkToken = "0123" + std::string(56, 'd') + "wxyz";
const std::string kDingTalkWebhook = "https://oapi.dingtalk.com/robot/send?z=9&access_token=" + kDingTalkToken;
const std::string kFeishuWebhook = "https://open.feishu.cn/open-apis/bot/v2/hook/5f0c2b6e-1a2b-4c3d-89ab/";
const std::string kBotToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

IMNotifyConfig Stored() {
  IMNotifyConfig c = DefaultIMNotifyConfig();
  c.PageEnabled = true;
  c.DingTalk.Enabled = true;
  c.DingTalk.Webhook = kDingTalkWebhook;
  c.DingTalk.Secret = "SECdingtalksecret";
  c.DingTalk.InviteURL = "https://invite.example/dt";
  c.Feishu.Enabled = true;
  c.Feishu.Webhook = "  ";
  c.Feishu.Secret = "feishu-secret";
  c.Telegram.Enabled = true;
  c.Telegram.BotToken = kBotToken;
  c.Telegram.ChatID = "-1001234567890";
  c.Telegram.ProxyURL = "socks5://relay:pw0rd@127.0.0.1:1080";
  return c;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(IMAdminView, MasksEveryCredential) {
  Json v = imAdminViewJSON(Stored());
  EXPECT_EQ(v["dingtalk"]["webhook_mask"],
            "https://oapi.dingtalk.com/robot/send?access_token=0123...wxyz&z=9");
  EXPECT_EQ(v["dingtalk"]["has_secret"], true);
  EXPECT_EQ(v["dingtalk"]["ready"], true);
  EXPECT_EQ(v["feishu"]["has_webhook"], true) << "a stored blank webhook is still stored";
  EXPECT_EQ(v["feishu"]["ready"], false) << "enabled with a blank webhook";
  EXPECT_EQ(v["telegram"]["bot_token_mask"], "1234...Dsaw");
  EXPECT_EQ(v["telegram"]["chat_id_mask"], "-10...890");
  EXPECT_EQ(v["telegram"]["proxy_url"], "socks5://relay:...@127.0.0.1:1080");
  EXPECT_EQ(v["community_visible"], true);
  const std::string text = EncodeJSON(v);
  for (const std::string& secret : {kDingTalkToken, std::string("SECdingtalksecret"), std::string("feishu-secret"),
                                    kBotToken, std::string("-1001234567890"), std::string("pw0rd")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  IMNotifyConfig f = DefaultIMNotifyConfig();
  f.Feishu.Webhook = kFeishuWebhook;
  EXPECT_EQ(imAdminViewJSON(f)["feishu"]["webhook_mask"], "https://open.feishu.cn/open-apis/bot/v2/hook/5f0c...89ab");
  EXPECT_EQ(imAdminViewJSON(f)["dingtalk"]["webhook_mask"], "");
  EXPECT_EQ(imAdminViewJSON(f)["dingtalk"]["has_webhook"], false);
}

TEST(ApplyIMNotifyUpdate, MaskedOrBlankCredentialsKeepTheStoredValues) {
  const IMNotifyConfig cur = Stored();
  Json view = imAdminViewJSON(cur);
  Json posted = {
      {"dingtalk", {{"webhook", view["dingtalk"]["webhook_mask"]}, {"secret", ""}}},
      {"feishu", {{"secret", "   "}}},
      {"telegram", {{"bot_token", view["telegram"]["bot_token_mask"]}, {"chat_id", view["telegram"]["chat_id_mask"]},
                    {"proxy_url", view["telegram"]["proxy_url"]}}},
  };
  Result<IMNotifyConfig> next = ApplyIMNotifyUpdate(cur, posted);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->DingTalk.Webhook, kDingTalkWebhook);
  EXPECT_EQ(next->DingTalk.Secret, "SECdingtalksecret");
  EXPECT_EQ(next->Feishu.Secret, "feishu-secret");
  EXPECT_EQ(next->Telegram.BotToken, kBotToken);
  EXPECT_EQ(next->Telegram.ChatID, "-1001234567890");
  EXPECT_EQ(next->Telegram.ProxyURL, "socks5://relay:pw0rd@127.0.0.1:1080");
  EXPECT_TRUE(next->PageEnabled) << "absent keys keep their values";
}

TEST(ApplyIMNotifyUpdate, NewValuesReplaceAndClearFlagsRemove) {
  Json posted = {
      {"page_enabled", false},
      {"max_docs_in_msg", 50},
      {"dingtalk", {{"secret", " SECnew "}, {"clear_webhook", true}}},
      {"telegram", {{"chat_id", "42"}, {"clear_bot_token", true}, {"proxy_url", ""}}},
  };
  Result<IMNotifyConfig> next = ApplyIMNotifyUpdate(Stored(), posted);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_FALSE(next->PageEnabled);
  EXPECT_EQ(next->MaxDocsInMsg, 20);
  EXPECT_EQ(next->DingTalk.Webhook, "");
  EXPECT_EQ(next->DingTalk.Secret, "SECnew");
  EXPECT_EQ(next->Telegram.BotToken, "");
  EXPECT_EQ(next->Telegram.ChatID, "42");
  EXPECT_EQ(next->Telegram.ProxyURL, "");
}

TEST(ApplyIMNotifyUpdate, RefusesWhatTheSendersWouldRefuse) {
  const struct {
    Json posted;
    const char* want;
  } kCases[] = {
      {{{"page_enabled", "yes"}}, "page_enabled"},
      {{{"dingtalk", {{"webhook", "https://evil.example/robot/send?access_token=x"}}}}, "invalid dingtalk webhook url"},
      {{{"dingtalk", {{"webhook", "https://oapi.dingtalk.com/robot/send?access_token=abcd...wxyz"}}}},
       "dingtalk.webhook is masked: enter the whole value"},
      {{{"dingtalk", {{"secret", "nope"}}}}, "invalid dingtalk secret"},
      {{{"feishu", {{"webhook", "https://open.feishu.cn/elsewhere"}}}}, "invalid feishu webhook url"},
      {{{"telegram", {{"bot_token", "12:short"}}}}, "invalid telegram bot token"},
      {{{"telegram", {{"chat_id", "@channel"}}}}, "invalid telegram chat id"},
      {{{"telegram", {{"proxy_url", "ftp://proxy.example"}}}}, "invalid telegram proxy url"},
      {{{"public_base_url", "javascript:alert(1)"}}, "invalid public_base_url"},
      {{{"telegram", {{"invite_url", "javascript:alert(1)"}}}}, "invalid telegram.invite_url"},
  };
  for (const auto& c : kCases) {
    Result<IMNotifyConfig> next = ApplyIMNotifyUpdate(Stored(), c.posted);
    ASSERT_FALSE(next.ok()) << c.posted.dump();
    EXPECT_NE(next.status().message().find(c.want), std::string::npos) << next.status().message();
  }
}

std::string MaskDingTalkWebhookOf() { return imAdminViewJSON(Stored())["dingtalk"]["webhook_mask"]; }

class IMNotifyAPITest : public admin::testing::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TestResetIMNotifySettings();
  }
  void TearDown() override {
    TestResetIMNotifySettings();
    ConsoleDBTest::TearDown();
  }
  Response Post(const std::string& body, const std::string& cookie,
                const std::string& type = "application/json") {
    Response res;
    HandleAdminIMNotifyAPI(MakePost("/api/admin/im-notify", type, body, cookie), res);
    return res;
  }
};

TEST_P(IMNotifyAPITest, GateMethodAndBodyRefusals) {
  const std::string cookie = SessionCookie(AddAdmin("root"), "root");
  Response anon = Post("{}", "");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "{\"success\":false,\"error_code\":401,\"message\":\"unauthorized\"}\n");
  Response get;
  HandleAdminIMNotifyAPI(MakeRequest("/api/admin/im-notify", "GET", cookie), get);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"success\":false,\"error_code\":405,\"message\":\"POST only\"}\n");
  EXPECT_EQ(Post("page_enabled=1", cookie, "application/x-www-form-urlencoded").status, 400);
  EXPECT_EQ(Post("[1]", cookie).body, "{\"success\":false,\"error_code\":400,\"message\":\"invalid json\"}\n");
  EXPECT_EQ(Post(std::string(70 * 1024, ' '), cookie).status, 413);
  EXPECT_FALSE(std::filesystem::exists(kIMNotifyPath));
}

TEST_P(IMNotifyAPITest, SaveKeepsSecretsWritesTheFileAndAudits) {
  const std::string cookie = SessionCookie(AddAdmin("root"), "root");
  ASSERT_TRUE(SaveIMNotifySettings(Stored()).ok());
  Json posted = {{"notify_on_reindex", false},
                 {"dingtalk", {{"webhook", MaskDingTalkWebhookOf()}, {"label", "Team"}}},
                 {"telegram", {{"bot_token", ""}}}};
  Response res = Post(EncodeJSON(posted), cookie);
  ASSERT_EQ(res.status, 200) << res.body;
  Result<Json> body = ParseJSON(res.body);
  EXPECT_EQ((*body)["message"], "saved");
  EXPECT_EQ((*body)["data"]["dingtalk"]["label"], "Team");
  EXPECT_EQ((*body)["data"]["notify_on_reindex"], false);
  EXPECT_EQ(res.body.find(kDingTalkToken), std::string::npos);
  EXPECT_EQ(res.body.find(kBotToken), std::string::npos);

  const std::string file = Slurp(kIMNotifyPath);
  EXPECT_NE(file.find(kDingTalkToken), std::string::npos) << "the stored webhook survives";
  EXPECT_NE(file.find(kBotToken), std::string::npos);
  EXPECT_EQ(file.find("..."), std::string::npos) << "no mask is ever stored";
  struct stat st{};
  ASSERT_EQ(stat(kIMNotifyPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GetIMNotifyConfig().DingTalk.Label, "Team");

  bool audited = false;
  for (const auto& f : std::filesystem::directory_iterator(admin::kAdminLogDir)) {
    audited |= Slurp(f.path().string()).find("\"act\":\"im-notify-save\"") != std::string::npos;
  }
  EXPECT_TRUE(audited);
}

TEST_P(IMNotifyAPITest, ADamagedFileIsNeverOverwritten) {
  const std::string cookie = SessionCookie(AddAdmin("root"), "root");
  std::filesystem::create_directories("cache");
  std::ofstream(kIMNotifyPath) << "{broken";
  Response res = Post("{\"page_enabled\":true}", cookie);
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("load im settings: parse im_notify: "), std::string::npos) << res.body;
  EXPECT_EQ(Slurp(kIMNotifyPath), "{broken");
}

TQ_INSTANTIATE_DB_TESTS(IMNotifyAPITest);

class IMNotifyPageTest : public admin::testing::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TestResetIMNotifySettings();
    render::TestResetI18n();
    for (const char* d : {"language", "template"}) {
      std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/" + d, d, std::filesystem::copy_options::recursive);
    }
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
  }
  void TearDown() override {
    render::TestResetI18n();
    TestResetIMNotifySettings();
    ConsoleDBTest::TearDown();
  }
};

TEST_P(IMNotifyPageTest, ShowsMasksAndNeverASecret) {
  IMNotifyConfig c = Stored();
  c.Telegram.Label = "<script>alert(1)</script>";
  ASSERT_TRUE(SaveIMNotifySettings(c).ok());
  const std::string cookie = SessionCookie(AddAdmin("root"), "root");
  Response res;
  renderAdminIMNotify(MakeRequest("/admin/im-notify", "GET", cookie), res);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("access_token=0123...wxyz"), std::string::npos);
  EXPECT_NE(res.body.find("1234...Dsaw"), std::string::npos);
  EXPECT_NE(res.body.find("./cache/im_notify.json"), std::string::npos);
  EXPECT_NE(res.body.find("socks5://relay:...@127.0.0.1:1080"), std::string::npos);
  EXPECT_EQ(res.body.find("<script>alert(1)"), std::string::npos);
  for (const std::string& secret : {kDingTalkToken, std::string("SECdingtalksecret"), std::string("feishu-secret"),
                                    kBotToken, std::string("-1001234567890"), std::string("pw0rd")}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(res.body.find("admin_im.js"), std::string::npos);
}

TQ_INSTANTIATE_DB_TESTS(IMNotifyPageTest);

}  // namespace
}  // namespace tq::im
