// The OAuth2 section: readiness, defaults, allow lists, the name map and the
// login page's values.
#include "admin/oauth_settings.h"

#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

// Checks the OAuth2 helpers of the admin console: when a config counts as ready, the provider and
// scope defaults, when local login is switched off, the email and subject allow lists with the
// email-to-name map, and the values the login page gets. ReadySection fills in every setting, and
// each readiness case then spoils it in one way. The login page test publishes configs into the
// shared config, so its fixture puts the earlier config back afterwards.
OAuth2Config ReadySection() {
  OAuth2Config o;
  o.Enabled = true;
  o.ClientID = "id";
  o.ClientSecret = "secret";
  o.AuthorizeURL = "https://idp.example/authorize";
  o.TokenURL = "https://idp.example/token";
  o.UserinfoURL = "https://idp.example/userinfo";
  o.RedirectURI = " https://docs.example/admin/oauth/callback ";
  return o;
}

// Each case edits its own copy of the ready section. The padded Mode and RedirectURI show that
// values are trimmed and Mode is compared without case. The callback must end in exactly
// /admin/oauth/callback, so a trailing slash fails.
TEST(OAuth2Ready, NeedsEverySettingAndTheCallbackPath) {
  const struct {
    const char* what;
    void (*edit)(OAuth2Config*);
    bool ready;
  } kCases[] = {
      {"complete", [](OAuth2Config*) {}, true},
      {"mode in capitals", [](OAuth2Config* o) { o->Mode = " ADMIN_ONLY "; }, true},
      {"other mode", [](OAuth2Config* o) { o->Mode = "site"; }, false},
      {"disabled", [](OAuth2Config* o) { o->Enabled = false; }, false},
      {"blank client id", [](OAuth2Config* o) { o->ClientID = "  "; }, false},
      {"no userinfo", [](OAuth2Config* o) { o->UserinfoURL.clear(); }, false},
      {"callback with slash", [](OAuth2Config* o) { o->RedirectURI = "https://d.example/admin/oauth/callback/"; }, false},
      {"other callback", [](OAuth2Config* o) { o->RedirectURI = "https://d.example/callback"; }, false},
  };
  for (const auto& c : kCases) {
    Config cfg;
    cfg.OAuth2 = ReadySection();
    // OAuth2 is an optional member of Config, hence the dereference; the line above has just set
    // it.
    c.edit(&*cfg.OAuth2);
    EXPECT_EQ(OAuth2Ready(cfg).has_value(), c.ready) << c.what;
  }
  // A config without any OAuth2 section is never ready.
  EXPECT_FALSE(OAuth2Ready(Config{}).has_value());
}

TEST(OAuth2Settings, DefaultsAndTheLocalLoginSwitch) {
  OAuth2Config o;
  EXPECT_EQ(ProviderOrDefault(o), "morvex");
  EXPECT_EQ(ScopesOrDefault(o), "openid profile email");
  o.Provider = " corp ";
  o.Scopes = " openid ";
  EXPECT_EQ(ProviderOrDefault(o), "corp");
  EXPECT_EQ(ScopesOrDefault(o), "openid");

  // Local login is switched off only when the section exists, is enabled and asks for it.
  // Readiness is not needed here, since client and URLs stay empty, unlike LocalLoginDisabled
  // below.
  Config cfg;
  EXPECT_FALSE(DisableLocalLoginEffective(cfg));
  cfg.OAuth2 = OAuth2Config{};
  cfg.OAuth2->DisableLocalLogin = true;
  EXPECT_FALSE(DisableLocalLoginEffective(cfg));  // not enabled
  cfg.OAuth2->Enabled = true;
  EXPECT_TRUE(DisableLocalLoginEffective(cfg));
}

TEST(OAuth2Settings, AllowListsAndTheNameMap) {
  OAuth2Config o;
  o.AdminAllowEmails = {" Ops@Example.com "};
  o.AdminAllowSubjects = {" sub-1 "};
  // Both sides of the map are trimmed and its keys are compared without case. A mapped email is
  // allowed even though it is not in AdminAllowEmails.
  o.AdminAllowMap = {{"lead@example.com", " lead "}, {" Chief@Example.com ", "chief"}};
  const struct {
    const char* email;
    bool allowed;
    const char* name;
  } kEmails[] = {
      {"ops@example.com", true, ""},        {" LEAD@example.com ", true, "lead"},
      {"chief@example.com", true, "chief"}, {"nobody@example.com", false, ""},
      {"  ", false, ""},
  };
  // An address found only in the allow list maps to an empty name, and a blank address is refused.
  for (const auto& c : kEmails) {
    EXPECT_EQ(EmailAllowed(o, c.email), c.allowed) << c.email;
    EXPECT_EQ(MapUsername(o, c.email), c.name) << c.email;
  }
  EXPECT_TRUE(SubjectAllowed(o, "sub-1"));
  EXPECT_TRUE(SubjectAllowed(o, " sub-1 "));
  // Subjects are trimmed but compared with case, and an empty subject never matches.
  EXPECT_FALSE(SubjectAllowed(o, "SUB-1"));
  EXPECT_FALSE(SubjectAllowed(o, ""));
}

class OAuthLoginExtraTest : public ::testing::Test {
 protected:
  // Saves the published config so TearDown can restore it, or publish a default one if none was
  // published, so these tests do not change later ones.
  void SetUp() override { prior_ = GetConfig(); }
  void TearDown() override {
    PublishConfig(prior_ != nullptr ? prior_ : std::make_shared<const Config>(DefaultConfig()));
  }
  std::shared_ptr<const Config> prior_;
};

TEST_F(OAuthLoginExtraTest, TellsTheLoginPageWhatIsOffered) {
  Config cfg = DefaultConfig();
  cfg.OAuth2 = ReadySection();
  cfg.OAuth2->DisableLocalLogin = true;
  PublishConfig(std::make_shared<const Config>(cfg));
  EXPECT_TRUE(LocalLoginDisabled());

  render::TemplateData d;
  d.Lang = "en";
  // Without an err query, the error already in the data is kept.
  d.Error = "computed";
  attachAdminOAuthLoginExtra(testing::MakeRequest("/admin/login"), &d);
  EXPECT_TRUE(d.Extra["oauth_ready"].AsBool());
  EXPECT_TRUE(d.Extra["oauth_disable_local"].AsBool());
  EXPECT_EQ(d.Error, "computed");

  // The err query replaces the message by the code's text.
  attachAdminOAuthLoginExtra(testing::MakeRequest("/admin/login?err=oauth_denied"), &d);
  EXPECT_EQ(d.Error, render::GetI18n().TLang("en", "admin.oauth.err_denied"));
  attachAdminOAuthLoginExtra(testing::MakeRequest("/admin/login?err=whatever"), &d);
  EXPECT_EQ(d.Error, render::GetI18n().TLang("en", "admin.oauth.err_failed"));

  // A trailing slash makes the section not ready. That turns off both page flags and
  // LocalLoginDisabled, even though DisableLocalLogin is still set.
  cfg.OAuth2->RedirectURI = "https://d.example/admin/oauth/callback/";
  PublishConfig(std::make_shared<const Config>(cfg));
  EXPECT_FALSE(LocalLoginDisabled());
  attachAdminOAuthLoginExtra(testing::MakeRequest("/admin/login"), &d);
  EXPECT_FALSE(d.Extra["oauth_ready"].AsBool());
  EXPECT_FALSE(d.Extra["oauth_disable_local"].AsBool());
}

}  // namespace
}  // namespace tq::admin
