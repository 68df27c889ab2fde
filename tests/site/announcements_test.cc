// The announcements store and the public "/announcements" page, on SQLite
// and MariaDB.
#include "site/announcements.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "core/db_fixture.h"
#include "core/schema.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/site_pages.h"

namespace tq::site {
namespace {

class AnnouncementsTest : public testing_db::DBFixture {
 protected:
  // The order of steps matters. The schema exists before any save, and the template directory is
  // linked and a two-key English pack written before InitI18n and InitTemplates read them. Page
  // hooks are cleared before the site hooks are installed, and the resets drop state left behind
  // by an earlier test.
  void SetUp() override {
    DBFixture::SetUp();
    // A skipped or failed base setup leaves no database to prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    Publish(TestConfig());
    EnsureSchema(GetDB().get());
    std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/template", "template");
    std::filesystem::create_directories("language/en");
    std::ofstream("language/en/common.json")
        << R"({"announcements.page_title":"News","announcements.not_found":"No such notice"})";
    render::TestResetI18n();
    TestResetSitePages();
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
    render::SetPageHooks({});
    InstallSitePageHooks();
  }
  // Clears hooks and the cached language and page state before the base class drops the database,
  // so the next test starts from nothing.
  void TearDown() override {
    render::SetPageHooks({});
    render::TestResetI18n();
    TestResetSitePages();
    DBFixture::TearDown();
  }

  // Saves as user 7 with no nav colour. A failure is recorded as a test failure and returns 0.
  int64_t Save(int64_t id, const std::string& title, int64_t status = 1, bool nav = false, int64_t sort = 0,
               const std::string& body = "<p>text</p>") {
    Result<int64_t> r = SaveAnnouncementAdmin(id, 7, nav, "", sort, status, title, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : 0;
  }
  // Writes the time directly, so ordering by publication is fixed rather than depending on the
  // clock.
  void SetPublishedAt(int64_t id, int64_t t) {
    ASSERT_TRUE(GetDB()->Exec("UPDATE tq_announcements SET published_at = ? WHERE id = ?", {t, id}).ok());
  }
  // Calls the handler directly, with path set to the target up to any query.
  static Response Get(const std::string& target, const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    Response res;
    HandlePublicAnnouncements(req, res);
    return res;
  }
};

// Only #rgb or #rrggbb is kept, trimmed and lowercased. Colour names, four digits, a missing #,
// trailing text and empty input all give "".
TEST(NormalizeNavTextColor, Forms) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{" #ABC ", "#abc"}, {"#a1b2c3", "#a1b2c3"}, {"red", ""}, {"#abcd", ""}, {"abc", ""},
                {"#abc;x", ""},     {"", ""}};
  for (const auto& c : kCases) EXPECT_EQ(NormalizeNavTextColor(c.in), c.out) << c.in;
}

TEST(SanitizeAnnouncementTitle, TagsReferencesAndLength) {
  EXPECT_EQ(sanitizeAnnouncementTitle(" <b>News</b> &amp; more "), "News & more");
  EXPECT_EQ(sanitizeAnnouncementTitle("<i></i><br>"), "");
  std::string long_title;
  for (int i = 0; i < 250; ++i) long_title += "公";
  // 250 three-byte characters are cut to 200 characters, which is 600 bytes.
  EXPECT_EQ(sanitizeAnnouncementTitle(long_title).size(), 200u * 3);
}

TEST_P(AnnouncementsTest, SavingChecksAndCleans) {
  const struct {
    const char* title;
    const char* body;
    const char* error;
  } kRefused[] = {
      {"<b></b>", "<p>x</p>", "标题不能为空"},
      {"T", "<p> </p>", "正文不能为空"},
      {"T", "<script></script>", "正文不能为空"},
  };
  // A title made only of tags is empty after cleaning. So is a body of blank text or of a script
  // element alone. The store's own messages are compared exactly as they stand.
  for (const auto& c : kRefused) {
    Result<int64_t> r = SaveAnnouncementAdmin(0, 1, false, "", 0, 1, c.title, c.body);
    ASSERT_FALSE(r.ok()) << c.title;
    EXPECT_EQ(r.status().message(), c.error) << c.title << " " << c.body;
  }
  // One byte over a 32768-byte limit.
  Result<int64_t> big = SaveAnnouncementAdmin(0, 1, false, "", 0, 1, "T", std::string(32769, 'b'));
  EXPECT_EQ(big.status().message(), "page body too long");
  Result<int64_t> missing = SaveAnnouncementAdmin(5, 1, false, "", 0, 1, "T", "x");
  EXPECT_EQ(missing.status().message(), "not found");
  Result<AnnouncementPage<AnnouncementAdminRow>> none = ListAnnouncementsAdmin(1, 200);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0) << "nothing was written";

