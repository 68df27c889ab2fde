// IM notices and the community page end to end: the test build of the server
// with settings that point at fake DingTalk, Feishu and Telegram services on
// loopback; the community page, its footer link and sitemap entry, the masked
// settings page and its save API, and a reindex that adds two documents,
// which must send exactly one notice to each channel listing both.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin/password.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "core/urlutil.h"
#include "harness.h"
#include "support/fake_http_server.h"

namespace tq::e2e {
namespace {

using testing::FakeHTTPServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Starts the test build of the server on an installed site and drives it over HTTP. The site's IM
// settings file points DingTalk, Feishu and Telegram at three loopback FakeHTTPServers.
// DingTalkRobot and FeishuBot recompute the HMAC-SHA256 signature from the shared secret, and
// report a mismatch as an error code in a 200 body. TelegramAPI accepts only the bot token's path.
// IMSite signs in through the captcha API to get session cookies. The tests then read pages, save
// settings or start a reindex, and count and parse the requests each fake recorded.
constexpr const char* kPassword = "correct-horse";
const std::string kDingTalkToken = "dt0123456789e2etoken";
const std::string kDingTalkSecret = "SECe2esecret";
const std::string kFeishuToken = "fs0123456789e2etoken";
const std::string kFeishuSecret = "feishu-e2e-secret";
const std::string kBotToken = "4242:abcdefghijklmnopqrstuvwxyzE2E";

// Standard Base64 with padding. The buffer holds 4 output characters for each started group of 3
// input bytes, plus the NUL that EVP_EncodeBlock writes, and is then cut to the length it returns.
// A 32-byte HMAC needs 4*11+1 = 45 bytes and yields 44 characters.
std::string B64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
  return out;
}

// Returns the raw 32-byte HMAC-SHA256 of msg under key, not hex, ready for B64.
std::string Hmac(const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// DingTalk: the token in the query and the signature of its timestamp.
FakeResponse DingTalkRobot(const FakeRequest& r) {
  QueryValues q = ParseQuery(r.query);
  // A request without a timestamp is checked as if its timestamp were empty.
  std::string ts = q["timestamp"].empty() ? "" : q["timestamp"][0];
  // The token and the signature must each appear exactly once. The signature is Base64 of an HMAC
  // keyed by the secret, over the timestamp, a newline and the secret.
  bool ok = r.path == "/robot/send" && q["access_token"] == std::vector<std::string>{kDingTalkToken} &&
            q["sign"] == std::vector<std::string>{B64(Hmac(kDingTalkSecret, ts + "\n" + kDingTalkSecret))};
  // A failure shows only in the body's nonzero errcode, never in the HTTP status.
  return FakeResponse::JSON(200, ok ? "{\"errcode\":0,\"errmsg\":\"ok\"}" : "{\"errcode\":310000,\"errmsg\":\"sign not match\"}");
}

// Feishu: the hook token in the path and the signature in the body.
FakeResponse FeishuBot(const FakeRequest& r) {
  Result<Json> body = ParseJSON(r.body);
  // Here the key is the timestamp, a newline and the secret, and the message is empty. The
  // timestamp must also be a JSON string.
  bool ok = body.ok() && r.path == "/open-apis/bot/v2/hook/" + kFeishuToken && (*body)["timestamp"].is_string() &&
            (*body)["sign"] == B64(Hmac(std::string((*body)["timestamp"]) + "\n" + kFeishuSecret, ""));
  return FakeResponse::JSON(200, ok ? "{\"code\":0,\"msg\":\"success\"}" : "{\"code\":19021,\"msg\":\"sign match fail\"}");
}

FakeResponse TelegramAPI(const FakeRequest& r) {
  // Only the bot token's sendMessage path succeeds. Any other path, including one with a wrong
  // token, gets 404.
  if (r.path != "/bot" + kBotToken + "/sendMessage") return FakeResponse::JSON(404, "{\"ok\":false}");
  return FakeResponse::JSON(200, "{\"ok\":true}");
}

class IMSite {
 public:
  IMSite() {
    // Proxy variables are removed from this test process before the server starts, so none reach
    // it and its webhook calls to localhost go straight to the fakes.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(v);
    }
    WriteInstalledSite(dir_, *admin::HashPassword(kPassword));
    dir_.Write("docbase/guide/intro.md", "# Intro\n\nHello.\n");
    dir_.Write("docbase/api/ref.md", "# Reference\n");
    Json settings = {
        {"public_base_url", "https://docs.example.org/"},
        {"page_enabled", true},
        {"notify_on_reindex", true},
        {"max_docs_in_msg", 8},
        {"dingtalk",
         {{"enabled", true},
          {"webhook", "http://localhost:" + std::to_string(dingtalk_.port()) + "/robot/send?access_token=" + kDingTalkToken},
          {"secret", kDingTalkSecret},
          {"invite_url", "https://invite.example/dingtalk"},
          {"webhook_host_allowlist", {"localhost"}},
          {"allow_insecure_webhook", true}}},
        {"feishu",
         {{"enabled", true},
          {"webhook", "http://localhost:" + std::to_string(feishu_.port()) + "/open-apis/bot/v2/hook/" + kFeishuToken},
          {"secret", kFeishuSecret},
          {"webhook_host_allowlist", {"localhost"}},
          {"allow_insecure_webhook", true}}},
        {"telegram",
         {{"enabled", true}, {"bot_token", kBotToken}, {"chat_id", "-100200"}, {"test_api_base_url", telegram_.BaseURL()}}},
    };
    // Written before the server is started, so the settings are in place when it comes up.
    dir_.Write("cache/im_notify.json", EncodeJSONIndent(settings, "  ") + "\n");
    port_ = FreePort();
    WriteConfig(dir_, port_, "\"token\":{\"secret\":\"tq_e2e_secret\",\"expire\":3600},\"admin\":{\"username\":\"root\"}");
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, TQ_TEST_SERVER_BINARY);
  }

