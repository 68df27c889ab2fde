/*
 * Tests the public site's SEO helpers: choosing the base URL for links from Host and forwarded
 * headers under the published config, language tags, keyword lists, canonical paths, folder
 * breadcrumbs, the page record with its JSON-LD blocks, and XML escaping. Tests that publish a
 * config reset it with PublishConfig(nullptr) at their end, so the setting does not carry into
 * later tests.
 */
#include <filesystem>
#include <fstream>
#include "site/seo.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/json.h"
#include "core/work_dir_fixture.h"
#include "render/i18n.h"

namespace tq::site {
namespace {

Request Req(std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.path = "/guide/x.md";
  r.target = r.path;
  for (auto& [k, v] : headers) r.headers.emplace(k, v);
  return r;
}

void PublishTrust(bool trust) {
  Config cfg = DefaultConfig();
  cfg.App.TrustForwardedHost = trust;
  PublishConfig(std::make_shared<const Config>(std::move(cfg)));
}

// True when every object inside `v` lists its keys in ascending byte order.
bool KeysSorted(const Json& v) {
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Strict less-than, so a repeated key also counts as unsorted.
      if (!first && !(last < it.key())) return false;
      first = false;
      last = it.key();
      if (!KeysSorted(it.value())) return false;
    }
  }
  if (v.is_array()) {
    for (const Json& e : v) {
      if (!KeysSorted(e)) return false;
    }
  }
  return true;
}

TEST(BaseURL, TheTwoRulesWithAndWithoutTrustedForwarding) {
  const std::vector<std::pair<std::string, std::string>> fwd = {
      {"Host", "docs.local:7766"},
      {"X-Forwarded-Host", " a.example , b.example "},
      {"X-Forwarded-Proto", "https, http"}};
  // Without trust, both functions ignore the forwarded headers and use the Host header over http.
  PublishTrust(false);
  EXPECT_EQ(resolveRequestBaseURL(Req(fwd)), "http://docs.local:7766");
  EXPECT_EQ(publicSiteBaseURL(Req(fwd)), "http://docs.local:7766");
  PublishTrust(true);
  EXPECT_EQ(resolveRequestBaseURL(Req(fwd)), "https://a.example");
  // The whole forwarded value, commas included, is no host: the Host header
  // stands in for it.
  EXPECT_EQ(publicSiteBaseURL(Req(fwd)), "https://docs.local:7766");
  EXPECT_EQ(publicSiteBaseURL(Req({})), "http://localhost");
  PublishConfig(nullptr);
}

TEST(BaseURL, HostsThatAreNotPlainHostsNeverReachTheLinks) {
  // Each entry breaks plain host syntax: a path, a space, CR/LF, a percent sign, userinfo, an
  // out-of-range or empty port, unbalanced or bare IPv6, a query, a fragment, or a leading dot or
  // dash.
  const char* kHostile[] = {"h/", "evil.example/path", "a b", "evil.example\r\nX: y", "%65vil",
                            "user@evil.example", "evil.example:99999", "evil.example:", "[::1",
                            "::1", "evil.example?x", "evil.example#x", ".example", "-x"};
  for (bool with_site : {false, true}) {
    Config cfg = DefaultConfig();
    cfg.App.TrustForwardedHost = true;
    if (with_site) cfg.Admin.SiteURL = "https://docs.example.org/handbook/";
    PublishConfig(std::make_shared<const Config>(std::move(cfg)));
    const std::string fallback = with_site ? "https://docs.example.org" : "http://localhost";
    for (const char* h : kHostile) {
      EXPECT_EQ(resolveRequestBaseURL(Req({{"Host", h}})), fallback) << h;
      EXPECT_EQ(publicSiteBaseURL(Req({{"Host", h}})), fallback) << h;
      // A hostile forwarded host falls back to a plain Host header.
      EXPECT_EQ(publicSiteBaseURL(Req({{"Host", "docs.local"}, {"X-Forwarded-Host", h}})),
                "http://docs.local")
          << h;
    }
  }
  // Ports, IPv4, bracketed IPv6 and underscores are accepted and kept exactly as sent.
  for (const char* h : {"docs.local", "docs.local:7766", "127.0.0.1:80", "[::1]:7766", "a_b.internal"}) {
    EXPECT_EQ(publicSiteBaseURL(Req({{"Host", h}})), std::string("http://") + h) << h;
  }
  PublishConfig(nullptr);
}

