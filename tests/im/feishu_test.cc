// The Feishu sender against the fake bot: webhook and secret checks, the
// signature, the card, the reply rules, the minute limit and masked errors.
#include "im/feishu.h"

#include <gtest/gtest.h>

#include "fake_robots.h"

namespace tq::im {
namespace {

using namespace tq::im::testing;

class FeishuTest : public ::testing::Test {
 protected:
  void SetUp() override { TestResetIMMinuteCounters(); }
  void TearDown() override { TestResetIMMinuteCounters(); }
  ProxyEnvGuard env_;
  TestClock clock_;
  IMFeishuConfig section_ = LoopbackSection(DefaultIMNotifyConfig().Feishu);
};

TEST(ValidateFeishuWebhook, HookPathAnywhereOnAnAllowedHost) {
  IMFeishuConfig d = DefaultIMNotifyConfig().Feishu;
  const struct {
    const char* url;
    bool ok;
  } kCases[] = {
      {"https://open.feishu.cn/open-apis/bot/v2/hook/abc", true},
      {"https://open.larksuite.com/open-apis/bot/v2/hook/abc", true},
      {"https://open.feishu.cn/prefix/open-apis/bot/v2/hook/abc", true},
      {"https://open.feishu.cn/open-apis/bot/v2/abc", false},
      {"http://open.feishu.cn/open-apis/bot/v2/hook/abc", false},
      {"https://feishu.example/open-apis/bot/v2/hook/abc", false},
      {"https://1.2.3.4/open-apis/bot/v2/hook/abc", false},
  };
  for (const auto& c : kCases) {
    Status s = ValidateFeishuWebhook(c.url, d);
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), "invalid feishu webhook url");
    }
  }
  EXPECT_TRUE(ValidateFeishuSecret(std::string(128, 's')).ok());
  EXPECT_TRUE(ValidateFeishuSecret("").ok());
  EXPECT_EQ(ValidateFeishuSecret(std::string(129, 's')).message(), "invalid feishu secret");
}

TEST_F(FeishuTest, SignatureIsKeyedWithTimestampAndSecret) {
  EXPECT_EQ(signFeishuPayload(" ").sign, "");
  EXPECT_EQ(signFeishuPayload(" ").timestamp, "");
  FeishuSignature s = signFeishuPayload(" key ");
  EXPECT_EQ(s.timestamp, std::to_string(clock_.Seconds()));
  EXPECT_EQ(s.sign, B64(Hmac(s.timestamp + "\nkey", "")));
}

TEST(BuildFeishuInteractiveCard, ButtonOnlyWithALink) {
  EXPECT_EQ(EncodeJSON(buildFeishuInteractiveCard("T", "M", "  ", "x")),
            R"({"header":{"title":{"tag":"plain_text","content":"T"},"template":"blue"},)"
            R"("elements":[{"tag":"div","text":{"tag":"lark_md","content":"M"}}]})");
  Json card = buildFeishuInteractiveCard("T", "M", " https://d.example/ ", "  ");
  ASSERT_EQ(card["elements"].size(), 2u);
  EXPECT_EQ(EncodeJSON(card["elements"][1]),
            R"({"tag":"action","actions":[{"tag":"button","text":{"tag":"plain_text","content":"View"},)"
            R"("type":"primary","url":" https://d.example/ "}]})");
}

TEST_F(FeishuTest, SignedCardReachesTheBotByteForByte) {
  FakeFeishu bot("hooktoken42", "s3cret", &clock_);
  bot.Expect(R"({"msg_type":"interactive","card":{"header":{"title":{"tag":"plain_text","content":"Docs"},)"
             R"("template":"blue"},"elements":[{"tag":"div","text":{"tag":"lark_md","content":"**x** \u0026"}},)"
             R"({"tag":"action","actions":[{"tag":"button","text":{"tag":"plain_text","content":"Open docs"},)"
             R"("type":"primary","url":"https://d.example/"}]}]},"timestamp":"%TS%","sign":"%SIGN%"})");
  Status s = SendFeishuMessage(bot.Webhook(), "s3cret", section_, "  ", "**x** &", "https://d.example/",
                               "Open docs");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(bot.server().RequestCount(), 1u);
}

TEST_F(FeishuTest, UnsignedBodyHasNoTimestampOrSign) {
  FakeFeishu bot("hooktoken42", "", &clock_);
  bot.Expect(R"({"msg_type":"interactive","card":{"header":{"title":{"tag":"plain_text","content":"T"},)"
             R"("template":"blue"},"elements":[{"tag":"div","text":{"tag":"lark_md","content":"m"}}]}})");
  Status s = SendFeishuMessage(bot.Webhook(), "", section_, "T", "m", "", "");
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(FeishuTest, RepliesDecideRegardlessOfStatus) {
  FakeFeishu bot("hooktoken42", "", &clock_);
  const struct {
    Mode mode;
    const char* want;
  } kCases[] = {
      {Mode::kOK, ""},
      {Mode::kOKStatus500, ""},
      {Mode::kEmptyObject, ""},
      {Mode::kRefuse, "feishu code=19024 msg=Key Words Not Found"},
      {Mode::kHTML, "feishu response parse: invalid json"},
      {Mode::kRedirect, "feishu response parse: invalid json"},
      {Mode::kOversized, "feishu response parse: response body larger than 4096 bytes"},
  };
  for (const auto& c : kCases) {
    bot.SetMode(c.mode);
    EXPECT_EQ(SendFeishuMessage(bot.Webhook(), "", section_, "T", "m", "", "").message(), c.want)
        << static_cast<int>(c.mode);
  }
  EXPECT_EQ(bot.server().RequestCount(), 7u);
}

TEST_F(FeishuTest, MinuteLimitAndMaskedTransportErrors) {
  for (int i = 0; i < 30; ++i) incFeishuMinuteCount();
  EXPECT_FALSE(checkFeishuMinuteLimit(0)) << "0 acts as 30";
  FakeFeishu bot("hooktoken42", "", &clock_);
  section_.RateLimitPerMinute = 0;
  EXPECT_EQ(SendFeishuMessage(bot.Webhook(), "", section_, "T", "m", "", "").message(), "feishu rate limit reached");
  EXPECT_EQ(bot.server().RequestCount(), 0u);
  clock_.Set(FixedTime(1));

  const std::string token = "5f0c2b6e-1a2b-4c3d-9e8f-0123456789ab";
  const std::string dead =
      "http://localhost:" + std::to_string(FreeLoopbackPort()) + "/open-apis/bot/v2/hook/" + token;
  Status s = SendFeishuMessage(dead, "", section_, "T", "m", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().find(token), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("/open-apis/bot/v2/hook/5f0c...89ab"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace tq::im