  int64_t id = Save(0, "<b>News</b> &amp; more", 2, true, -3,
                    "<script>x</script><img src=x onerror=alert(1)><a href=javascript:y>l</a>");
  Result<AnnouncementAdminRow> row = GetAnnouncementAdmin(id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Title, "News & more");
  // Cleaning on save drops the script tag but keeps its text. It also removes onerror and the
  // javascript: href, and puts quotes around src.
  EXPECT_EQ(row->Body, "x<img src=\"x\"><a>l</a>");
  EXPECT_EQ(row->Status, 0) << "a status other than 1 is a draft";
  EXPECT_EQ(row->PublishedAt, 0);
  EXPECT_EQ(row->SortOrder, -3);
  EXPECT_TRUE(row->ShowInNav);
  EXPECT_EQ(row->CreatedBy, 7);
  EXPECT_GT(row->CreatedAt, 0);
  // A later save by user 9, with a colour that is normalised on the way in.
  ASSERT_TRUE(SaveAnnouncementAdmin(id, 9, false, " #ABC ", 4, 1, "T2", "<p>b</p>").ok());
  row = GetAnnouncementAdmin(id);
  EXPECT_EQ(row->NavTextColor, "#abc");
  EXPECT_EQ(row->CreatedBy, 7) << "the author stays";
  EXPECT_EQ(GetAnnouncementAdmin(0).status().message(), "invalid id");
  EXPECT_EQ(GetAnnouncementAdmin(id + 100).status().message(), "not found");
}

// The publication time is set by hand to 1000, then the item is taken down and put back, and both
// saves keep 1000. A draft that is published later takes its time from the clock.
TEST_P(AnnouncementsTest, FirstPublicationTimeStays) {
  int64_t id = Save(0, "A", 1);
  SetPublishedAt(id, 1000);
  Save(id, "A", 0);
  EXPECT_EQ(GetAnnouncementAdmin(id)->PublishedAt, 1000);
  EXPECT_EQ(GetAnnouncementPublic(id).status().message(), "not found") << "a draft is not public";
  Save(id, "A", 1);
  EXPECT_EQ(GetAnnouncementAdmin(id)->PublishedAt, 1000);
  int64_t draft = Save(0, "B", 0);
  Save(draft, "B", 1);
  EXPECT_GT(GetAnnouncementAdmin(draft)->PublishedAt, 1000) << "a draft's first publication sets it";
}

TEST_P(AnnouncementsTest, NavigationListOrderAndLimit) {
  // Sort values cycle through 0, 1 and 2, so nine of these items share sort 0.
  for (int i = 0; i < 25; ++i) Save(0, "N" + std::to_string(i), 1, true, i % 3);
  Save(0, "hidden", 1, false);
  Save(0, "draft", 0, true);
  // A row with a blank title and sort -1, so it comes first, plus a colour name that the
  // normaliser refuses.
  ASSERT_TRUE(GetDB()->Exec("INSERT INTO tq_announcements (show_in_nav, status, title, body, sort_order, "
                            "nav_text_color) VALUES (1, 1, '   ', 'b', -1, 'red')").ok());
  // The limits 0, -1 and 21 are not taken as given and fall back to 8. The blank-titled row is
  // then removed after the limit is applied, leaving 7.
  for (int limit : {0, -1, 21}) {
    Result<std::vector<AnnouncementSummary>> l = ListAnnouncementsNav(limit);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->size(), 7u) << limit << ": 8 rows, the blank title dropped after the limit";
  }
  Result<std::vector<AnnouncementSummary>> all = ListAnnouncementsNav(20);
  // Twenty rows minus the blank one. Within sort 0, N24 comes before N21, so later-saved rows come
  // first.
  ASSERT_EQ(all->size(), 19u);
  EXPECT_EQ((*all)[0].Title, "N24");
  EXPECT_EQ((*all)[0].SortOrder, 0);
  EXPECT_EQ((*all)[1].Title, "N21");
}