  bool ready() const { return server_->ready(); }
  std::string Log() const { return server_->Log(); }
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    return c;
  }
  const TempDir& dir() const { return dir_; }

  // Signs in "root" with the test build's captcha; the session's Cookie header.
  std::string SignIn() {
    httplib::Client c = Client();
    Result<Json> captcha = ParseJSON(c.Get("/api/captcha")->body);
    Json body{{"username", "root"}, {"password", kPassword}, {"captcha", TQ_TEST_CAPTCHA_CODE},
              {"captcha_key", (*captcha)["data"]["key"]}};
    auto res = c.Post("/api/admin/login", EncodeJSON(body), "application/json");
    std::string cookies;
    auto range = res->headers.equal_range("Set-Cookie");
    // Each Set-Cookie header is cut at its first ';' and the pairs are joined with "; ". For
    // example, "a=1; Path=/" and "b=2; HttpOnly" give "a=1; b=2", ready for a Cookie header.
    for (auto it = range.first; it != range.second; ++it) {
      if (!cookies.empty()) cookies += "; ";
      cookies += it->second.substr(0, it->second.find(';'));
    }
    return cookies;
  }

  // The fakes are declared before dir_ and server_. They are therefore constructed first, so their
  // ports exist when the settings are written, and destroyed only after server_.
  FakeHTTPServer dingtalk_{DingTalkRobot};
  FakeHTTPServer feishu_{FeishuBot};
  FakeHTTPServer telegram_{TelegramAPI};

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST(IMEndToEnd, CommunityPageFooterAndSitemap) {
  IMSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  // The community page, its footer link and its sitemap entry are all fetched without a session.
  auto page = c.Get("/community");
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("https://invite.example/dingtalk"), std::string::npos);
  EXPECT_NE(c.Get("/search")->body.find("href=\"/community\""), std::string::npos) << "footer link";
  EXPECT_NE(c.Get("/sitemap.xml")->body.find("/community</loc>"), std::string::npos);
  // The page answers only reads; a POST gets 405.
  EXPECT_EQ(c.Post("/community", "", "text/plain")->status, 405);
}

