// Custom site pages and the footer navigation: the stem rule, creation and
// deletion with their footer entries and overlays, the URL rules, the
// normalised list, damaged files kept aside, and concurrent changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "site/site_pages.h"
#include "site_pages_fixture.h"

namespace tq::site {
namespace {

using testing::SitePagesTest;

// Joins one "stem:sort" pair per item with commas, so order and sort values compare as one string.
std::string Stems(const std::vector<SitePageNavItem>& items) {
  std::string out;
  for (const SitePageNavItem& i : items) out += (out.empty() ? "" : ",") + i.Stem + ":" + std::to_string(i.Sort);
  return out;
}

TEST_F(SitePagesTest, StemRule) {
  const struct {
    const char* stem;
    const char* error;  // "" when valid
  } kCases[] = {
      {" FAQ ", ""},
      {"release-notes2", ""},
      {"", "page stem is required"},
      {"  ", "page stem is required"},
      {"a", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"1faq", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"f.aq", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"../x", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"admin", "page stem is reserved"},
      {"help", "page stem is reserved"},
      {"sitemap.xml", "page stem must be lowercase letters, digits, hyphen; start with a letter"},
      {"community", "page stem is reserved"},
  };
  // Stems are trimmed and lowercased before the checks. A single letter fails the pattern, as do a
  // leading digit, dots and slashes. Reserved names are refused even though they match the
  // pattern.
  for (const auto& c : kCases) EXPECT_EQ(ValidateCustomPublicPageStem(c.stem).message(), c.error) << c.stem;
  // 32 is the longest stem accepted.
  EXPECT_TRUE(ValidateCustomPublicPageStem(std::string(32, 'a')).ok());
  EXPECT_EQ(ValidateCustomPublicPageStem(std::string(33, 'a')).message(), "page stem too long");
  EXPECT_EQ(ValidateCustomPublicPageStem(std::string(33, '.')).message(), "page stem too long")
      << "the length comes before the pattern";
}

TEST_F(SitePagesTest, CreatingAndDeletingACustomPage) {
  // Created from zh-cn with no label. The stem is stored lowercased, the label falls back to the
  // stem, and the page starts as an empty paragraph.
  ASSERT_TRUE(CreateCustomPublicPage(" FAQ ", "", "zh-cn").ok());
  EXPECT_TRUE(IsCustomPublicPageStem("Faq"));
  EXPECT_EQ(CustomPublicPageLabel("faq"), "faq") << "an empty label is the stem";
  EXPECT_EQ(AllEditablePublicPageStems(),
            (std::vector<std::string>{"help", "terms", "privacy", "contact", "about", "faq"}));
  EXPECT_EQ(EffectivePublicPageContent("zh-cn", "faq")["page.body"], "<p></p>");
  // Sort 60 is 10 past the last built-in entry.
  EXPECT_EQ(Read("cache/site_pages_custom.json"),
            "{\n  \"items\": [\n    {\n      \"stem\": \"faq\",\n      \"label\": \"faq\",\n      \"sort\": 60\n    }\n  ]\n}");
  EXPECT_EQ(Call("/faq").status, 200);
  // Paths match stems without regard to case, and the page marker names the stem.
  Response upper = Call("/FAQ");
  EXPECT_EQ(upper.status, 200);
  EXPECT_NE(upper.body.find("data-tq-page=\"site-faq\""), std::string::npos);
  std::vector<FooterNavLink> links = ResolveFooterNavLinks("en");
  // Five built-in links plus the new page, which comes last by sort.
  ASSERT_EQ(links.size(), 6u);
  EXPECT_EQ(links.back().URL, "/faq");

  // A label of 65 is too long, while 64 fits.
  EXPECT_EQ(CreateCustomPublicPage("faq", "x", "en").message(), "page stem already exists");
  EXPECT_EQ(CreateCustomPublicPage("guide", std::string(65, 'l'), "en").message(), "label too long");
  ASSERT_TRUE(CreateCustomPublicPage("guide", std::string(64, 'l'), "en").ok());

  // An overlay in another language goes too; the pack texts stay.
  PageContent en{{"page.title", "FAQ"}, {"page.body", "<p>q</p>"}};
  ASSERT_TRUE(SavePublicPageOverlay("en", "faq", &en).ok());
  EXPECT_EQ(DeleteCustomPublicPage("help").message(), "not a custom page");
  EXPECT_EQ(DeleteCustomPublicPage("nope").message(), "not a custom page");
  // Deleting removes the page's overlays in every language but leaves the built-in pack files
  // alone. Built-in or unknown pages cannot be deleted.
  ASSERT_TRUE(DeleteCustomPublicPage("FAQ").ok());
  EXPECT_FALSE(Exists("cache/public_pages/en/faq.json"));
  EXPECT_FALSE(Exists("cache/public_pages/zh-cn/faq.json"));
  EXPECT_TRUE(Exists("language/en/public/help.json"));
  EXPECT_EQ(Call("/faq").status, 404);
  // guide keeps sort 70, so the remaining entries are not renumbered.
  EXPECT_EQ(Stems(LoadSitePagesNav()), "help:10,terms:20,privacy:30,contact:40,about:50,guide:70");
}

TEST_F(SitePagesTest, SortNumbersAndTheLimit) {
  ASSERT_TRUE(CreateCustomPublicPage("one", "", "en").ok());
  ASSERT_TRUE(CreateCustomPublicPage("two", "", "en").ok());
  ASSERT_TRUE(DeleteCustomPublicPage("one").ok());
  // A new page gets 10 above the highest sort in use. So three gets 80, and the freed 60 is not
  // reused.
  ASSERT_TRUE(CreateCustomPublicPage("three", "", "en").ok());
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Sort, 70);
  EXPECT_EQ(items[1].Sort, 80);
  for (int i = items.size(); i < 20; ++i) {
    ASSERT_TRUE(CreateCustomPublicPage("page-" + std::to_string(i), "", "en").ok()) << i;
  }
  // At the 20-page limit even an existing stem gets the limit error, so the limit is checked
  // before duplicates.
  EXPECT_EQ(CreateCustomPublicPage("page-99", "", "en").message(), "custom page limit reached");
  EXPECT_EQ(CreateCustomPublicPage("two", "", "en").message(), "custom page limit reached");
  EXPECT_EQ(LoadSitePagesCustom().size(), 20u);
}

TEST_F(SitePagesTest, AHandWrittenListIsNormalisedAtLoad) {
  Write("cache/site_pages_custom.json",
        "\xEF\xBB\xBF{\"items\":[{\"stem\":\"Faq\",\"label\":\" F \",\"sort\":90},{\"stem\":\"faq\",\"sort\":1},"
        "{\"stem\":\"admin\"},{\"stem\":\"news\",\"label\":\"" + std::string(70, 'n') + "\",\"sort\":80}]}");
  // The byte-order mark is skipped. "Faq" and "faq" are the same stem, and only the first is kept,
  // with its trimmed label and sort 90. The reserved stem is dropped and the long label is cut to
  // 64. The result is ordered by sort, so news at 80 comes first.
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Stem, "news");
  EXPECT_EQ(items[0].Label, std::string(64, 'n'));
  EXPECT_EQ(items[1].Stem, "faq");
  EXPECT_EQ(items[1].Label, "F");
}

