// The top navigation and share bar editors: cleaning of links, the link
// address rule and the link caps, the bar flag, and both APIs and pages.
#include "admin/nav_share_pages.h"

#include <gtest/gtest.h>

#include "core/site_identity.h"
#include "core/site_settings.h"
#include "pages_fixture.h"

namespace tq::admin {
namespace {

using namespace testing;

// Schemes are matched without regard to case or leading blanks. A tab inside "javascript" or any
// control byte is refused. Empty, fragment-only, query-only, relative and protocol-relative
// addresses pass, while tel: is refused.
TEST(IsAllowedLinkURL, AllowsWebMailAndSiteAddressesOnly) {
  const struct {
    const char* url;
    bool ok;
  } kCases[] = {
      {"https://example.com/a", true}, {"HTTP://example.com", true},  {"mailto:team@example.com", true},
      {"/guide/intro.md", true},       {"guide/intro.md", true},      {"#", true},
      {"?q=1", true},                  {"//cdn.example.com/x", true}, {"", true},
      {"javascript:alert(1)", false},  {" JavaScript:alert(1)", false}, {"java\tscript:alert(1)", false},
      {"data:text/html,x", false},     {"vbscript:x", false},         {"file:///etc/passwd", false},
      {"tel:123", false},              {"a\x01b", false},
  };
  // Each failing row reports its URL.
  for (const auto& c : kCases) EXPECT_EQ(IsAllowedLinkURL(c.url), c.ok) << c.url;
}

// Builds a visible top-level link with no children unless told otherwise.
TopNavLink Link(std::string text, std::string url, std::string target = "", bool visible = true,
                std::vector<TopNavChild> children = {}) {
  TopNavLink l;
  l.Text = std::move(text);
  l.URL = std::move(url);
  l.Target = std::move(target);
  l.Visible = visible;
  l.Children = std::move(children);
  return l;
}

// Text and URLs are trimmed, and blank-text links are dropped even if they have children. A child
// with a blank URL is dropped, so "Lost", left without children or a URL, goes too, while "Menu"
// keeps its good child and gets "#". Of six links, four remain. Targets other than the exact
// "_blank" become "_self", so both "_BLANK" and " _blank" are changed. Hidden links are kept.
TEST(CleanTopNavLinks, TrimsDropsAndFixesTargets) {
  TopNavChild good{" Child ", " /c ", 2, true, "_blank"};
  TopNavChild no_url{"Orphan", " ", 1, true, ""};
  std::vector<TopNavLink> in = {
      Link(" Home ", " / ", "_BLANK"),
      Link("Menu", "", "", true, {no_url, good}),
      Link("Lost", "", "", true, {no_url}),
      Link("   ", "/x", "", true, {good}),
      Link("Ext", "https://example.com", " _blank"),
      Link("New", "https://example.com", "_blank", false),
  };
  // Sorting is not part of cleaning; the output keeps input order, and GetTopNavLinks sorts by
  // order later.
  Result<std::vector<TopNavLink>> out = cleanTopNavLinks(in);
  ASSERT_TRUE(out.ok()) << out.status().message();
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[0].Text, "Home");
  EXPECT_EQ((*out)[0].URL, "/");
  EXPECT_EQ((*out)[0].Target, "_self");
  EXPECT_EQ((*out)[1].URL, "#");
  ASSERT_EQ((*out)[1].Children.size(), 1u);
  EXPECT_EQ((*out)[1].Children[0].Text, "Child");
  EXPECT_EQ((*out)[1].Children[0].URL, "/c");
  EXPECT_EQ((*out)[1].Children[0].Target, "_blank");
  EXPECT_EQ((*out)[2].Target, "_self");
  EXPECT_EQ((*out)[3].Target, "_blank");
  EXPECT_FALSE((*out)[3].Visible);
}

// One bad URL, even in a child, refuses the whole list, and the message quotes the URL. The link
// cap admits exactly kMaxTopNavLinks, and one more is refused. A blank-text extra is dropped
// before counting. Children have their own cap, named after their parent.
TEST(CleanTopNavLinks, RefusesSchemesAndTooManyLinks) {
  Result<std::vector<TopNavLink>> bad = cleanTopNavLinks({Link("X", "javascript:alert(1)")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "link URL must be http(s), site-relative or mailto: javascript:alert(1)");
  TopNavChild evil{"Evil", "data:text/html,<script>x</script>", 0, true, ""};
  EXPECT_FALSE(cleanTopNavLinks({Link("Menu", "", "", true, {evil})}).ok());

  std::vector<TopNavLink> many(kMaxTopNavLinks, Link("L", "/l"));
  EXPECT_TRUE(cleanTopNavLinks(many).ok());
  many.push_back(Link("L", "/l"));
  EXPECT_EQ(cleanTopNavLinks(many).status().message(), "too many links (max 50)");
  // Dropped links do not count.
  many.back() = Link(" ", "/l");
  EXPECT_TRUE(cleanTopNavLinks(many).ok());
  std::vector<TopNavChild> kids(kMaxTopNavChildren + 1, TopNavChild{"c", "/c", 0, true, ""});
  EXPECT_EQ(cleanTopNavLinks({Link("Menu", "", "", true, kids)}).status().message(),
            "too many links under \"Menu\" (max 30)");
}

// JSON true and any nonzero number count as on. Strings are trimmed and case-folded and must be
// "1", "true", "on" or "yes", so "2" is off. Null, arrays, objects and a null pointer are off.
TEST(ParseShareBarFlag, ReadsEachKindOfValue) {
  const struct {
    const char* json;
    bool on;
  } kCases[] = {
      {"true", true},    {"1", true},        {"2.5", true},      {"\"1\"", true},   {"\" TRUE \"", true},
      {"\"On\"", true},  {"\"yes\"", true},  {"false", false},   {"0", false},      {"\"0\"", false},
      {"\"no\"", false}, {"\"off\"", false}, {"\"\"", false},    {"null", false},   {"[1]", false},
      {"{}", false},     {"\"2\"", false},
  };
  for (const auto& c : kCases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(parseShareBarFlag(&v), c.on) << c.json;
  }
  EXPECT_FALSE(parseShareBarFlag(nullptr));
}

// Fixture with a signed-in console session in cookie_; a last argument of false to Call makes the
// request get 401.
class NavShareTest : public ConsolePagesTest {};

// Links are stored in the order sent: B, A, Menu. A link sent without "visible" is stored hidden,
// and Menu, sent without a URL, gets "#". The public list drops the hidden A and sorts by order,
// so Menu, with no order, comes before B at 2.
TEST_P(NavShareTest, NavSavesCleanedLinksInTheirOrder) {
  Response saved = Call(HandleAdminNavAPI, "POST", "/api/admin/nav",
                        "{\"top_nav\":{\"links\":[{\"text\":\"B\",\"url\":\"/b\",\"order\":2,\"visible\":true},"
                        "{\"text\":\"A\",\"url\":\"/a\",\"order\":1},"
                        "{\"text\":\"Menu\",\"children\":[{\"text\":\"C\",\"url\":\"/c\",\"visible\":true}],\"visible\":true}]}}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Body(saved)["message"], "saved");
  const std::vector<TopNavLink>& stored = GetConfig()->Nav.TopNav.Links;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].Text, "B");
  EXPECT_FALSE(stored[1].Visible);  // sent without visible
  EXPECT_EQ(stored[2].URL, "#");
  std::vector<TopNavLink> shown = GetTopNavLinks();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].Text, "Menu");  // sorted by order on the public pages
  EXPECT_EQ(shown[1].Text, "B");

  Json got = Body(Call(HandleAdminNavAPI, "GET", "/api/admin/nav"));
  EXPECT_EQ(got["data"]["top_nav"]["links"].size(), 3u);
  // The GET also reports where the settings cache file lives.
  EXPECT_EQ(got["data"]["cache_path"], "./cache/site_settings.json");

  // A refused save changes nothing.
  for (const char* body : {"[1]", "{\"top_nav\":{\"links\":[{\"text\":5}]}}", "{\"top_nav\":3}"}) {
    Response r = Call(HandleAdminNavAPI, "POST", "/api/admin/nav", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Body(r)["message"], "invalid json") << body;
  }
  Response evil = Call(HandleAdminNavAPI, "POST", "/api/admin/nav",
                       "{\"top_nav\":{\"links\":[{\"text\":\"X\",\"url\":\"javascript:alert(1)\"}]}}");
  EXPECT_EQ(evil.status, 400);
  EXPECT_EQ(GetConfig()->Nav.TopNav.Links.size(), 3u);

  // A body without top_nav saves an empty list.
  ASSERT_EQ(Call(HandleAdminNavAPI, "POST", "/api/admin/nav", "{}").status, 200);
  EXPECT_TRUE(GetConfig()->Nav.TopNav.Links.empty());
  EXPECT_EQ(Call(HandleAdminNavAPI, "DELETE", "/api/admin/nav").status, 405);
  EXPECT_EQ(Call(HandleAdminNavAPI, "GET", "/api/admin/nav", "", false).status, 401);
}

