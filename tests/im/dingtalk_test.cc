// The DingTalk sender against the fake robot: the webhook and secret checks,
// signing, the body, the reply rules, the minute limit and masked errors.
#include "im/dingtalk.h"

#include <gtest/gtest.h>

#include "fake_robots.h"

namespace tq::im {
namespace {

using namespace tq::im::testing;

class DingTalkTest : public ::testing::Test {
 protected:
  void SetUp() override { TestResetIMMinuteCounters(); }
  void TearDown() override { TestResetIMMinuteCounters(); }
  ProxyEnvGuard env_;
  TestClock clock_;
  IMDingTalkConfig section_ = LoopbackSection(DefaultIMNotifyConfig().DingTalk);
};

TEST(ValidateDingTalkWebhook, ChecksLengthSchemeHostAllowListAndPath) {
  IMDingTalkConfig d = DefaultIMNotifyConfig().DingTalk;
  IMDingTalkConfig insecure = d;
  insecure.AllowInsecureWebhook = true;
  IMDingTalkConfig odd = d;
  odd.WebhookHostAllowlist = {"  Robots.Example.ORG ", "10.0.0.1"};
  const std::string base = "https://oapi.dingtalk.com/robot/send?access_token=";
  const struct {
    std::string url;
    const IMDingTalkConfig* section;
    bool ok;
  } kCases[] = {
      {base + std::string(512 - base.size(), 'a'), &d, true},
      {base + std::string(513 - base.size(), 'a'), &d, false},
      {"   ", &d, false},
      {"http://oapi.dingtalk.com/robot/send?access_token=x", &d, false},
      {"http://oapi.dingtalk.com/robot/send?access_token=x", &insecure, true},
      {"HTTPS://OAPI.DingTalk.com:443/robot/send?access_token=x", &d, true},
      {"https://robots.example.org/robot/send", &odd, true},
      {"https://10.0.0.1/robot/send", &odd, false},
      {"https://[::1]/robot/send", &odd, false},
      {"https://evil.example/robot/send", &d, false},
      {"https://oapi.dingtalk.com.evil.example/robot/send", &d, false},
      {"https://user@evil.example/robot/send", &d, false},
      {"https://oapi.dingtalk.com/robot", &d, false},
      {"https://oapi.dingtalk.com/x/robot/send", &d, false},
      {"https://oapi.dingtalk.com/%72obot/send", &d, true},
      {"oapi.dingtalk.com/robot/send", &d, false},
      {"https://oapi.dingtalk.com/robot/send x", &d, false},
  };
  for (const auto& c : kCases) {
    Status s = ValidateDingTalkWebhook(c.url, *c.section);
    EXPECT_EQ(s.ok(), c.ok) << c.url;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), "invalid dingtalk webhook url");
    }
  }
}

TEST(ValidateDingTalkSecret, EmptyOrPrefixedUpTo128Bytes) {
  const struct {
    std::string secret;
    bool ok;
  } kCases[] = {{"", true},   {"  ", true},  {"SEC", true}, {"SEC" + std::string(125, 'f'), true},
                {"SEC" + std::string(126, 'f'), false}, {"sec123", false}, {"abcSEC", false}};
  for (const auto& c : kCases) {
    Status s = ValidateDingTalkSecret(c.secret);
    EXPECT_EQ(s.ok(), c.ok) << c.secret;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), "invalid dingtalk secret");
    }
  }
}

TEST_F(DingTalkTest, SigningSetsTimestampAndSignSortedAndEncoded) {
  EXPECT_EQ(*signDingTalkWebhook("https://h/robot/send?access_token=t", "  "),
            "https://h/robot/send?access_token=t");
  const std::string secret = "SECk";
  const std::string ts = std::to_string(clock_.Millis());
  std::string sign = B64(Hmac(secret, ts + "\n" + secret));
  std::string encoded = QueryEscape(sign);
  Result<std::string> url = signDingTalkWebhook("https://h/robot/send?timestamp=1&z=2&access_token=t", secret);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "https://h/robot/send?access_token=t&sign=" + encoded + "&timestamp=" + ts + "&z=2");
  // A signature whose Base64 holds "+", "/" or "=" shows them escaped.
  for (int i = 0; i < 50; ++i) {
    clock_.Set(FixedTime() + std::chrono::milliseconds(i));
    std::string raw = B64(Hmac(secret, std::to_string(clock_.Millis()) + "\n" + secret));
    std::string got = *signDingTalkWebhook("https://h/robot/send", secret);
    size_t at = got.find("sign=") + 5;
    std::string value = got.substr(at, got.find('&', at) - at);
    EXPECT_EQ(value, QueryEscape(raw));
    EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << raw;
  }
}