TEST_F(SitePagesTest, DamagedFilesAreKeptAside) {
  Write("cache/site_pages_custom.json", "{\"items\": [{\"stem\": \"faq\"");
  Write("cache/site_pages_nav.json", R"j({"items":[{"stem":"help","enabled":true,"url":"javascript:alert(1)"}]})j");
  // A truncated list and a navigation entry with a javascript: URL both count as damage. Loading
  // falls back to an empty list and to the defaults, and each file is renamed with a .damaged-
  // suffix.
  EXPECT_TRUE(LoadSitePagesCustom().empty());
  EXPECT_EQ(Stems(LoadSitePagesNav()), "help:10,terms:20,privacy:30,contact:40,about:50");
  EXPECT_EQ(CountPrefixed("cache", "site_pages_custom.json.damaged-"), 1);
  EXPECT_EQ(CountPrefixed("cache", "site_pages_nav.json.damaged-"), 1);
  // The next saves write new files; the damaged ones stay for the administrator.
  ASSERT_TRUE(CreateCustomPublicPage("faq", "", "en").ok());
  EXPECT_EQ(CountPrefixed("cache", "site_pages_custom.json.damaged-"), 1);
  EXPECT_EQ(CountPrefixed("cache", "site_pages_nav.json.damaged-"), 1);
  // Creating a page also writes the navigation file.
  EXPECT_TRUE(Exists("cache/site_pages_nav.json"));
  // A list of the wrong type is damage too; a navigation file without items
  // is not.
  TestResetSitePages();
  // Clears the earlier damaged copies so the counts below start from zero.
  std::filesystem::remove_all("cache");
  Write("cache/site_pages_custom.json", R"({"items":{"stem":"faq"}})");
  Write("cache/site_pages_nav.json", R"({})");
  EXPECT_TRUE(LoadSitePagesCustom().empty());
  // {} has no items, so it loads the five defaults without being moved aside.
  EXPECT_EQ(LoadSitePagesNav().size(), 5u);
  EXPECT_EQ(CountPrefixed("cache", "site_pages_custom.json.damaged-"), 1);
  EXPECT_EQ(CountPrefixed("cache", "site_pages_nav.json.damaged-"), 0);
}