// The defaults have the bar on and 20 platforms enabled. Unknown platform names are ignored, and
// the answer always lists all 20 platforms, with unnamed ones false. Leaving out "platforms" turns
// every platform off, and leaving out the flag turns the bar off. A platform value "yes" is
// refused, unlike the same string for the flag.
TEST_P(NavShareTest, ShareSavesTheBarAndPlatforms) {
  Json fresh = Body(Call(HandleAdminShareAPI, "GET", "/api/admin/share"));
  EXPECT_EQ(fresh["data"]["share_bar_enabled"], true);
  EXPECT_EQ(fresh["data"]["enabled_count"], 20);

  Response saved = Call(HandleAdminShareAPI, "POST", "/api/admin/share",
                        "{\"share_bar_enabled\":\" Yes \",\"platforms\":{\"x\":true,\"email\":true,\"myspace\":true}}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json j = Body(saved);
  EXPECT_EQ(j["message"], "Share settings saved.");
  EXPECT_EQ(j["data"]["share_bar_enabled"], true);
  EXPECT_EQ(j["data"]["enabled_count"], 2);
  EXPECT_EQ(j["data"]["platforms"].size(), 20u);
  EXPECT_EQ(j["data"]["platforms"]["x"], true);
  EXPECT_EQ(j["data"]["platforms"]["wechat"], false);
  EXPECT_TRUE(IsShareBarEnabled());

  // The share-config path reaches the same handler.
  ASSERT_EQ(Call(HandleAdminShareAPI, "POST", "/api/admin/share-config", "{\"platforms\":{\"x\":true}}").status, 200);
  EXPECT_FALSE(IsShareBarEnabled());
  ASSERT_EQ(Call(HandleAdminShareAPI, "POST", "/api/admin/share", "{\"share_bar_enabled\":true}").status, 200);
  EXPECT_TRUE(IsShareBarEnabled());
  EXPECT_EQ(Body(Call(HandleAdminShareAPI, "GET", "/api/admin/share"))["data"]["enabled_count"], 0);

  EXPECT_EQ(Call(HandleAdminShareAPI, "POST", "/api/admin/share", "{\"platforms\":{\"x\":\"yes\"}}").status, 400);
  EXPECT_EQ(Call(HandleAdminShareAPI, "PUT", "/api/admin/share").status, 405);
}

// Both pages render inside the console shell. The share page marks saved platforms as checked and
// leaves others unchecked, shows the enabled count, and uses display names rather than keys.
TEST_P(NavShareTest, PagesRenderInTheShell) {
  Request nav_req = MakeRequest("/admin/nav", "GET", cookie_);
  Response nav;
  renderAdminNav(nav_req, nav);
  ASSERT_EQ(nav.status, 200);
  EXPECT_NE(nav.body.find("data-tqa-nav-list"), std::string::npos);
  EXPECT_NE(nav.body.find("Top navigation"), std::string::npos);

  ASSERT_EQ(Call(HandleAdminShareAPI, "POST", "/api/admin/share",
                 "{\"share_bar_enabled\":true,\"platforms\":{\"wechat\":true,\"x\":true}}")
                .status,
            200);
  Request share_req = MakeRequest("/admin/share", "GET", cookie_);
  Response share;
  renderAdminShare(share_req, share);
  ASSERT_EQ(share.status, 200);
  EXPECT_NE(share.body.find("value=\"wechat\" checked"), std::string::npos);
  EXPECT_NE(share.body.find("value=\"qq\">"), std::string::npos);
  EXPECT_NE(share.body.find(">2 on<"), std::string::npos);
  EXPECT_NE(share.body.find("WeChat"), std::string::npos);
}

// This suite runs only on SQLite.
INSTANTIATE_TEST_SUITE_P(SQLite, NavShareTest, ::testing::Values(DBEngine::kSQLite),
                         testing_db::EngineName);

}  // namespace
}  // namespace tq::admin
