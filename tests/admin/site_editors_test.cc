// The site-pages and announcements editors of the console, on SQLite and
// MariaDB: selection, every form action with its redirect, refusals shown on
// the page, and the notices.
#include "admin/site_editors.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/console.h"
#include "admin_fixture.h"
#include "core/urlutil.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/announcements.h"
#include "site/compliance.h"
#include "site/site_pages.h"

namespace tq::admin {
namespace {

using testing::MakePost;
using testing::MakeRequest;

// Each test starts with a signed-in administrator, the i18n catalog and templates loaded from the
// source tree, and site caches reset before and after it.
class SiteEditorsTest : public testing::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    // Nothing more is set up when the engine is skipped or the base setup failed.
    if (IsSkipped() || HasFatalFailure()) return;
    // Links the source tree's language and template directories into the working directory, so the
    // relative paths given to InitI18n and InitTemplates resolve.
    std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/language", "language");
    std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/template", "template");
    // Reset runs before loading and again in TearDown, so no catalog, site-page or compliance
    // state carries from one test to the next.
    Reset();
    render::InitI18n("./language", "en");
    render::InitTemplates("./template/default");
    admin_id_ = AddAdmin("root");
    cookie_ = testing::SessionCookie(admin_id_, "root");
  }
  void TearDown() override {
    Reset();
    ConsoleDBTest::TearDown();
  }
  static void Reset() {
    render::TestResetI18n();
    site::TestResetSitePages();
    site::TestResetCompliance();
  }

  // Posts a urlencoded form with the admin cookie to the site-pages editor, or to the
  // announcements editor when pages is false.
  Response Post(const std::string& target, const std::string& form, bool pages = true) {
    Request req = MakePost(target, "application/x-www-form-urlencoded", form, cookie_);
    Response res;
    pages ? renderAdminSitePages(req, res) : renderAdminAnnouncements(req, res);
    return res;
  }
  Response Get(const std::string& target, bool pages = true) {
    Request req = MakeRequest(target, "GET", cookie_);
    Response res;
    pages ? renderAdminSitePages(req, res) : renderAdminAnnouncements(req, res);
    return res;
  }
  // Returns an empty string when the response has no Location header.
  static std::string Location(const Response& r) {
    auto it = r.headers.find("Location");
    return it == r.headers.end() ? "" : it->second;
  }
  static bool Has(const Response& r, const std::string& s) { return r.body.find(s) != std::string::npos; }

  int64_t admin_id_ = 0;
  std::string cookie_;
};

TEST_P(SiteEditorsTest, SelectionOfPageAndLanguage) {
  ASSERT_TRUE(site::CreateCustomPublicPage("faq", "FAQ", "en").ok());
  const struct {
    const char* target;
    const char* stem;
    const char* lang;
  } kCases[] = {
      {"/admin/site-pages", "about", "en"},
      {"/admin/site-pages?page=nope", "about", "en"},
      {"/admin/site-pages?page=HELP", "about", "en"},
      {"/admin/site-pages?page=%20terms%20", "terms", "en"},
      {"/admin/site-pages?page=FAQ", "faq", "en"},
      {"/admin/site-pages?content_lang=en_US", "about", "en"},
      {"/admin/site-pages?content_lang=ZH", "about", "zh-cn"},
      {"/admin/site-pages?content_lang=..%2F..%2Fetc", "about", "en"},
      {"/admin/site-pages?content_lang=fr", "about", "en"},
      {"/admin/site-pages?lang=zh-cn", "about", "zh-cn"},
  };
  // The page is read from the query after trimming, so " terms " selects terms and FAQ selects the
  // custom page, while HELP and unknown stems fall back to about. For the language, en_US maps to
  // en and ZH to zh-cn; a path-like or unlisted value falls back to en, and the lang parameter is
  // read as well.
  for (const auto& c : kCases) {
    SitePageSelection s = parseAdminSitePageQuery(MakeRequest(c.target));
    EXPECT_EQ(s.Stem, c.stem) << c.target;
    EXPECT_EQ(s.Lang, c.lang) << c.target;
  }
  // On a POST the selection is read from the form body.
  SitePageSelection post = parseAdminSitePageQuery(
      MakePost("/admin/site-pages", "application/x-www-form-urlencoded", "page=privacy&content_lang=zh-cn"));
  EXPECT_EQ(post.Stem, "privacy");
  EXPECT_EQ(post.Lang, "zh-cn");
  // The preview link is the stem's public path, plus lang when one is given; an unknown stem
  // previews /about.
  EXPECT_EQ(adminSitePagePreviewURL("faq", "zh-cn"), "/faq?lang=zh-cn");
  EXPECT_EQ(adminSitePagePreviewURL("nope", ""), "/about");
  std::vector<render::TextMap> langs = adminSitePageLangOptions();
  // Two content languages are offered, with en first.
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0].at("code"), "en");
  EXPECT_EQ(langs[1].at("label"), "简体中文 (zh-cn)");
}