TEST_F(SitePagesTest, ConcurrentCreatesAndDeletesAllTakeEffect) {
  // Each thread adds one page and removes another, so the list never holds more than 16 entries
  // and stays under the 20-page limit.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(CreateCustomPublicPage("old-" + std::to_string(i), "", "en").ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      EXPECT_TRUE(CreateCustomPublicPage("new-" + std::to_string(i), "", "en").ok());
      EXPECT_TRUE(DeleteCustomPublicPage("old-" + std::to_string(i)).ok());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> stems;
  for (const SitePageCustomItem& it : LoadSitePagesCustom()) stems.insert(it.Stem);
  std::set<std::string> want;
  for (int i = 0; i < 8; ++i) want.insert("new-" + std::to_string(i));
  EXPECT_EQ(stems, want);
  std::set<int64_t> sorts;
  for (const SitePageCustomItem& it : LoadSitePagesCustom()) sorts.insert(it.Sort);
  EXPECT_EQ(sorts.size(), 8u) << "every creation saw the others";
  // Five built-in entries plus eight custom ones.
  EXPECT_EQ(LoadSitePagesNav().size(), 13u);
  // The file holds what memory holds.
  TestResetSitePages();
  EXPECT_EQ(LoadSitePagesCustom().size(), 8u);
}

TEST_F(SitePagesTest, FooterLinksFromTheDefaults) {
  std::vector<FooterNavLink> links = ResolveFooterNavLinks("en");
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0].Label, "Help");
  EXPECT_EQ(links[0].URL, "/help");
  EXPECT_FALSE(links[0].External);
  EXPECT_EQ(ResolveFooterNavLinks("zh-cn")[0].Label, "帮助");
  EXPECT_EQ(Stems(defaultSitePageNavItems()), "help:10,terms:20,privacy:30,contact:40,about:50");
}

// The links are kept per language between pages: each step changes one thing
// they are made from, and the next call shows it.
TEST_F(SitePagesTest, FooterLinksFollowWhatTheyAreMadeFrom) {
  auto first = [](const char* lang) { return ResolveFooterNavLinks(lang).front().Label; };
  auto last = [](const char* lang) { return ResolveFooterNavLinks(lang).back().Label; };
  EXPECT_EQ(first("en"), "Help");
  EXPECT_EQ(first("zh-cn"), "帮助");
  EXPECT_EQ(first("en"), "Help");
  // A pack loaded for the first time.
  Write("language/fr/common.json", R"({"footer.link_help":"Aide"})");
  // A pack written mid-test is picked up for its own language without disturbing the links cached
  // for the others.
  EXPECT_EQ(first("fr"), "Aide");
  EXPECT_EQ(first("en"), "Help");
  EXPECT_EQ(first("zh-cn"), "帮助");
  // The footer list saved.
  std::vector<SitePageNavItem> items = LoadSitePagesNav();
  // A label saved in the list replaces the translation in every language.
  items.front().Label = "Support";
  ASSERT_TRUE(SaveSitePagesNav(items).ok());
  EXPECT_EQ(first("en"), "Support");
  EXPECT_EQ(first("zh-cn"), "Support");
  // A custom page added to the list by its own label.
  ASSERT_TRUE(CreateCustomPublicPage("faq", "Questions", "en").ok());
  EXPECT_EQ(last("en"), "Questions");
  ASSERT_TRUE(DeleteCustomPublicPage("faq").ok());
  EXPECT_NE(last("en"), "Questions");
  // Another thread sees the same.
  std::string other;
  // The cached links are not kept per thread.
  std::thread([&] { other = ResolveFooterNavLinks("en").front().Label; }).join();
  EXPECT_EQ(other, "Support");
}

