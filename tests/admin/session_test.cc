// Sessions: the signed token and its cookies, the checks that turn a request
// into the current administrator, the gate and logout.
#include "admin/session.h"

#include <gtest/gtest.h>

#include "admin/internal/crypto.h"
#include "admin_fixture.h"
#include "core/envelope.h"

namespace tq::admin {
namespace {

using testing::MakeRequest;
using testing::SessionCookie;

// A fixed clock reading is passed to the ...At functions so expiry checks repeat exactly; a
// session signed for 60 seconds from it expires at 1800000060.
constexpr int64_t kNow = 1800000000;

// The three cookies of a session of (id, name) expiring at `expiry`.
std::string Cookies(const std::string& uid, const std::string& uname, const std::string& token) {
  // Builds the Cookie header in the order uid, name, token. The token is passed whole, so a case
  // can pair a token with an id or name other than the one it was signed for.
  return "tq_uid=" + uid + "; tq_uname=" + uname + "; tq_token=" + token;
}
std::string Token(int64_t id, const std::string& name, int64_t expiry) {
  // The token layout is "<hex signature>.<expiry seconds>". With kNow + 60 the suffix is
  // ".1800000060", and the signature covers the same id, name and expiry.
  return signToken(id, name, expiry) + "." + std::to_string(expiry);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config published before the test is kept so TearDown can put it back; a fixed secret
    // makes every signature in these tests repeatable.
    prior_ = GetConfig();
    Config cfg = DefaultConfig();
    cfg.Token.Secret = "tq_unit_secret";
    PublishConfig(std::make_shared<const Config>(cfg));
  }
  void TearDown() override {
    // Publishes the defaults when no config had been published before SetUp.
    PublishConfig(prior_ != nullptr ? prior_ : std::make_shared<const Config>(DefaultConfig()));
  }
  std::shared_ptr<const Config> prior_;
};

TEST_F(SessionTest, TokenIsTheHMACOfIdNameAndExpiryUnderTheAccountKey) {
  // The per-account key is the HMAC, under the configured secret, of "session|" followed by the
  // account's password hash.
  const std::string account_key = HMACSHA256Hex("tq_unit_secret", "session|$2a$10$hash");
  EXPECT_EQ(AccountSessionKey("$2a$10$hash"), account_key);
  EXPECT_EQ(signToken(7, "root", kNow, "$2a$10$hash"),
            HMACSHA256Hex(account_key, "7|root|1800000000"));
  // A hex-encoded SHA-256 MAC is 32 bytes, written as 64 characters.
  EXPECT_EQ(signToken(7, "root", kNow).size(), 64u);
  // Another password hash signs differently: a new password ends the sessions.
  EXPECT_NE(signToken(7, "root", kNow, "$2a$10$other"), signToken(7, "root", kNow, "$2a$10$hash"));
  Request req = MakeRequest("/admin", "GET",
                            Cookies("7", "root", signToken(7, "root", kNow + 60, "$2a$10$hash") + "." +
                                                     std::to_string(kNow + 60)));
  // Validation recomputes the signature from the password hash it is given, so only the hash that
  // signed the token accepts it.
  EXPECT_TRUE(validateAuthCookiesAt(req, kNow, "$2a$10$hash").has_value());
  EXPECT_FALSE(validateAuthCookiesAt(req, kNow, "$2a$10$other").has_value());
}

TEST_F(SessionTest, ValidCookiesNameTheAdministrator) {
  Request req = MakeRequest("/admin", "GET", Cookies("7", "root", Token(7, "root", kNow + 60)));
  std::optional<AdminIdentity> a = validateAuthCookiesAt(req, kNow);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (AdminIdentity{7, "root"}));
}

// Every case must yield no identity; `what` names the failing case in the test output.
TEST_F(SessionTest, RefusesForgedExpiredTruncatedAndResignedCookies) {
  const std::string good = Token(7, "root", kNow + 60);
  std::string other_key = HMACSHA256Hex("another secret", "7|root|" + std::to_string(kNow + 60)) +
                          "." + std::to_string(kNow + 60);
  const struct {
    const char* what;
    std::string cookie;
  } kCases[] = {
      {"no cookies", ""},
      {"no token", "tq_uid=7; tq_uname=root"},
      {"no uid", "tq_uname=root; tq_token=" + good},
      {"other id", Cookies("8", "root", good)},
      {"other name", Cookies("7", "rooT", good)},
      {"later expiry", Cookies("7", "root", signToken(7, "root", kNow + 60) + "." + std::to_string(kNow + 9999))},
      {"expired", Cookies("7", "root", Token(7, "root", kNow - 1))},
      {"token without dot", Cookies("7", "root", signToken(7, "root", kNow + 60))},
      {"token with two dots", Cookies("7", "root", good + ".1")},
      {"truncated signature", Cookies("7", "root", good.substr(1))},
      {"upper-case signature", Cookies("7", "root", [&] {
         // This is the same valid token with its hex upper-cased. The signature comparison is
         // case-sensitive, so it is refused.
         std::string t = good;
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }())},
      {"signed with another key", Cookies("7", "root", other_key)},
      {"id zero", Cookies("0", "root", Token(0, "root", kNow + 60))},
      {"negative id", Cookies("-7", "root", Token(-7, "root", kNow + 60))},
      {"id with junk", Cookies("7x", "root", good)},
      {"expiry with junk", Cookies("7", "root", signToken(7, "root", kNow + 60) + "." + std::to_string(kNow + 60) + "s")},
      {"non-canonical name", Cookies("7", "%72oot", good)},
  };
  // Each cookie string becomes a fresh GET to /admin, checked at kNow.
  for (const auto& c : kCases) {
    Request req = MakeRequest("/admin", "GET", c.cookie);
    EXPECT_FALSE(validateAuthCookiesAt(req, kNow).has_value()) << c.what;
  }
}