TEST_P(AnnouncementsTest, PublicListPagesAndCounts) {
  for (int i = 0; i < 26; ++i) {
    int64_t id = Save(0, "P" + std::to_string(i));
    // Publication times from 1000 to 1025 make P25 the newest.
    SetPublishedAt(id, 1000 + i);
  }
  Save(0, "draft", 0);
  Result<AnnouncementPage<AnnouncementSummary>> first = ListAnnouncementsPublic(0, 25);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Total, 26);
  EXPECT_EQ(first->Rows.size(), 25u);
  EXPECT_EQ(first->Rows[0].Title, "P25");
  EXPECT_EQ(ListAnnouncementsPublic(2, 25)->Rows.size(), 1u);
  // Size 0 falls back to 20 rows; page 0 above was read as page 1.
  EXPECT_EQ(ListAnnouncementsPublic(1, 0)->Rows.size(), 20u);
  Result<AnnouncementPage<AnnouncementSummary>> far =
      ListAnnouncementsPublic(std::numeric_limits<int64_t>::max(), 100);
  ASSERT_TRUE(far.ok());
  EXPECT_TRUE(far->Rows.empty());
  EXPECT_EQ(ListAnnouncementsAdmin(1, 1000)->Rows.size(), 27u) << "a size above 200 means 100";

  Response p1 = Get("/announcements");
  ASSERT_EQ(p1.status, 200) << p1.body;
  EXPECT_NE(p1.body.find("<title>News · "), std::string::npos);
  // With 26 items and 25 to a public page there is a next link, and page 1 has no previous link.
  EXPECT_NE(p1.body.find("href=\"/announcements?page=2\" rel=\"next\""), std::string::npos);
  EXPECT_EQ(p1.body.find("rel=\"prev\""), std::string::npos);
  // Zero, negative, non-numeric and over-long page values all render the first list page, and so
  // does a non-numeric id.
  for (const char* q : {"?page=0", "?page=-3", "?page=abc", "?page=99999999999999999999", "?id=abc"}) {
    Response r = Get(std::string("/announcements") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body.find("rel=\"prev\""), std::string::npos) << q;
    EXPECT_NE(r.body.find(">P25</a>"), std::string::npos) << q;
  }
  Response p2 = Get("/announcements?page=2");
  EXPECT_NE(p2.body.find("href=\"/announcements?page=1\" rel=\"prev\""), std::string::npos);
  EXPECT_EQ(p2.body.find("rel=\"next\""), std::string::npos);
  EXPECT_NE(p2.body.find(">P0</a>"), std::string::npos);
  // The largest page number still renders, without a next link.
  Response huge = Get("/announcements?page=9223372036854775807");
  EXPECT_EQ(huge.status, 200);
  EXPECT_EQ(huge.body.find("rel=\"next\""), std::string::npos);
  ASSERT_TRUE(DeleteAnnouncementAdmin(1).ok());
  EXPECT_EQ(Get("/announcements").body.find("rel=\"next\""), std::string::npos) << "25 left: one page";
}