TEST_P(SiteEditorsTest, OverlayFormSavesAndResets) {
  Response get = Get("/admin/site-pages");
  ASSERT_EQ(get.status, 200) << get.body;
  // The title input is capped at 120 characters and prefilled with the page's current title.
  EXPECT_TRUE(Has(get, "name=\"field_page_title\" maxlength=\"120\" value=\"About\""));
  EXPECT_FALSE(Has(get, "data-tqa-flash"));

  Response saved = Post("/admin/site-pages?page=help&content_lang=zh-cn",
                        "field_page_title=%20Hi%20&field_page_body=%3Cp%3Eyo%3C%2Fp%3E%3Cscript%3Ex%3C%2Fscript%3E");
  // A successful save redirects with 303 to the same selection plus saved=1.
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(Location(saved), "/admin/site-pages?page=help&content_lang=zh-cn&saved=1");
  site::PageContent c = site::EffectivePublicPageContent("zh-cn", "help");
  EXPECT_EQ(c["page.title"], "Hi");
  // The title is trimmed, and the body keeps the paragraph but loses the script element, leaving
  // only its text "x".
  EXPECT_EQ(c["page.body"], "<p>yo</p>x");

  Response shown = Get("/admin/site-pages?page=help&content_lang=zh-cn&saved=1&reset=1");
  EXPECT_TRUE(Has(shown, "The page text was saved.")) << shown.body;
  EXPECT_TRUE(Has(shown, "value=\"reset\""));
  // Only saved=1 turns the notice on; saved=true shows none.
  EXPECT_FALSE(Has(Get("/admin/site-pages?page=help&content_lang=zh-cn&saved=true"), "data-tqa-flash"));

  // Empty title and body are stored as empty texts.
  ASSERT_EQ(Post("/admin/site-pages?page=terms&content_lang=en", "action=save").status, 303);
  // A save with no fields stores an empty title rather than keeping the default.
  EXPECT_EQ(site::EffectivePublicPageContent("en", "terms")["page.title"], "");
  Response reset = Post("/admin/site-pages?page=terms&content_lang=en", "action=reset");
  EXPECT_EQ(Location(reset), "/admin/site-pages?page=terms&content_lang=en&reset=1");
  // The reset action removes the overlay, so that page and language have no configured text.
  EXPECT_FALSE(site::PublicPageOverlayConfigured("en", "terms"));

  // A title of 121 characters is one past the cap; the refusal is shown on the page with status
  // 200, not redirected.
  Response refused = Post("/admin/site-pages?page=terms&content_lang=en",
                          "field_page_title=" + std::string(121, 'x'));
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(Has(refused, "data-tqa-flash-error>page title too long<"));
  // A body that is not urlencoded is refused with the general failure message.
  Request bad = MakePost("/admin/site-pages", "text/plain", "field_page_title=x", cookie_);
  Response bad_res;
  renderAdminSitePages(bad, bad_res);
  EXPECT_EQ(bad_res.status, 200);
  EXPECT_TRUE(Has(bad_res, render::GetI18n().TLang("en", "admin.request_failed")));
}