TEST_F(SessionTest, ExpiryIsInclusive) {
  // A token whose expiry equals the clock is accepted, and one second later it is not, so expiry
  // is compared as expiry >= now.
  Request req = MakeRequest("/admin", "GET", Cookies("7", "root", Token(7, "root", kNow)));
  EXPECT_TRUE(validateAuthCookiesAt(req, kNow).has_value());
  EXPECT_FALSE(validateAuthCookiesAt(req, kNow + 1).has_value());
}

TEST_F(SessionTest, NamesOutsidePlainASCIIRoundTripThroughTheCookie) {
  // The names cover non-ASCII text, the cookie separators ';' and space, a quote, a percent sign
  // and a plain name.
  for (const std::string name : {"管理员", "a b;c", "quote\"d", "per%cent", "plain-name_1"}) {
    std::string enc = EncodeCookieUsername(name);
    // The encoded form keeps to printable ASCII 0x21–0x7E and avoids ';' and space, so it fits a
    // cookie value without quoting.
    for (unsigned char c : enc) EXPECT_TRUE(c > 0x20 && c < 0x7f && c != ';' && c != ' ') << name;
    EXPECT_EQ(DecodeCookieUsername(enc), name);
    Response res;
    // Full round trip: the Set-Cookie headers written for user 3 are turned back into a request
    // Cookie header and then validated.
    setAuthCookiesAt(res, MakeRequest("/"), 3, name, kNow);
    Request req = MakeRequest("/admin", "GET", testing::CookieHeaderOf(res));
    std::optional<AdminIdentity> a = validateAuthCookiesAt(req, kNow);
    ASSERT_TRUE(a.has_value()) << name;
    EXPECT_EQ(a->Username, name);
  }
}

TEST_F(SessionTest, CookiesCarryLifetimeAndFlags) {
  const struct {
    int64_t expire;
    const char* proto;
    int64_t lifetime;
    bool secure;
  } kCases[] = {{3600, "", 3600, false}, {0, "https", 86400, true}, {-5, " HTTPS ", 86400, true}};
  for (const auto& c : kCases) {
    // Each case republishes a copy of the current config with its own Expire; TearDown restores
    // the original afterwards.
    Config cfg = *GetConfig();
    cfg.Token.Expire = c.expire;
    PublishConfig(std::make_shared<const Config>(cfg));
    Request req = MakeRequest("/");
    if (*c.proto) req.headers.emplace("X-Forwarded-Proto", c.proto);
    Response res;
    setAuthCookiesAt(res, req, 5, "ed", kNow);
    std::vector<std::string> set;
    auto range = res.headers.equal_range("Set-Cookie");
    for (auto it = range.first; it != range.second; ++it) set.push_back(it->second);
    // There must be exactly three Set-Cookie headers, in the order uid, name, token.
    ASSERT_EQ(set.size(), 3u) << c.expire;
    const std::string suffix = "; Path=/; Max-Age=" + std::to_string(c.lifetime) +
                               "; HttpOnly; SameSite=Lax" + (c.secure ? "; Secure" : "");
    EXPECT_EQ(set[0], "tq_uid=5" + suffix);
    EXPECT_EQ(set[1], "tq_uname=ed" + suffix);
    // The signed expiry is kNow plus the lifetime, for example 1800003600 in the first case, so
    // Max-Age and the token agree.
    EXPECT_EQ(set[2], "tq_token=" + Token(5, "ed", kNow + c.lifetime) + suffix);
  }
}

TEST_F(SessionTest, ClearingDeletesAllThree) {
  Response res;
  // The deleting headers carry only Path and Max-Age=0, without the HttpOnly, SameSite or Secure
  // attributes of the setting headers.
  clearAuthCookies(res);
  std::vector<std::string> set;
  auto range = res.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) set.push_back(it->second);
  EXPECT_EQ(set, (std::vector<std::string>{"tq_uid=; Path=/; Max-Age=0", "tq_uname=; Path=/; Max-Age=0",
                                            "tq_token=; Path=/; Max-Age=0"}));
}