TEST_P(AnnouncementsTest, PublicItemPage) {
  // The title's entities are decoded on save and escaped again in the page title. The body keeps
  // its allowed tags and loses onerror.
  int64_t id = Save(0, "Launch &lt;day&gt;", 1, false, 0, "<p>We <b>launched</b>.</p><img src=x onerror=alert(1)>");
  int64_t draft = Save(0, "Secret", 0);
  Response r = Get("/announcements?id=" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<title>Launch &lt;day&gt; · "), std::string::npos);
  EXPECT_NE(r.body.find("<p>We <b>launched</b>.</p><img src=\"x\">"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("onerror"), std::string::npos);
  // A draft, a missing id and the largest possible id all render the list with the not-found
  // message, and never the draft's title.
  for (const std::string& q : {std::to_string(draft), std::string("987654"), std::string("9223372036854775807")}) {
    Response gone = Get("/announcements?id=" + q);
    EXPECT_EQ(gone.status, 200) << q;
    EXPECT_NE(gone.body.find("No such notice"), std::string::npos) << q;
    EXPECT_EQ(gone.body.find("Secret"), std::string::npos) << q;
    EXPECT_NE(gone.body.find("Launch &lt;day&gt;"), std::string::npos) << q;
  }
  // A body stored by hand is cleaned again when shown.
  ASSERT_TRUE(GetDB()->Exec("UPDATE tq_announcements SET body = ? WHERE id = ?",
                            {"<script>alert(1)</script><svg onload=alert(2)>ok", id}).ok());
  Result<AnnouncementDetail> d = GetAnnouncementPublic(id);
  ASSERT_TRUE(d.ok());
  // The script text stays while its tags and the svg element go.
  EXPECT_EQ(d->Body, "alert(1)ok");
  // HEAD is served like GET. Other methods get 405 with a plain-text body, and a subpath is not
  // handled as this page.
  EXPECT_EQ(Get("/announcements", "HEAD").status, 200);
  Response post = Get("/announcements", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "Method Not Allowed\n");
  EXPECT_EQ(Get("/announcements/1").status, 404);
}

TEST_P(AnnouncementsTest, NavigationBarShowsPublishedMarkedItems) {
  int64_t id = Save(0, "Big news", 1, true);
  // The second save sets #C00, which the link shows lowercased.
  ASSERT_TRUE(SaveAnnouncementAdmin(id, 1, true, "#C00", 0, 1, "Big news", "<p>x</p>").ok());
  Save(0, "Quiet", 1, false);
  Response r = Get("/announcements");
  EXPECT_NE(r.body.find("href=\"/announcements?id=" + std::to_string(id) + "\" style=\"color: #c00\""),
            std::string::npos)
      << r.body;
  // The item not marked for navigation has no entry in the bar.
  EXPECT_EQ(r.body.find("bx-bell\" aria-hidden=\"true\"></i> Quiet"), std::string::npos);
}

TEST_P(AnnouncementsTest, DeleteAndNoDatabase) {
  int64_t id = Save(0, "D");
  EXPECT_EQ(DeleteAnnouncementAdmin(0).message(), "invalid id");
  ASSERT_TRUE(DeleteAnnouncementAdmin(id).ok());
  ASSERT_TRUE(DeleteAnnouncementAdmin(id).ok()) << "a missing row is no error";
  // With the database closed, listings come back empty and still succeed. Reads of one item and
  // all writes fail with an error, and the page still renders.
  ASSERT_TRUE(CloseDB().ok());
  EXPECT_TRUE(ListAnnouncementsNav(8)->empty());
  EXPECT_EQ(ListAnnouncementsPublic(1, 20)->Total, 0);
  EXPECT_EQ(ListAnnouncementsAdmin(1, 20)->Total, 0);
  EXPECT_EQ(GetAnnouncementPublic(1).status().message(), "database unavailable");
  EXPECT_EQ(GetAnnouncementAdmin(1).status().message(), "database unavailable");
  EXPECT_EQ(SaveAnnouncementAdmin(0, 1, false, "", 0, 1, "T", "x").status().message(), "database unavailable");
  EXPECT_EQ(DeleteAnnouncementAdmin(1).message(), "database unavailable");
  EXPECT_EQ(Get("/announcements").status, 200);
}

TQ_INSTANTIATE_DB_TESTS(AnnouncementsTest);

}  // namespace
}  // namespace tq::site