TEST_P(SiteEditorsTest, NavigationCustomPagesAndCompliance) {
  std::string nav = "action=save_nav&nav_enabled_help=1&nav_sort_help=5&nav_sort_terms=many&nav_enabled_terms=1"
                    "&nav_label_about=Us&nav_url_about=https%3A%2F%2Fexample.com";
  Response saved = Post("/admin/site-pages?page=about&content_lang=en", nav);
  EXPECT_EQ(Location(saved), "/admin/site-pages?page=about&content_lang=en&nav_saved=1");
  std::vector<render::SitePageNavItem> items = site::LoadSitePagesNav();
  // Five items are listed, and help comes first with sort 5. Terms, given a word as its sort,
  // takes its position's sort of 20, and the third item, not enabled in the form, is disabled.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].Stem, "help");
  EXPECT_EQ(items[0].Sort, 5);
  EXPECT_EQ(items[1].Stem, "terms");
  EXPECT_EQ(items[1].Sort, 20) << "a word is the position's sort";
  EXPECT_FALSE(items[2].Enabled);
  EXPECT_EQ(items[4].URL, "https://example.com");
  // A javascript: URL and a protocol-relative URL are both refused, with the reason shown on the
  // page.
  Response refused = Post("/admin/site-pages", "action=save_nav&nav_url_help=javascript:alert(1)");
  EXPECT_TRUE(Has(refused, "unsafe url scheme"));
  Response proto = Post("/admin/site-pages", "action=save_nav&nav_url_help=%2F%2Fevil.example");
  EXPECT_TRUE(Has(proto, "protocol-relative url denied"));

  // The custom stem is trimmed and lowercased, and the redirect opens the new page at the
  // public-pages section.
  Response created = Post("/admin/site-pages?content_lang=en", "action=create_custom&custom_stem=%20FAQ&custom_label=Q");
  EXPECT_EQ(Location(created), "/admin/site-pages?page=faq&content_lang=en&custom_created=1#ox-sitepages-public");
  EXPECT_EQ(site::CustomPublicPageLabel("faq"), "Q");
  Response tab = Get("/admin/site-pages?page=faq");
  EXPECT_TRUE(Has(tab, "data-tqa-delete-custom=\"faq\""));
  // Only custom pages can be deleted; deleting a built-in page is refused on the page.
  Response not_custom = Post("/admin/site-pages?page=help", "action=delete_custom");
  EXPECT_TRUE(Has(not_custom, "not a custom page"));
  Response deleted = Post("/admin/site-pages?page=faq&content_lang=en", "action=delete_custom");
  // After a deletion the selection moves to terms.
  EXPECT_EQ(Location(deleted), "/admin/site-pages?page=terms&content_lang=en&custom_deleted=1#ox-sitepages-public");
  EXPECT_FALSE(site::IsCustomPublicPageStem("faq"));

  Response compliance = Post("/admin/site-pages?page=privacy",
                             "action=save_compliance&compliance_enabled=1&compliance_gdpr_link=%20Data%20");
  // The compliance link text is trimmed, and the redirect adds content_lang=en although the
  // request had none.
  EXPECT_EQ(Location(compliance), "/admin/site-pages?page=privacy&content_lang=en&compliance_saved=1");
  EXPECT_TRUE(site::LoadComplianceSettings().Enabled);
  EXPECT_EQ(site::LoadComplianceSettings().GDPRLink, "Data");
  Response form = Get("/admin/site-pages?page=privacy&compliance_saved=1");
  EXPECT_TRUE(Has(form, "name=\"compliance_enabled\" value=\"1\" checked"));
  EXPECT_TRUE(Has(form, "data-tqa-flash"));
  // A cookie-notice body of 961 characters is refused with the too-long message.
  Response too_long = Post("/admin/site-pages", "action=save_compliance&compliance_cookie_body=" + std::string(961, 'c'));
  EXPECT_TRUE(Has(too_long, "内容过长"));
}

