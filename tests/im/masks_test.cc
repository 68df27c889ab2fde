// Credential masks: plain values, chat ids, DingTalk and Feishu webhooks and
// proxy passwords.
#include "im/masks.h"

#include <gtest/gtest.h>

namespace tq::im {
namespace {

TEST(MaskCredentialValue, KeepsFourBytesEachSideOnlyAboveEight) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {{"", ""}, {"   ", ""}, {"a", "..."}, {"12345678", "..."}, {"123456789", "1234...6789"},
                {" abcdefghij ", "abcd...ghij"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(maskCredentialValue(c.in), c.want) << c.in;
    EXPECT_EQ(MaskTelegramBotToken(c.in), c.want) << c.in;
  }
}

TEST(MaskTelegramChatID, KeepsThreeBytesEachSideOnlyAboveSix) {
  EXPECT_EQ(MaskTelegramChatID(""), "");
  EXPECT_EQ(MaskTelegramChatID("-10012"), "...");
  EXPECT_EQ(MaskTelegramChatID("-1001234567890"), "-10...890");
}

TEST(MaskDingTalkWebhook, MasksTheAccessTokenAndSortsTheQuery) {
  const std::string tok = "0123" + std::string(56, 'x') + "wxyz";
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"https://oapi.dingtalk.com/robot/send?z=1&access_token=" + tok + "&b=2",
       "https://oapi.dingtalk.com/robot/send?access_token=0123...wxyz&b=2&z=1"},
      {"", ""},
      {"not a url", "not a url"},
      {"not a url ACCESS_TOKEN=abcdefghijkl&x=1#f", "not a url ACCESS_TOKEN=abcd...ijkl&x=1#f"},
      {"https://oapi.dingtalk.com/robot/send?access_token=+", "https://oapi.dingtalk.com/robot/send?access_token=..."},
      {"https://oapi.dingtalk.com/robot/send", "https://oapi.dingtalk.com/robot/send"},
  };
  for (const auto& c : kCases) EXPECT_EQ(MaskDingTalkWebhook(c.in), c.want) << c.in;
  EXPECT_EQ(DingTalkAccessToken("https://h/robot/send?access_token=%20abc%20&access_token=x"), "abc");
}

TEST(MaskFeishuWebhook, MasksTheHookTokenAndDropsOneTrailingSlash) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"https://open.feishu.cn/open-apis/bot/v2/hook/5f0c2b6e-1a2b-89ab/",
       "https://open.feishu.cn/open-apis/bot/v2/hook/5f0c...89ab"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/5f0c2b6e-1a2b-89ab?x=1",
       "https://open.feishu.cn/open-apis/bot/v2/hook/5f0c...89ab?x=1"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/", "https://open.feishu.cn/open-apis/bot/v2/hook/"},
      {"https://open.feishu.cn/other", "https://open.feishu.cn/other"},
      {"no url /open-apis/bot/v2/hook/abcdefghijkl/more", "no url /open-apis/bot/v2/hook/abcd...ijkl/more"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(MaskFeishuWebhook(c.in), c.want) << c.in;
  EXPECT_EQ(FeishuHookToken("https://open.feishu.cn/open-apis/bot/v2/hook/tok/"), "tok");
}

TEST(MaskProxyURL, HidesOnlyThePassword) {
  EXPECT_EQ(MaskProxyURL("socks5://user:secret@127.0.0.1:1080"), "socks5://user:...@127.0.0.1:1080");
  EXPECT_EQ(MaskProxyURL("http://user@proxy:3128"), "http://user@proxy:3128");
  EXPECT_EQ(MaskProxyURL("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(MaskProxyURL(""), "");
}

}  // namespace
}  // namespace tq::im
