// The public site through the real binary: document pages, raw answers,
// media, downloads, refusals, the not-found page, crawler files and search,
// on an installed working folder whose documents change between requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/database.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

// One server process and one working folder serve every test in the suite. A test that changes
// files under docbase or cache puts them back before it ends, because every later test reads the
// same disk through the same server.
class SiteTest : public ::testing::Test {
 protected:
  // Builds the working folder once for the whole suite. It links the source tree's template,
  // language and static folders, and creates a SQLite database with the install schema, one
  // section row and two searchable documents. It then writes the document files, including awkward
  // names and links that point outside the root, and finally a configuration on a free port and
  // the server process. A failed ASSERT here stops the suite's setup.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string src = TQ_SOURCE_DIR;
    for (const char* d : {"template", "language", "static"}) {
      std::error_code ec;
      // The error_code overload reports a failure instead of throwing. Its result is not checked,
      // so a folder that cannot be linked only shows up later as a failing page.
      std::filesystem::create_directory_symlink(src + "/" + d, dir_->path() + "/" + d, ec);
    }
    dir_->Write("data/.keep", "");
    // The "tq_" prefix given here must match the table names used by every statement below.
    auto db = initSQLite3FromPath("tq_", dir_->path() + "/data/tolvanic.db", 1, 1);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE(ApplyInstallSchema(db->get(), "sqlite3", src + "/install").ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO tq_admins (username, password_hash) VALUES ('admin', 'x')").ok());
    // This is the first row of a fresh table, so it gets id 1, which the documents below use as
    // directory_id. A doc_count of 2 matches the two entries of kDocs.
    ASSERT_TRUE((*db)->Exec("INSERT INTO tq_directories (slug, alias, icon, sort_order, visible, "
                            "doc_count, index_status) VALUES ('guide', 'The Guide', 'bx bx-book', 1, "
                            "1, 2, 'idle')")
                    .ok());
    const struct { const char* rel; const char* title; const char* text; } kDocs[] = {
        {"intro.md", "Install the CLI", "install the command line tool on linux"},
        {"setup/a.md", "Setup A", "configure the server before you install it"},
    };
    // Ids are set explicitly so that each full-text row can name its document: the first document
    // gets 1 and the second gets 2.
    int64_t id = 0;
    for (const auto& d : kDocs) {
      ++id;
      ASSERT_TRUE((*db)->Exec("INSERT INTO tq_documents (id, directory_id, rel_path, url_path, title, "
                              "content_text, status) VALUES (?, 1, ?, ?, ?, ?, 1)",
                              {id, d.rel, std::string("guide/") + d.rel, d.title, d.text})
                      .ok());
      // The full-text table is filled by hand with the same title, text and url_path. This lets
      // search tests find hits without any indexing run; both texts contain "install".
      ASSERT_TRUE((*db)->Exec("INSERT INTO tq_documents_fts (document_id, title, content_text, "
                              "url_path) VALUES (?, ?, ?, ?)",
                              {id, d.title, d.text, std::string("guide/") + d.rel})
                      .ok());
    }
    // The handle is closed before the server process starts and opens the same file.
    ASSERT_TRUE((*db)->Close().ok());
    // The lock file and the database together make the folder the installed working folder the
    // server is started on.
    dir_->Write("cache/install.lock", "Tolvanic (tolvanic) installed!\n");
    dir_->Write("docbase/guide/index.md", "# Guide home\n\nWelcome.\n");
    // Front matter supplies the title, author and date that the page metadata is checked against.
    // The level-2 heading gives the table-of-contents entry expected in the first test.
    dir_->Write("docbase/guide/intro.md",
                "---\ntitle: Install the CLI\nauthor: Ann\ndate: 2024/03/05\n---\n\n"
                "## Linux\n\ntext\n");
    dir_->Write("docbase/guide/setup/a.md", "# Setup A\n\nNo headings here.\n");
    // The angle brackets must come back escaped inside the rendered source block.
    dir_->Write("docbase/guide/tool.go", "package main // <x>\n");
    dir_->Write("docbase/guide/pack.zip", "PK-archive");
    // The double quote in this name must be dropped from the Content-Disposition file name.
    dir_->Write("docbase/guide/my\"file.zip", "PK");
    // A known length of 1000 bytes lets the range test check both the ten-byte slice and the total
    // in Content-Range.
    dir_->Write("docbase/guide/clip.mp4", std::string(1000, 'v'));
    dir_->Write("docbase/guide/manual.pdf", "%PDF-1.4 tiny");
    dir_->Write("docbase/guide/run.exe", "MZ");
    // Spaces, angle brackets and quotes in a file name exercise URL encoding of navigation links
    // and HTML escaping of the title.
    dir_->Write("docbase/guide/a <b> \"q\".md", "# Tricky <name>\n");
    dir_->Write("outside/secret.md", "# Secret\n");
    dir_->Write("outside/secret.png", "png");
    // These links sit inside the document root but point to files and a folder outside it. The
    // refusal cases expect 404 or 403 for them, and no trace of the secret content.
    symlink((dir_->path() + "/outside/secret.md").c_str(),
            (dir_->path() + "/docbase/guide/leak.md").c_str());
    symlink((dir_->path() + "/outside/secret.png").c_str(),
            (dir_->path() + "/docbase/guide/leak.png").c_str());
    symlink((dir_->path() + "/outside").c_str(), (dir_->path() + "/docbase/away").c_str());
    // The configuration is written for the chosen port before the server starts. On a failed
    // start, the assertion prints the server's log.
    int port = FreePort();
    WriteConfig(*dir_, port);
    server_ = new ServerProcess(dir_->path(), port);
    ASSERT_TRUE(server_->ready()) << server_->Log();
  }
  // The server is deleted first, while its working folder still exists.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // Uses a fresh client per request and leaves redirects unfollowed, so tests see a 301 status
  // itself rather than the page it points to.
  static httplib::Result Get(const std::string& path, const httplib::Headers& h = {}) {
    auto c = server_->Client();
    c.set_follow_location(false);
    return c.Get(path, h);
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};

TempDir* SiteTest::dir_ = nullptr;
ServerProcess* SiteTest::server_ = nullptr;

TEST_F(SiteTest, DocumentPageCarriesNavigationMetadataAndContents) {
  // The Host header is what the canonical URL, og:url and the structured data are expected to be
  // built from.
  auto r = Get("/guide/intro.md", {{"Host", "docs.example"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const char* kWant[] = {
      "<title>Install the CLI · ",
      "id=\"sidebarNavList\"",
      "<a class=\"nav-link active\" href=\"/guide/intro.md\"",
      "href=\"/guide/a%20%3Cb%3E%20%22q%22.md\" rel=\"prev\"",
      "href=\"/guide/tool.go\" rel=\"next\"",
      "<link rel=\"canonical\" href=\"http://docs.example/guide/intro.md\">",
      "<meta property=\"og:url\" content=\"http://docs.example/guide/intro.md\">",
      "\"@type\":\"TechArticle\"",
      "\"datePublished\":\"2024-03-0",
      "http://docs.example/guide/intro.md",
      "class=\"toc-item toc-level-2\"",
      "Ann",
      "title=\"Tricky &lt;name&gt;\"",
  };
  // Each entry is searched for as a substring of the body; a miss prints the entry and the whole
  // page.
  for (const char* w : kWant) EXPECT_NE(r->body.find(w), std::string::npos) << w << "\n" << r->body;
  EXPECT_EQ(r->body.find("Secret"), std::string::npos) << "a link out of the root is not listed";

  // A section URL with a trailing slash is expected to serve the section home, index.md, marked
  // active in the sidebar.
  auto section = Get("/guide/");
  ASSERT_TRUE(section);
  EXPECT_EQ(section->status, 200);
  EXPECT_NE(section->body.find("<link rel=\"canonical\" href=\"http://"), std::string::npos);
  EXPECT_NE(section->body.find("/guide/index.md\">"), std::string::npos);
  EXPECT_NE(section->body.find("<a class=\"nav-link active\" href=\"/guide/index.md\""),
            std::string::npos);

  // No extension is given, so the request is expected to reach setup/a.md. The page should show
  // its folder expanded in the sidebar and the empty table-of-contents marker, since the file has
  // no subheadings.
  auto plain = Get("/guide/setup/a");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_NE(plain->body.find("toc-empty"), std::string::npos);
  EXPECT_NE(plain->body.find("category expanded"), std::string::npos);

  // A non-markdown file is shown as an escaped code block whose language class comes from the
  // extension.
  auto source = Get("/guide/tool.go");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->status, 200);
  EXPECT_NE(source->body.find("<pre class=\"tq-source\"><code class=\"language-go\">package main "
                              "// &lt;x&gt;"),
            std::string::npos);
}

TEST_F(SiteTest, RawAnswersByFormatAndAccept) {
  const struct { const char* path; const char* accept; const char* type; } kCases[] = {
      {"/guide/intro.md?format=raw", "", "text/markdown; charset=utf-8"},
      {"/guide/intro.md?format=%20MD%20", "", "text/markdown; charset=utf-8"},
      {"/guide/tool.go?format=md", "", "text/plain; charset=utf-8"},
      {"/guide/intro.md", "text/markdown, text/html", "text/markdown; charset=utf-8"},
      {"/guide/intro.md", "text/html, text/markdown", "text/html; charset=utf-8"},
      {"/guide/intro.md", "*/*", "text/html; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    httplib::Headers h;
    // An empty accept string means no Accept header is sent at all.
    if (*c.accept) h.emplace("Accept", c.accept);
    auto r = Get(c.path, h);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path << " " << c.accept;
  }
  auto raw = Get("/guide/intro.md?format=raw");
  ASSERT_TRUE(raw);
  // The raw body must equal the file byte for byte, front matter included.
  EXPECT_EQ(raw->body, dir_->Read("docbase/guide/intro.md"));
  EXPECT_EQ(raw->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(SiteTest, MediaAndDownloads) {
  // Archives are forced to download as octet-stream attachments.
  auto zip = Get("/guide/pack.zip");
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->status, 200);
  EXPECT_EQ(zip->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(zip->get_header_value("Content-Disposition"), "attachment; filename=\"pack.zip\"");
  EXPECT_EQ(zip->body, "PK-archive");
  auto quoted = Get("/guide/my%22file.zip");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->get_header_value("Content-Disposition"), "attachment; filename=\"myfile.zip\"");

  // A PDF gets its own type and no Content-Disposition, so a browser may show it inline.
  auto pdf = Get("/guide/manual.pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf->get_header_value("Content-Disposition").empty());

  // The range bytes=10-19 is inclusive, so ten bytes come back with status 206 and the total
  // length 1000 after the slash.
  auto range = Get("/guide/clip.mp4", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->get_header_value("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(range->body, std::string(10, 'v'));
  std::string modified = range->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sending the Last-Modified value back unchanged must yield 304.
  auto cond = Get("/guide/clip.mp4", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->status, 304);

  // HEAD gives the media type and no body; a POST to a document page is expected to answer 200.
  auto c = server_->Client();
  auto head = c.Head("/guide/clip.mp4");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "video/mp4");
  EXPECT_TRUE(head->body.empty());
  auto post = c.Post("/guide/intro.md", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
}

TEST_F(SiteTest, RefusalsAndNotFound) {
  // Blocked extensions are refused with 403 whether or not the file exists, and missing documents
  // and media give 404. Links leaving the root give 404 for a document and 403 for media. Encoded
  // dot segments and encoded slashes are expected to redirect with 301. Encoded backslash paths
  // end in 404 for a document and 403 for media, and a NUL byte is a bad request.
  const struct { const char* path; int status; } kCases[] = {
      {"/guide/run.exe", 403},
      {"/guide/missing.exe", 403},
      {"/guide/missing.md", 404},
      {"/guide/missing.png", 404},
      {"/guide/setup.png", 404},
      {"/guide/leak.md", 404},
      {"/guide/leak.png", 403},
      {"/away/secret.md", 404},
      {"/guide/%2e%2e/%2e%2e/outside/secret.md", 301},
      {"/guide/..%2f..%2foutside%2fsecret.md", 301},
      {"/guide/..%5c..%5coutside%5csecret.md", 404},
      {"/guide/%5c..%5c..%5coutside%5csecret.png", 403},
      {"/api/no-such-route", 404},
      {"/guide/%00.md", 400},
  };
  for (const auto& c : kCases) {
    auto r = Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // Whatever the status, no body may carry the secret file's heading, either raw or rendered.
    EXPECT_EQ(r->body.find("# Secret"), std::string::npos) << c.path;
    EXPECT_EQ(r->body.find(">Secret<"), std::string::npos) << c.path;
  }
  // A 5000-character segment must produce a plain 404 rather than an error or a dropped
  // connection.
  std::string longseg = "/guide/" + std::string(5000, 'a') + ".md";
  auto r = Get(longseg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // The not-found page is HTML and repeats the requested path decoded, with its angle brackets
  // escaped.
  auto nf = Get("/guide/caf%C3%A9%20%3Cb%3E.md");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(nf->body.find("/guide/café &lt;b&gt;.md"), std::string::npos) << nf->body;
  EXPECT_NE(nf->body.find("Page not found"), std::string::npos);
}

TEST_F(SiteTest, EveryAnswerReflectsTheDisk) {
  // The server is expected to hold no stale copy. A rewritten file shows its new title on its own
  // page and in other pages' sidebars, and a removed file answers 404 and leaves the navigation.
  // The file is removed at the end, so later tests see the guide as built in setup.
  dir_->Write("docbase/guide/fresh.md", "# First title\n");
  auto a = Get("/guide/fresh.md");
  ASSERT_TRUE(a);
  EXPECT_NE(a->body.find("<title>First title"), std::string::npos);
  dir_->Write("docbase/guide/fresh.md", "# Other title\n");
  auto b = Get("/guide/intro.md");
  ASSERT_TRUE(b);
  EXPECT_NE(b->body.find(">Other title<"), std::string::npos);
  EXPECT_EQ(b->body.find(">First title<"), std::string::npos);
  auto c = Get("/guide/fresh.md");
  ASSERT_TRUE(c);
  EXPECT_NE(c->body.find("<title>Other title"), std::string::npos);
  std::filesystem::remove(dir_->path() + "/docbase/guide/fresh.md");
  auto d = Get("/guide/fresh.md");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 404);
  auto e = Get("/guide/intro.md");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body.find("Other title"), std::string::npos);
}

TEST_F(SiteTest, CrawlerFiles) {
  // robots.txt is compared whole; its Sitemap line takes its host from the Host header.
  auto robots = Get("/robots.txt", {{"Host", "docs.example"}});
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->status, 200);
  EXPECT_EQ(robots->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(robots->body,
            "# Tolvanic\nUser-agent: *\nAllow: /\nDisallow: /admin\nDisallow: /api/\n"
            "Disallow: /install\nDisallow: /data/\nDisallow: /cache/\n\n"
            "Sitemap: http://docs.example/sitemap.xml\n");
  // The sitemap must use Host and ignore X-Forwarded-Host. It lists the fixed site pages, then the
  // guide section, and no documents.
  auto map = Get("/sitemap.xml", {{"Host", "docs.example"}, {"X-Forwarded-Host", "evil"}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->get_header_value("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(map->body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url><loc>http://docs.example/</loc></url>\n"
            "  <url><loc>http://docs.example/search</loc></url>\n"
            "  <url><loc>http://docs.example/announcements</loc></url>\n"
            "  <url><loc>http://docs.example/help</loc></url>\n"
            "  <url><loc>http://docs.example/terms</loc></url>\n"
            "  <url><loc>http://docs.example/privacy</loc></url>\n"
            "  <url><loc>http://docs.example/contact</loc></url>\n"
            "  <url><loc>http://docs.example/about</loc></url>\n"
            "  <url><loc>http://docs.example/guide</loc></url>\n"
            "</urlset>\n");
  auto c = server_->Client();
  auto head = c.Head("/sitemap.xml");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(SiteTest, HomeListsSections) {
  auto r = Get("/");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The section link goes to its index.md and carries the icon class stored in the directory row.
  // Its label is the row's alias.
  EXPECT_NE(r->body.find("<a class=\"nav-link\" href=\"/guide/index.md\"><i class='bx bx-book'>"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find(">The Guide<"), std::string::npos);
  EXPECT_EQ(r->body.find("/away/"), std::string::npos) << "a linked folder is no section";
}

// The home page's sections are kept between pages: each step changes one
// thing they come from on disk, and the next page shows it.
TEST_F(SiteTest, HomeFollowsTheFoldersAndSettingsItIsMadeFrom) {
  const std::string root = dir_->path() + "/docbase";
  // Uses EXPECT instead of ASSERT because ASSERT cannot return from a lambda that returns a value.
  // A failed request yields an empty page, so the step's own checks then fail under its name.
  auto home = [] {
    auto r = Get("/");
    EXPECT_TRUE(r);
    EXPECT_EQ(r ? r->status : 0, 200);
    return r ? r->body : std::string();
  };
  // The notes section must be absent before the steps begin, since each step builds on the state
  // the previous one left.
  ASSERT_EQ(home().find("/notes/"), std::string::npos);
  // Steps run in order. The folder first appears without an index and links to the folder; a
  // settings file renames it; an index file moves the link to index.md; visible false hides it.
  // Removing the settings brings back the folder name as the label, and removing the folder drops
  // the section and restores the suite's disk.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* want;      // on the page after the change
    const char* not_want;  // gone from it ("" when nothing)
  } kSteps[] = {
      {"a new section folder", [&] { dir_->Write("docbase/notes/a.md", "# A\n"); },
       "href=\"/notes/\"", ""},
      {"its settings file", [&] {
         dir_->Write("cache/directories/notes.json", R"({"alias":"Team Notes","icon":"bx bx-note"})");
       }, ">Team Notes<", ">notes<"},
      {"the settings file rewritten", [&] {
         dir_->Write("cache/directories/notes.json", R"({"alias":"Field Notes","icon":"bx bx-note"})");
       }, ">Field Notes<", ">Team Notes<"},
      {"an index file in the section", [&] { dir_->Write("docbase/notes/index.md", "# Notes\n"); },
       "href=\"/notes/index.md\"", "href=\"/notes/\""},
      {"the section hidden by its settings", [&] {
         dir_->Write("cache/directories/notes.json", R"({"alias":"Field Notes","visible":false})");
       }, ">The Guide<", ">Field Notes<"},
      {"the settings file removed", [&] {
         std::filesystem::remove(dir_->path() + "/cache/directories/notes.json");
       }, ">notes<", ">Field Notes<"},
      {"the section folder removed", [&] { std::filesystem::remove_all(root + "/notes"); },
       ">The Guide<", "/notes/"},
  };
  for (const auto& step : kSteps) {
    step.change();
    const std::string page = home();
    EXPECT_NE(page.find(step.want), std::string::npos) << step.name;
    // An empty not_want skips the absence check.
    if (*step.not_want != '\0') {
      EXPECT_EQ(page.find(step.not_want), std::string::npos) << step.name;
    }
  }
}

TEST_F(SiteTest, SearchNeverFails) {
  // A page value that is not a number is expected to fall back to page 1. The API's url_path has
  // no leading slash.
  auto hit = Get("/api/search?q=install&page=abc");
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->status, 200);
  EXPECT_EQ(hit->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(hit->body.find("\"success\":true"), std::string::npos);
  EXPECT_NE(hit->body.find("\"page\":1"), std::string::npos);
  EXPECT_NE(hit->body.find("\"url_path\":\"guide/intro.md\""), std::string::npos) << hit->body;

  // A query of only spaces is trimmed to empty and answered with no results rather than an error.
  auto blank = Get("/api/search?q=%20%20");
  ASSERT_TRUE(blank);
  EXPECT_NE(blank->body.find("\"data\":{\"page\":1,\"query\":\"\",\"results\":null,\"total\":0}"),
            std::string::npos)
      << blank->body;

  // Covers queries with full-text operators, an unbalanced quote and parenthesis, wildcard and SQL
  // punctuation, a 256-character word and percent-encoded non-ASCII bytes. Each is crossed with
  // negative, overflowing and maximal int64 page numbers, on both the API and the HTML search
  // page, and every combination must answer 200.
  const std::string kQueries[] = {
      "%22unbalanced", "a%20OR%20NOT%20(b", "NEAR(x%20y)", "*", "%25%25_", "%27%3B%20DROP%20TABLE",
      std::string(256, 'q'), "%E4%BD%A0%E5%A5%BD", "%FF%FE",
  };
  for (const std::string& q : kQueries) {
    for (const char* page : {"1", "-3", "99999999999999999999", "9223372036854775807"}) {
      for (const char* path : {"/api/search?q=", "/search?q="}) {
        auto r = Get(std::string(path) + q + "&page=" + page);
        ASSERT_TRUE(r) << q.substr(0, 40);
        EXPECT_EQ(r->status, 200) << path << q.substr(0, 40) << " page " << page;
      }
    }
  }
  // The HTML search page links results with a leading slash and wraps matched words in mark tags.
  auto page = Get("/search?q=install");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("href=\"/guide/intro.md\""), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<mark>"), std::string::npos);
}

}  // namespace
}  // namespace tq::e2e
