// The console's site settings end to end: the test build of the server in an
// installed working folder, signed in through a fake OAuth2 provider on
// loopback; multipart uploads of a logo and a site icon, "/favicon.ico"
// with ranges and HEAD, and the settings, top navigation and share bar as
// the public pages show them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "admin/image_bytes.h"
#include "admin/password.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "core/urlutil.h"
#include "harness.h"
#include "support/fake_oauth_provider.h"

namespace tq::e2e {
namespace {

using tq::testing::FakeOAuthProvider;

// Members are built in declaration order, so provider_ is already running when the constructor
// asks it for its config, and dir_ exists before server_ starts; destruction runs the other way,
// stopping the server before its folder and the provider go away.
class SettingsSite {
 public:
  SettingsSite() {
    WriteInstalledSite(dir_, *admin::HashPassword("correct-horse"));
    dir_.Write("docbase/guide/intro.md", "# Intro\n\nHello.\n");
    port_ = FreePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    WriteConfig(dir_, port_,
                "\"token\":{\"secret\":\"tq_e2e_secret\"},\"admin\":{\"username\":\"root\"},"
                "\"oauth2\":" +
                    provider_.ConfigJSON(base + "/admin/oauth/callback",
                                         ",\"admin_allow_emails\":[\"admin@example.com\"]"));
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, TQ_TEST_SERVER_BINARY);
  }