TEST_F(SitePagesTest, NavURLRules) {
  const struct {
    const char* url;
    const char* want;  // the stored URL, or the error
    bool ok;
  } kCases[] = {
      {"", "/terms", true},
      {"  /docs/terms  ", "/docs/terms", true},
      {"HTTPS://Example.com/Terms", "HTTPS://Example.com/Terms", true},
      {"http://", "invalid external url", false},
      {"https:///path", "invalid external url", false},
      {"javascript:alert(1)", "unsafe url scheme", false},
      {"JavaScript:alert(1)", "unsafe url scheme", false},
      {"data:text/html,x", "unsafe url scheme", false},
      {"vbscript:x", "unsafe url scheme", false},
      {"/docs/../admin", "url path traversal denied", false},
      {"/a b", "invalid url characters", false},
      {"/a\"onmouseover=x", "invalid url characters", false},
      {"/a<b", "invalid url characters", false},
      {"//evil.example/x", "protocol-relative url denied", false},
      {"/\\evil.example", "protocol-relative url denied", false},
      {"mailto:a@b.c", "url must start with / or http(s)://", false},
      {"terms", "url must start with / or http(s)://", false},
  };
  // An empty URL means "/" plus the stem. External URLs must be http or https with a host, and
  // they keep their case. Dangerous schemes are refused in any case. Local paths may not climb
  // upward, hold spaces, quotes or angle brackets, or start with // or /\. Anything else is
  // refused.
  for (const auto& c : kCases) {
    Result<std::string> r = normalizeSitePageNavURL(c.url, "terms");
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.want) << c.url;
  }
}

TEST_F(SitePagesTest, SavingTheNavigationNormalises) {
  std::vector<SitePageNavItem> items = {
      {"about", true, " Who ", "https://Example.com/", 0},
      {"help", false, "", "", 0},
      {"terms", true, "", "", 0},
      {"privacy", true, "", "", 0},
      {"contact", true, "", "", 0},
      {"nope", true, "x", "/x", 5},
      {" terms ", true, "Rules", "", 15},
  };
  // Unknown stems are dropped, and sort 0 takes the entry's default sort. Of the two terms
  // entries, the later one, once trimmed, is kept with sort 15 and label Rules.
  ASSERT_TRUE(SaveSitePagesNav(items).ok());
  std::vector<SitePageNavItem> saved = LoadSitePagesNav();
  EXPECT_EQ(Stems(saved), "help:10,terms:15,privacy:30,contact:40,about:50");
  EXPECT_FALSE(saved[0].Enabled) << "a disabled entry stays in the list";
  std::vector<FooterNavLink> links = ResolveFooterNavLinks("en");
  // The disabled help entry is left out, giving four links in sort order with the about link
  // external.
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].Label, "Rules");
  EXPECT_EQ(links[3].Label, "Who");
  EXPECT_TRUE(links[3].External);
  const std::string file = Read("cache/site_pages_nav.json");
  EXPECT_EQ(Mode("cache/site_pages_nav.json"), 0644);

  // One bad entry refuses the whole save; file and memory stay.
  for (const SitePageNavItem& bad : {SitePageNavItem{"help", true, std::string(65, 'x'), "", 10},
                                     SitePageNavItem{"help", true, "", "//evil.example", 10}}) {
    std::vector<SitePageNavItem> list = saved;
    list.push_back(bad);
    EXPECT_FALSE(SaveSitePagesNav(list).ok());
  }
  EXPECT_EQ(Read("cache/site_pages_nav.json"), file);
  EXPECT_EQ(Stems(LoadSitePagesNav()), Stems(saved));
  TestResetSitePages();
  EXPECT_EQ(Stems(LoadSitePagesNav()), Stems(saved)) << "the file is read back the same";
}

}  // namespace
}  // namespace tq::site
