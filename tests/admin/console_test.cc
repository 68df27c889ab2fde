// The console's sub-paths, its page table and menu, and the time format.
#include "admin/console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "admin_fixture.h"

namespace tq::admin {
namespace {

// Table-driven checks of small console helpers: adminSubPath's prefix stripping, the
// FindConsolePage table and IsConsoleEndpoint, the menu that ConsolePageData builds from the
// registered handlers, and formatUnixTime. The menu test changes the process-wide handler set
// through SetConsoleHandlers and clears it both first and last, so its result does not depend on
// which tests ran before. The time test pins TZ to UTC and afterwards restores the earlier value
// or its absence, calling tzset each time so that the C library rereads the zone.
TEST(AdminSubPath, StripsThePrefixAndOneTrailingSlash) {
  const struct {
    const char* path;
    const char* want;
  } kCases[] = {
      {"/admin", "/"},           {"/admin/", "/"},          {"/admin/nav", "/nav"},
      {"/admin/nav/", "/nav"},   {"/admin/nav//", "/nav/"}, {"/admin/Nav", "/Nav"},
      {"/admin/database/migrate", "/database/migrate"},   {"/adminx", "x"},
  };
  // The cases show the rules: the prefix is cut by length rather than at a path boundary
  // ("/adminx" gives "x"), only one trailing slash is removed ("/admin/nav//" keeps "/nav/"), and
  // case is kept.
  for (const auto& c : kCases) EXPECT_EQ(adminSubPath(c.path), c.want) << c.path;
}

TEST(ConsolePages, TheTableNamesEveryPageOnce) {
  const struct {
    const char* sub;
    const char* tmpl;
    const char* active;
    const char* title;
  } kCases[] = {
      {"/", "admin_dashboard.html", "dashboard", "admin.dashboard"},
      {"/share-config", "admin_share.html", "share", "admin.share_config"},
      {"/directories-stats", "admin_dir_stats.html", "dir-stats", "admin.dir_stats"},
      {"/database/migrate", "admin_migration.html", "database-migrate", "admin.db_migrate"},
      {"/software-upgrade", "software_upgrade.html", "software-upgrade", "admin_ota_title"},
      {"/community-bots", "admin_im_notify.html", "im-notify", "admin.im_notify_title"},
      {"/product-agreement", "admin_product_agreement.html", "product-agreement", "admin.nav.product_agreement"},
  };
  // Each served sub-path must map to exactly the template, menu key and title key listed.
  for (const auto& c : kCases) {
    const ConsolePage* p = FindConsolePage(c.sub);
    ASSERT_NE(p, nullptr) << c.sub;
    EXPECT_STREQ(p->tmpl, c.tmpl) << c.sub;
    EXPECT_STREQ(p->active, c.active) << c.sub;
    EXPECT_STREQ(p->title_key, c.title) << c.sub;
  }
  // The lookup is case-sensitive ("/Nav" is absent), and endpoints such as "/ota-list" are not
  // pages.
  for (const char* none : {"/ai", "/ai-usage", "/Nav", "/login", "/ota-list"}) {
    EXPECT_EQ(FindConsolePage(none), nullptr) << none;
  }
  // These two sub-paths are console endpoints without page-table entries; "/settings" is neither.
  EXPECT_TRUE(IsConsoleEndpoint("/ota-download-status"));
  EXPECT_TRUE(IsConsoleEndpoint("/version-dismiss"));
  EXPECT_FALSE(IsConsoleEndpoint("/settings"));
}

TEST(ConsolePageData, TheMenuListsTheServedPagesOnceEach) {
  SetConsoleHandlers({});
  render::TemplateData d = ConsolePageData(testing::MakeRequest("/admin"), "admin.dashboard", "dashboard");
  EXPECT_EQ(d.AdminActive, "dashboard");
  EXPECT_TRUE(d.FooterShowDevVersion);
  EXPECT_FALSE(d.ShowCustomFooterEmbed);
  EXPECT_FALSE(d.IsAdmin);
  auto keys = [](const render::TemplateData& data) {
    std::vector<std::string> out;
    // A "*" is appended to the active entry, so one vector comparison checks both the order and
    // which entry is marked active.
    for (const tpl::Value& e : data.Extra.at("admin_menu").AsList()) {
      out.push_back(e.Find("key")->AsString());
      if (e.Find("active")->AsBool()) out.back() += "*";
    }
    return out;
  };
  // With no handlers, only the dashboard and the product agreement appear in the menu.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"dashboard*", "product-agreement"}));

  ConsoleHandlers h;
  h.pages["/share-config"] = [](const Request&, Response&) {};
  h.pages["/share"] = [](const Request&, Response&) {};
  h.pages["/im-notify"] = [](const Request&, Response&) {};
  SetConsoleHandlers(std::move(h));
  d = ConsolePageData(testing::MakeRequest("/admin/share"), "admin.share_config", "share");
  // Registering both "/share-config" and "/share" yields a single "share" entry, and im-notify
  // comes after product-agreement rather than in sorted key order, so the menu follows its own
  // fixed order and lists only pages that have handlers.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"dashboard", "share*", "product-agreement", "im-notify"}));
  SetConsoleHandlers({});
}

TEST(FormatUnixTime, LocalMinutesOrTheDash) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // The UTC zone makes the output independent of the machine's local zone.
  EXPECT_EQ(formatUnixTime(1772874300), "2026-03-07 09:05");
  EXPECT_EQ(formatUnixTime(1), "1970-01-01 00:00");
  // Zero and negative times give the dash rather than a formatted epoch time.
  EXPECT_EQ(formatUnixTime(0), "\xE2\x80\x94");
  EXPECT_EQ(formatUnixTime(-5), "\xE2\x80\x94");
  // getenv's pointer is read into saved before setenv, since setenv may invalidate it.
  if (old != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tq::admin