TEST_P(SiteEditorsTest, AnnouncementsEditor) {
  // The new announcement has status 1, show_in_nav set to "on" and a short upper-case colour.
  Response created = Post("/admin/announcements", "action=save&title=Hello&body=%3Cp%3EWorld%3C%2Fp%3E&status=1"
                          "&show_in_nav=on&nav_text_color=%23ABC", false);
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(Location(created), "/admin/announcements?ok=created");
  Result<site::AnnouncementPage<site::AnnouncementAdminRow>> list = site::ListAnnouncementsAdmin(1, 200);
  ASSERT_EQ(list->Rows.size(), 1u);
  const site::AnnouncementAdminRow row = list->Rows[0];
  EXPECT_FALSE(row.ShowInNav) << "only \"1\" turns the flag on";
  // The colour is stored in lower case.
  EXPECT_EQ(row.NavTextColor, "#abc");
  EXPECT_EQ(row.CreatedBy, admin_id_);
  std::string id = std::to_string(row.ID);

  // Status 2 is stored as 0, and a non-numeric sort order does not stop the update.
  Response updated = Post("/admin/announcements", "action=save&id=" + id + "&title=Hello2&body=x&status=2&sort_order=abc", false);
  EXPECT_EQ(Location(updated), "/admin/announcements?ok=updated");
  EXPECT_EQ(site::GetAnnouncementAdmin(row.ID)->Status, 0);
  // Saving with an unknown id is refused on the page.
  EXPECT_TRUE(Has(Post("/admin/announcements", "action=save&id=999&title=T&body=x", false), "not found"));
  // A title made only of markup counts as empty.
  Response empty = Post("/admin/announcements", "action=save&title=%3Cb%3E%3C%2Fb%3E&body=x", false);
  EXPECT_TRUE(Has(empty, "标题不能为空"));
  // Action names are case-sensitive, so "Delete" is unknown and answered with 200. The ok notice
  // in the query is not shown on a POST.
  Response unknown = Post("/admin/announcements?ok=deleted", "action=Delete&id=" + id, false);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(Has(unknown, "Unknown action."));
  EXPECT_FALSE(Has(unknown, "The announcement was deleted.")) << "no notice on a POST";

  // The edit form loads the row, and ok=updated shows the saved notice.
  Response edit = Get("/admin/announcements?edit=" + id + "&ok=updated", false);
  EXPECT_TRUE(Has(edit, "value=\"Hello2\""));
  EXPECT_TRUE(Has(edit, "The announcement was saved."));
  // An unknown edit id gives a blank form with id 0.
  EXPECT_TRUE(Has(Get("/admin/announcements?edit=424242", false), "name=\"id\" value=\"0\""));

  Response deleted = Post("/admin/announcements", "action=delete&id=" + id, false);
  EXPECT_EQ(Location(deleted), "/admin/announcements?ok=deleted");
  // Deleting id 0 is refused as invalid.
  EXPECT_TRUE(Has(Post("/admin/announcements", "action=delete&id=0", false), "invalid id"));
  EXPECT_TRUE(Has(Get("/admin/announcements?ok=deleted", false), "The announcement was deleted."));

  // Without a session cookie the editor redirects to the login page.
  Request anon = MakeRequest("/admin/announcements");
  Response out;
  renderAdminAnnouncements(anon, out);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(Location(out), "/admin/login");
}

TEST_P(SiteEditorsTest, AnnouncementListShowsTheNewest200) {
  // Inserts 250 rows, A0 to A249, in order.
  for (int i = 0; i < 250; ++i) {
    Exec("INSERT INTO tq_announcements (title, body, status) VALUES (?, 'b', 1)", {"A" + std::to_string(i)});
  }
  Response r = Get("/admin/announcements", false);
  size_t rows = 0;
  for (size_t p = r.body.find("data-tqa-announcement=\""); p != std::string::npos;
       p = r.body.find("data-tqa-announcement=\"", p + 1)) {
    ++rows;
  }
  // Only the newest 200 are listed, A249 down to A50, so A49 is left out.
  EXPECT_EQ(rows, 200u);
  EXPECT_TRUE(Has(r, ">A249</td>"));
  EXPECT_TRUE(Has(r, ">A50</td>"));
  EXPECT_FALSE(Has(r, ">A49</td>"));
}

TQ_INSTANTIATE_DB_TESTS(SiteEditorsTest);

}  // namespace
}  // namespace tq::admin