TEST_F(SessionTest, WithoutASecretAProcessKeySigns) {
  Config cfg = *GetConfig();
  cfg.Token.Secret.clear();
  PublishConfig(std::make_shared<const Config>(cfg));
  // With an empty secret, a key of length 32 held by the process signs instead. It returns the
  // same value on each call, so a cookie made with it validates, as the last check shows.
  EXPECT_EQ(SessionSigningKey().size(), 32u);
  EXPECT_EQ(SessionSigningKey(), SessionSigningKey());
  Request req = MakeRequest("/admin", "GET", SessionCookie(4, "key"));
  EXPECT_TRUE(validateAuthCookies(req).has_value());
}

TEST(AdminLogoutTarget, FollowsOnlyLocalPaths) {
  const struct {
    const char* next;
    const char* want;
  } kCases[] = {
      {"/docs/a", "/docs/a"}, {" /x ", "/x"},          {"/", "/"},
      {"//evil.example", "/admin/login"},  {"/\\evil", "/admin/login"},
      {"https://evil.example", "/admin/login"}, {"docs", "/admin/login"},
      {"", "/admin/login"},   {"   ", "/admin/login"}, {"/a\r\nSet-Cookie: x=1", "/admin/login"},
  };
  // Only a path that starts with a single '/' is followed, after trimming spaces. '//', '/\',
  // absolute URLs, relative names, blank input and input containing CR/LF all go to /admin/login.
  for (const auto& c : kCases) EXPECT_EQ(adminLogoutTarget(c.next), c.want) << c.next;
}

TEST(AdminLogout, PageAndAPIClearTheCookiesOnPostOnly) {
  Response page;
  // The next parameter is percent-decoded to "/docs" before the local-path check.
  handleAdminLogoutPage(MakeRequest("/admin/logout?next=%2Fdocs", "POST"), page);
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.get_header_value("Location"), "/docs");
  EXPECT_EQ(page.get_header_value_count("Set-Cookie"), 3u);

  Response api;
  HandleAdminLogoutAPI(MakeRequest("/api/admin/logout", "POST"), api);
  EXPECT_EQ(api.status, 200);
  // The API answers with a JSON success body and a trailing newline instead of a redirect.
  EXPECT_EQ(api.body, "{\"success\":true,\"message\":\"ok\"}\n");
  EXPECT_EQ(api.get_header_value_count("Set-Cookie"), 3u);

  // A link (an image, a page of another site) cannot sign anyone out.
  Response link;
  // Without a method argument the request is not a POST, so the page answers 405 with Allow: POST
  // and sets no cookies.
  handleAdminLogoutPage(MakeRequest("/admin/logout?next=%2Fdocs"), link);
  EXPECT_EQ(link.status, 405);
  EXPECT_EQ(link.get_header_value("Allow"), "POST");
  EXPECT_EQ(link.get_header_value_count("Set-Cookie"), 0u);
  // The API refuses each listed non-POST method, HEAD included, and leaves the cookies in place.
  for (const char* m : {"GET", "DELETE", "HEAD"}) {
    Response r;
    HandleAdminLogoutAPI(MakeRequest("/api/admin/logout", m), r);
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.get_header_value_count("Set-Cookie"), 0u) << m;
  }
}

// ---- With the database ----

class CurrentAdminTest : public testing::ConsoleDBTest {};

// These database tests run once per engine, through TQ_INSTANTIATE_DB_TESTS below.
TEST_P(CurrentAdminTest, FindsTheRowOfTheSession) {
  int64_t id = AddAdmin("root");
  Request req = MakeRequest("/admin", "GET", SessionCookie(id, "root"));
  std::optional<AdminIdentity> a = GetCurrentAdmin(req);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (AdminIdentity{id, "root"}));
  // currentAdminID returns the id of the same session.
  EXPECT_EQ(currentAdminID(req), id);

  render::TemplateData d;
  // Copies the identity into the template data; a null data pointer is tolerated, as the last call
  // shows.
  attachAdminShell(&req, &d);
  EXPECT_TRUE(d.IsAdmin);
  EXPECT_EQ(d.AdminUsername, "root");
  attachAdminShell(&req, nullptr);  // ignored
}