TEST(LangToHTMLTag, KnownCodesAndTheRest) {
  // Chinese spellings in any case, trimmed or empty, map to zh-CN and US English to en; anything
  // else comes back unchanged, spaces included.
  const struct { const char* in; const char* out; } kCases[] = {
      {"", "zh-CN"},      {"zh_cn", "zh-CN"}, {" ZH-Hans ", "zh-CN"}, {"cn", "zh-CN"},
      {"EN-us", "en"},    {"en_GB", "en_GB"}, {" fr ", " fr "},     {"ZH_CN", "zh-CN"},
  };
  for (const auto& c : kCases) EXPECT_EQ(langToHTMLTag(c.in), c.out) << c.in;
}

TEST(Keywords, OrderAndRepeats) {
  // The order is title, section, the path's folders without the file name, site name, product
  // name, then two fixed words.
  EXPECT_EQ(buildDocKeywords("Intro", "guide", "setup/more/intro.md", "Site", "Tolvanic"),
            "Intro,guide,setup,more,Site,Tolvanic,documentation,docs");
  // Repeats are dropped, a blank site name is skipped, and a fixed word already present is not
  // added twice.
  EXPECT_EQ(buildDocKeywords("guide", "guide", "intro.md", " ", "docs"), "guide,docs,documentation");
}

TEST(CanonicalDocPath, CleansEverySegment) {
  EXPECT_EQ(CanonicalDocPath("guide", "setup/intro.md"), "/guide/setup/intro.md");
  // Dot segments, empty segments and a trailing slash go, and .. removes the segment before it.
  EXPECT_EQ(CanonicalDocPath("guide", "/./setup//../intro.md/"), "/guide/intro.md");
  EXPECT_EQ(CanonicalDocPath("", ""), "/");
}

class SEOTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // The translator is reset before the packs are written, so InitI18n reads these two files; de
    // translates only the home crumb.
    render::TestResetI18n();
    Write("language/en/common.json", R"({"x":"y"})");
    Write("language/de/common.json", R"({"doc.breadcrumb_home":"Start"})");
    render::InitI18n("./language", "en");
    PublishTrust(false);
  }
  void TearDown() override {
    PublishConfig(nullptr);
    render::TestResetI18n();
    WorkDirTest::TearDown();
  }
};

TEST_F(SEOTest, BreadcrumbsFollowTheFolders) {
  // The section has a README and no index; its folder has neither.
  std::filesystem::create_directories("docbase/guide/setup");
  std::ofstream("docbase/guide/README.md") << "# Guide\n";
  // The backslash counts as a folder separator. The section links to its README because it has
  // one, while the setup folder links to itself with a trailing slash. Positions start at 1 and
  // only the last crumb is current.
  auto crumbs = buildDocBreadcrumbs("http://h", "guide", "setup\\intro.md", "Intro", "de");
  ASSERT_EQ(crumbs.size(), 4u);
  const char* kWant[4][4] = {
      {"Start", "http://h/", "0", "1"},
      {"guide", "http://h/guide/README.md", "0", "2"},
      {"setup", "http://h/guide/setup/", "0", "3"},
      {"Intro", "http://h/guide/setup/intro.md", "1", "4"},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(crumbs[i]["name"], kWant[i][0]) << i;
    EXPECT_EQ(crumbs[i]["url"], kWant[i][1]) << i;
    EXPECT_EQ(crumbs[i]["current"], kWant[i][2]) << i;
    EXPECT_EQ(crumbs[i]["position"], kWant[i][3]) << i;
  }
  // Names that a URL path cannot carry as they are come percent-encoded.
  auto odd = buildDocBreadcrumbs("http://h", "\xE6\x8C\x87 100%", "a#b/c?'\".md", "C", "en");
  ASSERT_EQ(odd.size(), 4u);
  EXPECT_EQ(odd[1]["url"], "http://h/%E6%8C%87%20100%25/");
  EXPECT_EQ(odd[2]["url"], "http://h/%E6%8C%87%20100%25/a%23b/");
  EXPECT_EQ(odd[3]["url"], "http://h/%E6%8C%87%20100%25/a%23b/c%3F%27%22.md");
  // A pack without the key falls back to "Home".
  EXPECT_EQ(buildDocBreadcrumbs("http://h", "g", "a.md", "", "en")[0]["name"], "Home");
}