TEST(IMEndToEnd, SettingsPageMasksAndSaveKeepsSecrets) {
  IMSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  // Without a session the save API refuses with 401.
  EXPECT_EQ(c.Post("/api/admin/im-notify", "{}", "application/json")->status, 401);
  httplib::Headers session{{"Cookie", site.SignIn()}};
  // All three settings pages must hide every token and secret. Each shows the webhook masked to
  // its first and last four characters, so dt0123456789e2etoken appears as dt01...oken.
  for (const char* path : {"/admin/im-notify", "/admin/bots", "/admin/community-bots"}) {
    auto page = c.Get(path, session);
    ASSERT_EQ(page->status, 200) << path;
    for (const std::string& secret : {kDingTalkToken, kDingTalkSecret, kFeishuToken, kFeishuSecret, kBotToken}) {
      EXPECT_EQ(page->body.find(secret), std::string::npos) << path << " shows " << secret;
    }
    EXPECT_NE(page->body.find("access_token=dt01...oken"), std::string::npos) << path;
  }
  // An empty DingTalk webhook and secret, and the masked bot token 4242...zE2E (the real token's
  // first and last four characters), must leave the stored values in place. Only the new label is
  // saved.
  Json posted = {{"dingtalk", {{"webhook", ""}, {"secret", ""}, {"label", "Team room"}}},
                 {"telegram", {{"bot_token", "4242...zE2E"}}}};
  auto saved = c.Post("/api/admin/im-notify", session, EncodeJSON(posted), "application/json");
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The answer to the save does not carry the real bot token either.
  EXPECT_EQ(saved->body.find(kBotToken), std::string::npos);
  const std::string file = site.dir().Read("cache/im_notify.json");
  EXPECT_NE(file.find(kDingTalkToken), std::string::npos);
  EXPECT_NE(file.find(kDingTalkSecret), std::string::npos);
  EXPECT_NE(file.find(kBotToken), std::string::npos);
  EXPECT_NE(file.find("Team room"), std::string::npos);
}

TEST(IMEndToEnd, AReindexAddingTwoDocumentsSendsOneNoticePerChannel) {
  IMSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  httplib::Headers session{{"Cookie", site.SignIn()}};
  // The full reindex is expected to add the two documents IMSite wrote under docbase.
  auto started = c.Post("/api/admin/reindex", session, "all=1", "application/x-www-form-urlencoded");
  ASSERT_EQ(started->status, 200) << started->body;

  using std::chrono::seconds;
  // Each channel must get its first request within 20 seconds. The sleep after these waits gives a
  // second notice time to arrive before the counts are checked.
  ASSERT_TRUE(site.dingtalk_.WaitForRequests(1, seconds(20))) << site.Log();
  ASSERT_TRUE(site.feishu_.WaitForRequests(1, seconds(20))) << site.Log();
  ASSERT_TRUE(site.telegram_.WaitForRequests(1, seconds(20))) << site.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second notice would be late
  EXPECT_EQ(site.dingtalk_.RequestCount(), 1u);
  EXPECT_EQ(site.feishu_.RequestCount(), 1u);
  EXPECT_EQ(site.telegram_.RequestCount(), 1u);

  // Requests()[0] is the single notice each fake recorded. The DingTalk and Feishu bodies carry
  // Markdown, and Telegram's carries HTML.
  Result<Json> dt = ParseJSON(site.dingtalk_.Requests()[0].body);
  Result<Json> fs = ParseJSON(site.feishu_.Requests()[0].body);
  Result<Json> tg = ParseJSON(site.telegram_.Requests()[0].body);
  ASSERT_TRUE(dt.ok() && fs.ok() && tg.ok());
  // Both Markdown texts must state the count as **+2** and link each title to public_base_url plus
  // its path under docbase.
  for (const std::string& md : {std::string((*dt)["markdown"]["text"]),
                                 std::string((*fs)["card"]["elements"][0]["text"]["content"])}) {
    EXPECT_NE(md.find("**+2** new"), std::string::npos) << md;
    EXPECT_NE(md.find("[Intro](https://docs.example.org/guide/intro.md)"), std::string::npos) << md;
    EXPECT_NE(md.find("[Reference](https://docs.example.org/api/ref.md)"), std::string::npos) << md;
  }
  const std::string html = (*tg)["text"];
  EXPECT_NE(html.find("+2 new"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://docs.example.org/guide/intro.md\">Intro</a>"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://docs.example.org/api/ref.md\">Reference</a>"), std::string::npos) << html;
  // The server must log nothing under [im-notify]; the test takes that to mean every channel
  // accepted its notice.
  EXPECT_EQ(site.Log().find("[im-notify]"), std::string::npos) << "every channel accepted: " << site.Log();
}

}  // namespace
}  // namespace tq::e2e

namespace tq::e2e {
namespace {

TEST(IMEndToEnd, OnlyTheTestBuildReadsTheTelegramBaseOfTheFakes) {
  // Reads the binary whole and searches it for the settings key that sends Telegram calls to a
  // fake. Only the test build may contain it.
  auto holds = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("test_api_base_url") != std::string::npos;
  };
  EXPECT_TRUE(holds(TQ_TEST_SERVER_BINARY));
  EXPECT_FALSE(holds(TQ_SERVER_BINARY));
}

}  // namespace
}  // namespace tq::e2e