TEST_P(CurrentAdminTest, NoAdministratorWhenTheRowOrTheConfiguredNameDisagrees) {
  int64_t root = AddAdmin("root");
  int64_t other = AddAdmin("other");
  const std::string root_cookie = SessionCookie(root, "root");

  // A session for an id whose row is gone.
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", SessionCookie(999, "ghost"))));

  // The configured admin name admits only that account.
  EditConfig([](Config* c) { c->Admin.Username = "root"; });
  // With Admin.Username set, only the row with that name is admitted, even though the other
  // session is validly signed.
  EXPECT_TRUE(GetCurrentAdmin(MakeRequest("/admin", "GET", root_cookie)));
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", SessionCookie(other, "other"))));
  // The name is cleared again so the later steps depend on the row alone.
  EditConfig([](Config* c) { c->Admin.Username.clear(); });

  // A renamed row ends the session.
  Exec("UPDATE tq_admins SET username = ? WHERE id = ?", {"root2", root});
  // The session's name must still match the row's current username.
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", root_cookie)));

  // Without a database no session holds.
  Exec("UPDATE tq_admins SET username = ? WHERE id = ?", {"root", root});
  EXPECT_TRUE(GetCurrentAdmin(MakeRequest("/admin", "GET", root_cookie)));
  // Once the database is closed the lookup fails, and a failed lookup yields no administrator.
  ASSERT_TRUE(CloseDB().ok());
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", root_cookie)));
}

TEST_P(CurrentAdminTest, SignOutEndsTheSessionItWasSentWith) {
  int64_t id = AddAdmin("root");
  const std::string signed_out = SessionCookie(id, "root");
  Response later;
  // A second session for the same account expires five seconds after the real current time, so it
  // is still live when checked and differs from the one signed out.
  setAuthCookiesAt(later, MakeRequest("/"), id, "root", std::time(nullptr) + 5,
                   testing::AdminPasswordHash());
  const std::string other_device = testing::CookieHeaderOf(later);
  Response res;
  // Logout revokes the token it was sent with, not every session of the account.
  HandleAdminLogoutAPI(MakeRequest("/api/admin/logout", "POST", signed_out), res);
  ASSERT_EQ(res.status, 200) << res.body;
  // A copy of the signed-out cookies no longer works; other sessions go on.
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", signed_out)));
  EXPECT_TRUE(GetCurrentAdmin(MakeRequest("/admin", "GET", other_device)));
  Response again;
  // Signing out a session that is already revoked still redirects.
  handleAdminLogoutPage(MakeRequest("/admin/logout", "POST", signed_out), again);
  EXPECT_EQ(again.status, 302);
  // Cookies without a valid session record nothing.
  Response junk;
  // The signature "ab" cannot verify, so nothing is revoked, yet the answer is still 200.
  HandleAdminLogoutAPI(MakeRequest("/api/admin/logout", "POST", "tq_uid=1; tq_uname=root; tq_token=ab.9999999999"), junk);
  EXPECT_EQ(junk.status, 200);
  Result<DBValue> n = GetDB()->GetOnePrepared("SELECT COUNT(*) FROM tq_admin_session_revocations");
  ASSERT_TRUE(n.ok()) << n.status().message();
  // One revocation row in all: the repeated logout and the junk cookies added none.
  EXPECT_EQ(ToInt64(*n), 1);
}

TEST_P(CurrentAdminTest, ANewPasswordHashEndsTheSessionsSignedBeforeIt) {
  int64_t id = AddAdmin("root");
  const std::string before = SessionCookie(id, "root");
  EXPECT_TRUE(GetCurrentAdmin(MakeRequest("/admin", "GET", before)));
  // A new stored password hash changes the account key. Tokens signed before the change fail, and
  // a session issued after it is accepted.
  Exec("UPDATE tq_admins SET password_hash = ? WHERE id = ?", {"$2a$10$another-hash", id});
  EXPECT_FALSE(GetCurrentAdmin(MakeRequest("/admin", "GET", before)));
  EXPECT_TRUE(GetCurrentAdmin(MakeRequest("/admin", "GET", SessionCookie(id, "root"))));
}

TEST_P(CurrentAdminTest, GateAnswersAPIsWith401AndPagesWithARedirect) {
  Response api;
  // Paths under /api/ get the 401 JSON body; other paths are redirected to the login page.
  EXPECT_FALSE(requireAdmin(MakeRequest("/api/admin/dashboard"), api));
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "{\"success\":false,\"error_code\":401,\"message\":\"unauthorized\"}\n");

  Response page;
  EXPECT_FALSE(requireAdmin(MakeRequest("/admin/settings"), page));
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.get_header_value("Location"), "/admin/login");

  int64_t id = AddAdmin("root");
  Response ok;
  EXPECT_TRUE(requireAdmin(MakeRequest("/admin/settings", "GET", SessionCookie(id, "root")), ok));
  // On success requireAdmin returns true and writes nothing, so the response keeps its default
  // status.
  EXPECT_EQ(ok.status, -1);  // untouched
}

TQ_INSTANTIATE_DB_TESTS(CurrentAdminTest);

}  // namespace
}  // namespace tq::admin