TEST_F(SEOTest, PageRecordWithScriptSafeJSONLD) {
  render::TemplateData d;
  d.Lang = "en";
  d.SiteName = "My </script> site";
  d.ProductName = "Tolvanic";
  d.Description = "site wide";
  Request req = Req({{"Host", "docs.local"}});
  // The title and the site name carry </script>. A blank description keeps the site-wide one, and
  // the timestamp fills both the published and the updated fields.
  applyDocumentPageSEO(&d, req, "guide", "setup/intro.md", "Title </script><b>", 1700000000, "  ",
                       0);
  EXPECT_EQ(d.CanonicalURL, "http://docs.local/guide/setup/intro.md");
  EXPECT_EQ(d.CurrentPath, "/guide/setup/intro.md");
  EXPECT_EQ(d.FullURL, "http://docs.local/guide/setup/intro.md");
  EXPECT_EQ(d.SiteURL, "http://docs.local");
  EXPECT_EQ(d.OGType, "article");
  EXPECT_EQ(d.Description, "site wide");
  EXPECT_EQ(d.PublishedAtISO, "2023-11-14T22:13:20Z");
  EXPECT_EQ(d.UpdatedAtISO, d.PublishedAtISO);
  ASSERT_EQ(d.JSONLDScripts.size(), 3u);
  // Each JSON-LD block must hold no '<', parse, list its keys sorted, and equal its own
  // re-encoding, so it cannot close the script element.
  for (const std::string& block : d.JSONLDScripts) {
    EXPECT_EQ(block.find('<'), std::string::npos) << block;
    Result<Json> parsed = ParseJSON(block);
    ASSERT_TRUE(parsed.ok()) << block;
    EXPECT_TRUE(KeysSorted(*parsed)) << block;
    EXPECT_EQ(EncodeJSON(*parsed), block);
  }
  Result<Json> article = ParseJSON(d.JSONLDScripts[0]);
  ASSERT_TRUE(article.ok());
  EXPECT_EQ((*article)["headline"], "Title </script><b>");
  EXPECT_EQ((*article)["dateModified"], "2023-11-14T22:13:20Z");
  EXPECT_EQ((*article)["publisher"]["url"], "http://docs.local/");
  // rfind at position 0 is a starts-with test: the article block opens with its context and type
  // keys, then author.
  EXPECT_EQ(d.JSONLDScripts[0].rfind("{\"@context\":\"https://schema.org\",\"@type\":\"TechArticle\","
                                     "\"author\":",
                                     0),
            0u);
  Result<Json> crumbs = ParseJSON(d.JSONLDScripts[1]);
  ASSERT_TRUE(crumbs.ok());
  EXPECT_EQ((*crumbs)["itemListElement"][3]["position"], 4);

  render::TemplateData none;
  // A zero timestamp leaves the date keys out of the article entirely instead of writing them
  // empty.
  applyDocumentPageSEO(&none, req, "guide", "a.md", "A", 0, "", 0);
  EXPECT_EQ(none.PublishedAt, "");
  EXPECT_EQ(ParseJSON(none.JSONLDScripts[0])->count("datePublished"), 0u);
  EXPECT_EQ(ParseJSON(none.JSONLDScripts[0])->count("dateModified"), 0u);
}

TEST(XMLEscapeSEO, FiveCharactersInOnePass) {
  // The &amp; already in the input is escaped again to &amp;amp;, so existing entities are not
  // recognised.
  EXPECT_EQ(xmlEscapeSEO("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
}

}  // namespace
}  // namespace tq::site
