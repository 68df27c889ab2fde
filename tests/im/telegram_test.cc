// The Telegram sender against the fake Bot API, directly and through real
// proxies (microsocks, tinyproxy, and the proxy environment variables):
// token and chat-id shapes, shortening, the body, replies, masked errors.
#include "im/telegram.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/work_dir_fixture.h"
#include "fake_robots.h"

namespace tq::im {
namespace {

using namespace tq::im::testing;

const std::string kToken = "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw";

class TelegramTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetIMMinuteCounters();
    section_ = DefaultIMNotifyConfig().Telegram;
    section_.Enabled = true;
    section_.TimeoutSec = 5;
    section_.TestAPIBaseURL = fake_.BaseURL();
  }
  void TearDown() override {
    TestResetIMMinuteCounters();
    WorkDirTest::TearDown();
  }
  Status Send(std::string_view html, std::string_view link = "", std::string_view text = "", bool button = false) {
    return SendTelegramMessage(" " + kToken + " ", " -1001234567890 ", section_, html, link, text, button);
  }
  ProxyEnvGuard env_;
  FakeTelegram fake_{kToken};
  IMTelegramConfig section_;
};

TEST(ValidateTelegram, TokenAndChatIDShapes) {
  const struct {
    std::string token;
    bool ok;
  } kTokens[] = {
      {"1:" + std::string(19, 'a'), false}, {"1:" + std::string(20, 'a'), true},
      {"1:" + std::string(128, 'Z'), true}, {"1:" + std::string(129, 'Z'), false},
      {":" + std::string(30, 'a'), false},  {"x1:" + std::string(30, 'a'), false},
      {std::string(128, '1') + ":" + std::string(128, 'a'), false},  // 257 bytes
      {"12:abc_def-GHI_jkl-MNO_pqr", true}, {"12:abc.def-GHI_jkl-MNO_pqr", false},
  };
  for (const auto& c : kTokens) {
    Status s = ValidateTelegramBotToken(c.token);
    EXPECT_EQ(s.ok(), c.ok) << c.token;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), "invalid telegram bot token");
    }
  }
  const struct {
    std::string id;
    bool ok;
  } kChats[] = {{"-1234567890123", true}, {"12345", true},         {"+12345", false},
                {"@channel", false},      {std::string(21, '1'), false}, {" 42 ", true}, {"", false}};
  for (const auto& c : kChats) {
    Status s = ValidateTelegramChatID(c.id);
    EXPECT_EQ(s.ok(), c.ok) << c.id;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), "invalid telegram chat id");
    }
  }
}

