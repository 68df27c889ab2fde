// The community page, its footer link and its sitemap entry, all decided by
// the one visibility test of the IM settings.
#include "im/community.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/work_dir_fixture.h"
#include "im/testing.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/pages.h"

namespace tq::im {
namespace {

Request Get(const std::string& path, const std::string& method = "GET") {
  Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.remote_addr = "203.0.113.7";
  r.headers.emplace("Host", "docs.example.org");
  return r;
}

class CommunityTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetIMNotifySettings();
    render::TestResetI18n();
    for (const char* d : {"language", "template"}) {
      std::filesystem::copy(std::string(TQ_SOURCE_DIR) + "/" + d, d, std::filesystem::copy_options::recursive);
    }
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
    prior_hooks_ = *render::GetPageHooks();
    render::PageHooks hooks = prior_hooks_;
    hooks.community_page_visible = CommunityPageVisibleNow;
    render::SetPageHooks(hooks);
  }
  void TearDown() override {
    render::SetPageHooks(prior_hooks_);
    render::TestResetI18n();
    TestResetIMNotifySettings();
    WorkDirTest::TearDown();
  }
  // Settings with the page on and the given channels enabled with invite links.
  static IMNotifyConfig Visible(bool dingtalk, bool feishu, bool telegram) {
    IMNotifyConfig c = DefaultIMNotifyConfig();
    c.PageEnabled = true;
    c.DingTalk.Enabled = dingtalk;
    c.DingTalk.InviteURL = "https://invite.example/dt";
    c.DingTalk.Label = "  Our DingTalk ";
    c.Feishu.Enabled = feishu;
    c.Feishu.InviteURL = "https://invite.example/fs";
    c.Telegram.Enabled = telegram;
    c.Telegram.InviteURL = "https://t.me/+abc";
    return c;
  }
  static Response Serve(const std::string& method = "GET") {
    Response res;
    HandleCommunityPage(Get("/community", method), res);
    return res;
  }
  render::PageHooks prior_hooks_;
};

TEST_F(CommunityTest, HiddenPageAnswers404AndOtherMethods405) {
  EXPECT_EQ(Serve().status, 404);
  EXPECT_EQ(Serve().body, "404 page not found\n");
  IMNotifyConfig invites_on_disabled = Visible(false, false, false);
  ASSERT_TRUE(SaveIMNotifySettings(invites_on_disabled).ok());
  EXPECT_EQ(Serve().status, 404);
  IMNotifyConfig off = Visible(true, true, true);
  off.PageEnabled = false;
  ASSERT_TRUE(SaveIMNotifySettings(off).ok());
  EXPECT_EQ(Serve().status, 404);
  EXPECT_EQ(Serve("POST").status, 405);
  EXPECT_EQ(Serve("POST").body, "method not allowed\n");
  ASSERT_TRUE(SaveIMNotifySettings(Visible(true, false, false)).ok());
  EXPECT_EQ(Serve("POST").status, 405);
  EXPECT_EQ(Serve("get").status, 405) << "methods are compared exactly";
}

TEST_F(CommunityTest, ChannelsInOrderWithLabelsAndIcons) {
  std::vector<CommunityChannel> all = buildCommunityChannels("en", Visible(true, true, true));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Key, "dingtalk");
  EXPECT_EQ(all[0].Label, "Our DingTalk");
  EXPECT_EQ(all[0].IconClass, "bx bx-message-rounded-dots");
  EXPECT_EQ(all[1].Key, "feishu");
  EXPECT_EQ(all[1].IconClass, "bx bx-chat");
  EXPECT_EQ(all[2].Key, "telegram");

  IMNotifyConfig tg = Visible(false, false, true);  // no token, no chat id: still listed
  std::vector<CommunityChannel> one = buildCommunityChannels("zh-cn", tg);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Key, "telegram");
  EXPECT_EQ(one[0].Label, "Telegram 群");
  EXPECT_EQ(one[0].InviteURL, "https://t.me/+abc");
  EXPECT_EQ(one[0].IconClass, "bx bxl-telegram");
}

TEST_F(CommunityTest, VisiblePageListsInviteLinksForGetAndHead) {
  IMNotifyConfig c = Visible(false, true, true);
  c.Telegram.InviteURL = "https://t.me/x\"><script>alert(1)</script>";
  ASSERT_TRUE(SaveIMNotifySettings(c).ok());
  Response res = Serve();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("href=\"https://invite.example/fs\""), std::string::npos);
  EXPECT_NE(res.body.find("Feishu group"), std::string::npos);
  EXPECT_NE(res.body.find("bx bxl-telegram"), std::string::npos);
  EXPECT_EQ(res.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(res.body.find("invite.example/dt"), std::string::npos) << "DingTalk is disabled";
  EXPECT_NE(res.body.find("href=\"/community\""), std::string::npos) << "the footer links the page";
  EXPECT_EQ(Serve("HEAD").status, 200);
}

TEST_F(CommunityTest, FooterLinkAndSitemapEntryFollowVisibility) {
  auto footer_has_community = [] {
    render::TemplateData d = render::BaseTemplateDataFromRequest(Get("/"));
    render::attachFrontendAuth(nullptr, &d);
    for (const auto& l : d.FooterNavLinks) {
      if (l.URL == "/community") return true;
    }
    return false;
  };
  auto sitemap = [] {
    Response res;
    site::SitemapXMLHandler(Get("/sitemap.xml"), res);
    return res.body;
  };
  EXPECT_FALSE(footer_has_community());
  EXPECT_EQ(sitemap().find("/community<"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(kIMNotifyPath)) << "the defaults were written by the first look";

  TestResetIMNotifySettings();
  std::filesystem::remove(kIMNotifyPath);
  std::filesystem::create_directories("cache");
  {
    IMNotifyConfig c = Visible(true, false, false);
    ASSERT_TRUE(SaveIMNotifySettings(c).ok());
  }
  TestResetIMNotifySettings();  // the next look loads the file again
  EXPECT_TRUE(footer_has_community());
  EXPECT_NE(sitemap().find("/community</loc>"), std::string::npos) << sitemap();
}

}  // namespace
}  // namespace tq::im
