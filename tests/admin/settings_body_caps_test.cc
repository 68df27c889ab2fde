// The body caps of the settings endpoints agree with their handlers: each is
// below the server-wide limit, and a body just past it gets the same answer
// from the cap table's refusal as from the handler itself.
#include "admin/settings_body_caps.h"

#include <gtest/gtest.h>

#include <set>

#include "admin/nav_share_pages.h"
#include "admin/oauth_flow.h"
#include "admin/site_settings_page.h"
#include "admin/uploads.h"
#include "pages_fixture.h"
#include "upload_request.h"

namespace tq::admin {
namespace {

using namespace testing;

class SettingsBodyCapsTest : public ConsolePagesTest {};

// For each endpoint, a body one byte past its cap goes both to the real handler and to the cap's
// too_large callback, and the two answers must match in status and body.
TEST_P(SettingsBodyCapsTest, CapsMatchTheHandlersRefusals) {
  const struct {
    const char* path;
    Handler handler;
    bool upload;
  } kEndpoints[] = {
      {"/api/admin/settings", HandleAdminSettingsAPI, false},
      {"/api/admin/nav", HandleAdminNavAPI, false},
      {"/api/admin/share", HandleAdminShareAPI, false},
      {"/api/admin/share-config", HandleAdminShareAPI, false},
      {"/api/admin/logo-upload", HandleAdminLogoUpload, true},
      {"/api/admin/favicon", HandleAdminFaviconUpload, true},
      {"/api/admin/favicon/clear", HandleAdminFaviconClear, false},
      {"/api/admin/oauth/unlink", HandleAdminOAuthUnlinkAPI, false},
  };
  std::vector<SettingsBodyCap> caps = SettingsBodyCaps();
  std::set<std::string> paths;
  // Each path may appear only once, and each cap must be positive and below 64 MiB (67108864
  // bytes).
  for (const SettingsBodyCap& c : caps) {
    EXPECT_TRUE(paths.insert(c.path).second) << c.path;
    EXPECT_GT(c.max_bytes, 0u) << c.path;
    EXPECT_LT(c.max_bytes, 64u * 1024 * 1024) << c.path;
  }
  // The OAuth status path must have a cap too, though it has no entry in the endpoint list.
  EXPECT_EQ(paths.count("/api/admin/oauth/status"), 1u);
  // OAuth2 is enabled with every required field filled, so the unlink handler runs against an
  // enabled OAuth configuration when it gets the oversized body.
  EditConfig([](Config* c) {
    OAuth2Config o;
    o.Enabled = true;
    o.ClientID = o.ClientSecret = o.AuthorizeURL = o.TokenURL = o.UserinfoURL = "http://x";
    o.RedirectURI = "http://x/admin/oauth/callback";
    c->OAuth2 = o;
  });
  for (const auto& e : kEndpoints) {
    auto it = std::find_if(caps.begin(), caps.end(), [&](const SettingsBodyCap& c) { return c.path == e.path; });
    ASSERT_NE(it, caps.end()) << e.path;
    const std::string body(it->max_bytes + 1, 'x');
    // File endpoints get a multipart upload of the oversized content and the rest a JSON post;
    // both carry the fixture's session cookie.
    Request req = e.upload ? MakeUpload(e.path, "file", "a.png", body, cookie_)
                           : MakePost(e.path, "application/json", body, cookie_);
    Response from_handler, from_cap;
    e.handler(req, from_handler);
    it->too_large(req, from_cap);
    EXPECT_EQ(from_handler.status, from_cap.status) << e.path;
    EXPECT_EQ(from_handler.body, from_cap.body) << e.path;
  }
}

// Only the SQLite engine is instantiated for this suite.
INSTANTIATE_TEST_SUITE_P(SQLite, SettingsBodyCapsTest, ::testing::Values(DBEngine::kSQLite),
                         testing_db::EngineName);

}  // namespace
}  // namespace tq::admin