TEST_F(DingTalkTest, SignedMessageReachesTheRobotByteForByte) {
  FakeDingTalk robot("tok123", "SECsecret", &clock_);
  robot.Expect(R"({"msgtype":"markdown","markdown":{"title":"Docs","text":"#### \u003cb\u003e \u0026 \"q\"\n"}})");
  Status s = SendDingTalkMessage(robot.Webhook(), " SECsecret ", "   ", "#### <b> & \"q\"\n", section_);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(robot.server().RequestCount(), 1u);
}

TEST_F(DingTalkTest, UnsignedWithoutASecret) {
  FakeDingTalk robot("tok123", "", &clock_);
  robot.Expect(R"({"msgtype":"markdown","markdown":{"title":"Site · docs","text":"x"}})");
  Status s = SendDingTalkMessage(robot.Webhook(), "", " Site · docs ", "x", section_);
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST_F(DingTalkTest, RepliesDecideRegardlessOfStatus) {
  FakeDingTalk robot("tok123", "", &clock_);
  const struct {
    Mode mode;
    const char* want;  // "" for success
  } kCases[] = {
      {Mode::kOK, ""},
      {Mode::kOKStatus500, ""},
      {Mode::kEmptyObject, ""},
      {Mode::kRefuse, "dingtalk errcode=310000 errmsg=keywords not in content"},
      {Mode::kHTML, "dingtalk response parse: invalid json"},
      {Mode::kRedirect, "dingtalk response parse: invalid json"},
      {Mode::kOversized, "dingtalk response parse: response body larger than 4096 bytes"},
  };
  for (const auto& c : kCases) {
    robot.SetMode(c.mode);
    size_t before = robot.server().RequestCount();
    Status s = SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_);
    EXPECT_EQ(s.message(), c.want) << static_cast<int>(c.mode);
    EXPECT_EQ(robot.server().RequestCount(), before + 1) << "redirects are not followed";
  }
}

TEST_F(DingTalkTest, MinuteLimitCountsOnlyAcceptedSends) {
  FakeDingTalk robot("tok123", "", &clock_);
  section_.RateLimitPerMinute = 2;
  robot.SetMode(Mode::kRefuse);
  EXPECT_FALSE(SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_).ok());
  robot.SetMode(Mode::kOK);
  EXPECT_TRUE(SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_).ok());
  EXPECT_TRUE(SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_).ok());
  EXPECT_EQ(SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_).message(), "dingtalk rate limit reached");
  EXPECT_EQ(robot.server().RequestCount(), 3u) << "the refused send made no request";
  clock_.Set(FixedTime(1));
  EXPECT_TRUE(SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_).ok());

  TestResetIMMinuteCounters();
  for (int i = 0; i < 18; ++i) incDingTalkMinuteCount();
  EXPECT_FALSE(checkDingTalkMinuteLimit(0)) << "0 or less acts as 18";
  EXPECT_FALSE(checkDingTalkMinuteLimit(-5));
  EXPECT_TRUE(checkDingTalkMinuteLimit(19));
}

TEST_F(DingTalkTest, ChecksComeBeforeAnyRequestAndErrorsHideTheToken) {
  FakeDingTalk robot("tok123", "", &clock_);
  EXPECT_EQ(SendDingTalkMessage(robot.Webhook(), "nope", "t", "x", section_).message(), "invalid dingtalk secret");
  IMDingTalkConfig strict = DefaultIMNotifyConfig().DingTalk;
  EXPECT_EQ(SendDingTalkMessage(robot.Webhook(), "", "t", "x", strict).message(), "invalid dingtalk webhook url");
  EXPECT_EQ(robot.server().RequestCount(), 0u);

  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string dead = "http://localhost:" + std::to_string(FreeLoopbackPort()) +
                           "/robot/send?access_token=" + token;
  Status s = SendDingTalkMessage(dead, "", "t", "x", section_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().find(token), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("access_token=0123...cdef"), std::string::npos) << s.message();
  EXPECT_NE(s.message().find("connection refused"), std::string::npos) << s.message();
}

TEST_F(DingTalkTest, AStalledRobotTimesOut) {
  FakeDingTalk robot("tok123", "", &clock_);
  robot.server().SetHandler([](const FakeRequest&) {
    FakeResponse r = FakeResponse::JSON(200, "{\"errcode\":0}");
    r.stall = std::chrono::seconds(10);
    return r;
  });
  section_.TimeoutSec = 1;
  auto t0 = std::chrono::steady_clock::now();
  Status s = SendDingTalkMessage(robot.Webhook(), "", "t", "x", section_);
  EXPECT_NE(s.message().find("timeout"), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("tok123"), std::string::npos) << s.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tq::im