TEST(ShortenTelegramHTML, CutsByCodePointsBetweenTagsAndClosesThem) {
  const std::string kEllipsis = "\xE2\x80\xA6";
  EXPECT_EQ(ShortenTelegramHTML(std::string(3900, 'a'), 3900), std::string(3900, 'a'));
  EXPECT_EQ(ShortenTelegramHTML(std::string(3901, 'a'), 3900), std::string(3900, 'a') + kEllipsis);
  std::string wide;
  for (int i = 0; i < 3901; ++i) wide += "\xE6\x96\x87";  // 文
  std::string cut = ShortenTelegramHTML(wide, 3900);
  EXPECT_EQ(cut, wide.substr(0, 3900 * 3) + kEllipsis);

  const struct {
    std::string in;
    size_t max;
    std::string want;
  } kCases[] = {
      {"ab<b>cd</b>", 4, "ab" + kEllipsis},                        // never inside "<b>"
      {"<b>abcdef</b>", 6, "<b>abc" + kEllipsis + "</b>"},          // the open tag is closed
      {"x <a href=\"https://e/x\">t</a>", 10, "x " + kEllipsis},    // nor inside a link's tag
      {"<b>a &amp; b</b>", 7, "<b>a " + kEllipsis + "</b>"},        // nor inside an entity
      {"<b>1</b><i>22</i>", 100, "<b>1</b><i>22</i>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ShortenTelegramHTML(c.in, c.max), c.want) << c.in;
}

TEST(EscapeTelegramHTML, AmpersandFirstAndQuotesOnlyInAttributes) {
  EXPECT_EQ(escapeTelegramHTML("a&b<c>\"d\"&lt;"), "a&amp;b&lt;c&gt;\"d\"&amp;lt;");
  EXPECT_EQ(escapeTelegramHTMLAttr("x\"y&"), "x&quot;y&amp;");
}

TEST(SanitizeTelegramErrorMessage, MasksTheTokenEverywhere) {
  EXPECT_EQ(sanitizeTelegramErrorMessage("  ", kToken), "");
  EXPECT_EQ(sanitizeTelegramErrorMessage("bad " + kToken + " and " + kToken, kToken),
            "bad 1234...Dsaw and 1234...Dsaw");
  EXPECT_EQ(sanitizeTelegramErrorMessage("999:" + std::string(25, 'q'), kToken), "[bot_token]");
}

TEST_F(TelegramTest, MessageWithButtonReachesTheBotAPIByteForByte) {
  fake_.Expect(R"({"chat_id":"-1001234567890","text":"\u003cb\u003eHi\u003c/b\u003e \u0026amp; \"q\"",)"
               R"("parse_mode":"HTML","disable_web_page_preview":false,)"
               R"("reply_markup":{"inline_keyboard":[[{"text":"View","url":" https://d.example/ "}]]}})");
  Status s = Send("  <b>Hi</b> &amp; \"q\"\n", " https://d.example/ ", "  ", true);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(fake_.server().RequestCount(), 1u);

  fake_.Expect(R"({"chat_id":"-1001234567890","text":"x","parse_mode":"HTML","disable_web_page_preview":false})");
  EXPECT_TRUE(Send("x", "  ", "Open", true).ok()) << "a blank link gives no button";
  EXPECT_TRUE(Send("x", "https://d.example/", "Open", false).ok()) << "no button unless asked";
  EXPECT_EQ(Send(" \n ").message(), "telegram message empty");
  EXPECT_EQ(fake_.server().RequestCount(), 3u);
}

TEST_F(TelegramTest, RepliesAndLimits) {
  const struct {
    Mode mode;
    std::string want;
  } kCases[] = {
      {Mode::kOK, ""},
      {Mode::kOKStatus500, ""},
      {Mode::kRefuse, "telegram send failed: {\"ok\":false,\"error_code\":403,\"description\":\"\",\"token\":\"1234...Dsaw\"}"},
      {Mode::kEmptyObject, "telegram send failed: {}"},
      {Mode::kHTML, "telegram response parse: invalid json"},
      {Mode::kRedirect, "telegram response parse: invalid json"},
      {Mode::kOversized, "telegram response parse: response body larger than 4096 bytes"},
  };
  for (const auto& c : kCases) {
    fake_.SetMode(c.mode);
    EXPECT_EQ(Send("x").message(), c.want) << static_cast<int>(c.mode);
  }
  EXPECT_EQ(fake_.server().RequestCount(), 7u);

  TestResetIMMinuteCounters();
  fake_.SetMode(Mode::kOK);
  section_.RateLimitPerMinute = 1;
  EXPECT_TRUE(Send("x").ok());
  EXPECT_EQ(Send("x").message(), "telegram rate limit reached");
  EXPECT_EQ(fake_.server().RequestCount(), 8u);
  EXPECT_EQ(SendTelegramMessage("nope", "1", section_, "x", "", "", false).message(), "invalid telegram bot token");
  EXPECT_EQ(SendTelegramMessage(kToken, "@c", section_, "x", "", "", false).message(), "invalid telegram chat id");
}

TEST_F(TelegramTest, UnreachableAPIGivesAHintAndHidesTheToken) {
  section_.TestAPIBaseURL = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Status s = Send("x");
  const std::string& m = s.message();
  EXPECT_EQ(m.rfind("cannot reach 127.0.0.1; set telegram.proxy_url in cache/im_notify.json if needed: ", 0), 0u) << m;
  EXPECT_NE(m.find("connection refused"), std::string::npos) << m;
  EXPECT_NE(m.find("/bot1234...Dsaw/sendMessage"), std::string::npos) << m;
  EXPECT_EQ(m.find(kToken), std::string::npos) << m;

  section_.ProxyURL = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Status via = Send("x");
  EXPECT_EQ(via.message().rfind("cannot reach 127.0.0.1: ", 0), 0u) << via.message();
  EXPECT_EQ(via.message().find(kToken), std::string::npos) << via.message();
}

TEST_F(TelegramTest, ThroughMicrosocksWithCredentials) {
  if (!ProxyProcess::Available(TQ_MICROSOCKS)) GTEST_SKIP() << "microsocks is not installed";
  auto socks = ProxyProcess::Microsocks("relay", "pw");
  ASSERT_TRUE(socks->ready());
  section_.ProxyURL = "SOCKS5://relay:pw@127.0.0.1:" + std::to_string(socks->port());
  Status s = Send("via socks");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(fake_.server().RequestCount(), 1u);

  section_.ProxyURL = "socks5://relay:wrong@127.0.0.1:" + std::to_string(socks->port());
  EXPECT_FALSE(Send("refused by the proxy").ok());
  EXPECT_EQ(fake_.server().RequestCount(), 1u);
}

TEST_F(TelegramTest, ThroughTinyproxyNamedOrFromTheEnvironment) {
  if (!ProxyProcess::Available(TQ_TINYPROXY)) GTEST_SKIP() << "tinyproxy is not installed";
  auto http = ProxyProcess::Tinyproxy(dir_);
  ASSERT_TRUE(http->ready());
  section_.ProxyURL = "http://127.0.0.1:" + std::to_string(http->port());
  Status s = Send("via http proxy");
  EXPECT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(fake_.server().RequestCount(), 1u);
  EXPECT_NE(fake_.server().Requests()[0].Header("Via").find("tinyproxy"), std::string::npos);

  // No proxy_url: the proxy environment variables apply.
  section_.ProxyURL.clear();
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(http->port())).c_str(), 1);
  Status env = Send("via the environment");
  EXPECT_TRUE(env.ok()) << env.message();
  ASSERT_EQ(fake_.server().RequestCount(), 2u);
  EXPECT_NE(fake_.server().Requests()[1].Header("Via").find("tinyproxy"), std::string::npos);
}

}  // namespace
}  // namespace tq::im