  bool ready() const { return server_->ready(); }
  std::string Log() const { return server_->Log(); }
  // Redirects are not followed, so tests see each 302 or 303 with its Location and Set-Cookie
  // headers rather than the page it leads to.
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    c.set_follow_location(false);
    return c;
  }
  FakeOAuthProvider& provider() { return provider_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  FakeOAuthProvider provider_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// The name=value pairs of the Set-Cookie headers (values of deleted cookies left out).
std::string Cookies(const httplib::Result& r) {
  std::string out;
  auto range = r->headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    // For "a=1; Path=/" the pair is "a=1"; for "b=; Max-Age=0" the pair ends in '=' and is
    // skipped, so those two headers give "a=1".
    std::string pair = it->second.substr(0, it->second.find(';'));
    if (pair.back() == '=') continue;
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

// Sends only the head of a request that announces `length` body bytes and
// returns what the server answers before any body byte is sent ("" when
// nothing comes within five seconds).
std::string AnswerBeforeTheBody(int port, const std::string& path, const std::string& cookie,
                                const std::string& type, size_t length) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  // A failed connect leaves out empty, so the caller's search for the expected answer fails.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Only the head goes out; MSG_NOSIGNAL keeps the test process from being killed by SIGPIPE if
    // the server has already closed the socket.
    const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                             "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                             std::to_string(length) + "\r\n\r\n";
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until the server closes or stays silent for five seconds, so a server that waited for
    // the body yields an empty answer instead of hanging the test.
    while (poll(&p, 1, 5000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// Follows the browser's way through the provider: start, authorize, callback.
httplib::Result OAuthSignIn(SettingsSite& site, httplib::Client& c) {
  // The start response's cookies are kept and are the only ones sent with the callback below.
  auto start = c.Get("/admin/oauth/start");
  EXPECT_EQ(start->status, 302);
  std::optional<URLParts> to_provider = ParseAbsoluteURL(start->get_header_value("Location"));
  EXPECT_TRUE(to_provider.has_value());
  // The provider listens on its own port, so its authorize step needs a separate client; its
  // Location points back at the site's callback.
  httplib::Client p("127.0.0.1", site.provider().server().port());
  auto authorize = p.Get(to_provider->path + "?" + to_provider->raw_query);
  std::optional<URLParts> back = ParseAbsoluteURL(authorize->get_header_value("Location"));
  EXPECT_TRUE(back.has_value());
  // The callback's response is returned unfollowed, so callers can read where it redirects and
  // which cookies it sets.
  return c.Get(back->path + "?" + back->raw_query, {{"Cookie", Cookies(start)}});
}

TEST(SettingsEndToEnd, OAuth2SignInThenUploadsAndSettingsReachThePublicPages) {
  SettingsSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();

  // The packaged icon answers "/favicon.ico" before anything is set.
  auto icon = c.Get("/favicon.ico");
  ASSERT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon->body.substr(0, 4), std::string("\0\0\1\0", 4));

  auto login_page = c.Get("/admin/login");
  EXPECT_NE(login_page->body.find("href=\"/admin/oauth/start\""), std::string::npos);
  auto signed_in = OAuthSignIn(site, c);
  ASSERT_EQ(signed_in->status, 302) << site.Log();
  ASSERT_EQ(signed_in->get_header_value("Location"), "/admin");
  httplib::Headers session{{"Cookie", Cookies(signed_in)}};
  // The session cookie alone must open the console and report the account as linked.
  ASSERT_EQ(c.Get("/admin", session)->status, 200);
  Json status = JSONBody(c.Get("/api/admin/oauth/status", session));
  EXPECT_EQ(status["data"]["linked"], true);

  // A site icon through the listener's multipart parsing.
  const std::string png = admin::testing::PNGBytes(32, 32);
  httplib::MultipartFormDataItems fav{{"favicon", png, "icon.png", "image/png"}};
  auto uploaded = c.Post("/api/admin/favicon", session, fav);
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  Json state = JSONBody(uploaded)["data"];
  const std::string href = state["href"];
  // The icon's path is taken from the upload's answer, not built here, so the test follows
  // whatever href the server chose.
  auto custom = c.Get(href.c_str());
  EXPECT_EQ(custom->body, png);
  EXPECT_EQ(custom->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(custom->get_header_value("Last-Modified"), "");
  // Bytes 1 to 3 of any PNG are the letters of its signature, so a 206 with "PNG" shows
  // "/favicon.ico" now serves the uploaded file and honours ranges.
  auto range = c.Get("/favicon.ico", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "PNG");
  // HEAD must report the full length of the custom icon while sending no body.
  auto head = c.Head("/favicon.ico");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(c.Post("/favicon.ico", "", "text/plain")->status, 405);
  // SVG markup under an .ico name and image/x-icon type is refused, so the upload is judged by its
  // bytes rather than by its name or declared type.
  httplib::MultipartFormDataItems svg{{"favicon", "<svg xmlns='http://www.w3.org/2000/svg'/>", "x.ico", "image/x-icon"}};
  EXPECT_EQ(c.Post("/api/admin/favicon", session, svg)->status, 400);

  // A logo image, then the settings that use it.
  httplib::MultipartFormDataItems logo{{"logo", admin::testing::GIFBytes(120, 40), "brand.gif", "image/gif"}};
  auto logo_up = c.Post("/api/admin/logo-upload", session, logo);
  ASSERT_EQ(logo_up->status, 200) << logo_up->body;
  EXPECT_EQ(JSONBody(logo_up)["data"]["url"], "/cache/logo/site_logo.gif");
  EXPECT_EQ(c.Get("/cache/logo/site_logo.gif")->status, 200);
  auto saved = c.Post("/api/admin/settings", session,
                      "{\"name\":\"Acme Handbook\",\"logo_type\":\"image\",\"logo\":\"/cache/logo/site_logo.gif\","
                      "\"description\":\"Everything about Acme\"}",
                      "application/json");
  ASSERT_EQ(saved->status, 200) << saved->body;
  auto nav = c.Post("/api/admin/nav", session,
                    "{\"top_nav\":{\"links\":[{\"text\":\"Status page\",\"url\":\"https://status.example.com\","
                    "\"visible\":true,\"target\":\"_blank\"}]}}",
                    "application/json");
  ASSERT_EQ(nav->status, 200) << nav->body;
  // A javascript: URL in a nav link is refused with 400 even though the rest of the link is well
  // formed.
  EXPECT_EQ(c.Post("/api/admin/nav", session,
                   "{\"top_nav\":{\"links\":[{\"text\":\"x\",\"url\":\"javascript:alert(1)\",\"visible\":true}]}}",
                   "application/json")
                ->status,
            400);
  // The share settings go out as text/plain and are still accepted; only reddit is switched on,
  // which the document page checks below.
  auto share = c.Post("/api/admin/share", session,
                      "{\"share_bar_enabled\":true,\"platforms\":{\"reddit\":true}}", "text/plain");
  ASSERT_EQ(share->status, 200) << share->body;

  auto home = c.Get("/");
  ASSERT_EQ(home->status, 200);
  // One search for each piece the public chrome should now draw: the title, the logo image, the
  // icon link with the uploaded href and its type, and the nav link.
  for (const std::string& want : {std::string("Acme Handbook</title>"),
                                  std::string("src=\"/cache/logo/site_logo.gif\""),
                                  std::string("rel=\"icon\" href=\"") + href + "\" type=\"image/png\"",
                                  std::string("https://status.example.com"), std::string("Status page")}) {
    EXPECT_NE(home->body.find(want), std::string::npos) << want;
  }
  auto doc = c.Get("/guide/intro.md");
  ASSERT_EQ(doc->status, 200);
  // Only the enabled platform gets a share link on a document page: reddit is present and linkedin
  // absent.
  EXPECT_NE(doc->body.find("reddit.com/submit"), std::string::npos);
  EXPECT_EQ(doc->body.find("linkedin.com/sharing"), std::string::npos);

  // Oversized bodies are refused from their announced length, each in its
  // endpoint's own words, before any of the body is sent.
  const std::string cookie = Cookies(signed_in);
  // Each announced length is a round figure plus one byte, e.g. 262145 = 256 × 1024 + 1 and 16385
  // = 16 × 1024 + 1; no body byte follows, so a matching answer can only come from the headers.
  const struct {
    const char* path;
    const char* type;
    size_t length;
    const char* answer;
  } kCaps[] = {
      {"/api/admin/favicon", "multipart/form-data; boundary=x", 196609, "The icon is too large (at most 128 KB)."},
      {"/api/admin/logo-upload", "multipart/form-data; boundary=x", 2098177, "Image is too large (max 2MB)."},
      {"/api/admin/settings", "application/json", 262145, "request body too large"},
      {"/api/admin/nav", "application/json", 262145, "request body too large"},
      {"/api/admin/share", "application/json", 16385, "request body too large"},
  };
  for (const auto& k : kCaps) {
    std::string answer = AnswerBeforeTheBody(site.port(), k.path, cookie, k.type, k.length);
    EXPECT_NE(answer.find(k.answer), std::string::npos) << k.path << ": " << answer;
  }

  // Back to the packaged icon.
  auto cleared = c.Post("/api/admin/favicon/clear", session, "", "text/plain");
  ASSERT_EQ(cleared->status, 200);
  EXPECT_EQ(JSONBody(cleared)["data"]["custom"], false);
  EXPECT_EQ(c.Get("/favicon.ico")->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_TRUE(std::filesystem::is_empty(site.dir().path() + "/cache/favicon"));
}

TEST(SettingsEndToEnd, ProviderFailuresEndOnTheLoginPage) {
  SettingsSite site;
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  // Each mode makes the provider fail one way; each of the four sign-ins here ends in a redirect
  // to the login page carrying its own err code.
  site.provider().SetMode(FakeOAuthProvider::Mode::kDeniedConsent);
  EXPECT_EQ(OAuthSignIn(site, c)->get_header_value("Location"), "/admin/login?err=oauth_denied");
  site.provider().SetMode(FakeOAuthProvider::Mode::kBadState);
  EXPECT_EQ(OAuthSignIn(site, c)->get_header_value("Location"), "/admin/login?err=oauth_state");
  site.provider().SetMode(FakeOAuthProvider::Mode::kUnverifiedEmail);
  EXPECT_EQ(OAuthSignIn(site, c)->get_header_value("Location"), "/admin/login?err=oauth_not_allowed");
  site.provider().SetMode(FakeOAuthProvider::Mode::kBadToken);
  EXPECT_EQ(OAuthSignIn(site, c)->get_header_value("Location"), "/admin/login?err=oauth_failed");
  // The bad-token case is also looked for in the server log, where the token exchange's 401 is
  // recorded under the admin-oauth tag.
  EXPECT_NE(site.Log().find("[admin-oauth] token: token status 401"), std::string::npos) << site.Log();
  EXPECT_EQ(site.Log().find("csecret"), std::string::npos);
  auto shown = c.Get("/admin/login?err=oauth_not_allowed");
  // The err code in the query must show up as a visible error alert on the login page.
  EXPECT_NE(shown->body.find("tqa-alert--error"), std::string::npos);
}

}  // namespace
}  // namespace tq::e2e
