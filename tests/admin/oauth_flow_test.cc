// OAuth2 sign-in and account linking: the limiter, the userinfo claims, the
// provider calls against a fake provider (its failure modes included), the
// identity store on both engines, and the start, callback, status and
// unlink handlers.
#include "admin/oauth_flow.h"

#include <gtest/gtest.h>

#include <atomic>

#include "admin/oauth_store.h"
#include "pages_fixture.h"
#include "support/fake_oauth_provider.h"

namespace tq::admin {
namespace {

using namespace testing;
using tq::testing::FakeHTTPServer;
using tq::testing::FakeOAuthProvider;
using tq::testing::FakeResponse;
using Mode = FakeOAuthProvider::Mode;

// ---- Limiter ----

TEST(AdminOAuthLimiter, AllowsThirtyPerMinuteAndForgetsOldStamps) {
  int64_t now = 1000;
  AdminOAuthLimiter lim(AdminOAuthLimiter::Limits{}, [&now] { return now; });
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(lim.Allow(" 10.0.0.1 ")) << i;
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
  EXPECT_TRUE(lim.Allow("10.0.0.2"));
  now = 1060;  // the stamps of second 1000 are not yet older than 60 seconds
  EXPECT_FALSE(lim.Allow("10.0.0.1"));
  now = 1061;
  // At 1061 the stamps from 1000 are 61 seconds old and drop out.
  EXPECT_TRUE(lim.Allow("10.0.0.1"));
  // Blank addresses share one entry.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(lim.Allow(i % 2 ? "" : "  "));
  // Refused because the 30 blank requests were counted under the address "unknown".
  EXPECT_FALSE(lim.Allow("unknown"));
}

TEST(AdminOAuthLimiter, TheTableIsBounded) {
  int64_t now = 0;
  // Limits here are 2 requests per 60 seconds, with at most 3 tracked addresses.
  AdminOAuthLimiter lim(AdminOAuthLimiter::Limits{2, 60, 3}, [&now] { return now; });
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
  // Each new address is admitted and the table never grows past 3, so older entries are evicted.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(lim.Allow("flood-" + std::to_string(i)));
    EXPECT_LE(lim.Size(), 3u);
  }
  // Aged-out entries go first, then the least recently accepted address.
  now = 100;
  // At 100 every stamp from time 0 is over 60 seconds old, so b, c and d fit after the aged
  // entries go.
  EXPECT_TRUE(lim.Allow("b"));
  EXPECT_TRUE(lim.Allow("c"));
  EXPECT_TRUE(lim.Allow("d"));
  EXPECT_EQ(lim.Size(), 3u);
  EXPECT_TRUE(lim.Allow("b"));
  EXPECT_TRUE(lim.Allow("e"));  // evicts "c", the least recent
  EXPECT_FALSE(lim.Allow("b"));
  // c is admitted again because its eviction also dropped its stamp; this insert in turn evicts d.
  EXPECT_TRUE(lim.Allow("c"));
}

// ---- Claims ----

TEST(ParseUserinfoClaims, KeepsEachClaimAsWritten) {
  // The sub is trimmed and kept as its JSON text: a number beyond 64 bits, or one in exponent form
  // such as 1.50e3, is not reformatted, and true becomes "true". preferred_username wins over
  // username. email_verified counts only as true or a trimmed, case-folded "true" string; "yes"
  // and 1 do not. A nested sub is ignored.
  const struct {
    const char* json;
    const char* sub;
    const char* name;
    bool verified;
  } kCases[] = {
      {"{\"sub\":\"abc\",\"preferred_username\":\"ann\",\"username\":\"x\"}", "abc", "ann", false},
      {"{\"sub\":123456789012345678901234567890,\"username\":\"bob\"}", "123456789012345678901234567890", "bob", false},
      {"{\"sub\":18446744073709551615}", "18446744073709551615", "", false},
      {"{\"sub\":42,\"email_verified\":true}", "42", "", true},
      {"{\"sub\":1.50e3,\"email_verified\":\" TRUE \"}", "1.50e3", "", true},
      {"{\"sub\":true,\"email_verified\":\"yes\"}", "true", "", false},
      {"{\"sub\":\"  s  \",\"email_verified\":1,\"nested\":{\"sub\":\"no\"}}", "s", "", false},
  };
  for (const auto& c : kCases) {
    Result<adminOAuthClaims> r = ParseUserinfoClaims(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.status().message();
    EXPECT_EQ(r->Sub, c.sub) << c.json;
    EXPECT_EQ(r->PreferredUsername, c.name) << c.json;
    EXPECT_EQ(r->EmailVerified, c.verified) << c.json;
  }
  EXPECT_EQ(ParseUserinfoClaims("{\"email\":\"a@b\"}").status().message(), "missing sub");
  EXPECT_EQ(ParseUserinfoClaims("{\"sub\":null}").status().message(), "missing sub");
  EXPECT_EQ(ParseUserinfoClaims("{\"sub\":[\"x\"]}").status().message(), "missing sub");
  // A sub of 192 characters is already too long.
  EXPECT_EQ(ParseUserinfoClaims("{\"sub\":\"" + std::string(192, 'x') + "\"}").status().message(), "sub too long");
  EXPECT_EQ(ParseUserinfoClaims("[1]").status().message(), "invalid json: userinfo is not an object");
  EXPECT_EQ(ParseUserinfoClaims("{\"sub\":").status().message().rfind("invalid json: ", 0), 0u);
}

// ---- Provider calls ----

class ProviderCallsTest : public ::testing::Test {
 protected:
  // The token URL is padded with blanks, and the exchange still succeeds, so the URL is trimmed
  // before use.
  OAuth2Config Section() const {
    OAuth2Config o;
    o.Enabled = true;
    o.ClientID = "cid";
    o.ClientSecret = "csecret";
    o.AuthorizeURL = provider_.AuthorizeURL();
    o.TokenURL = " " + provider_.TokenURL() + " ";
    o.UserinfoURL = provider_.UserinfoURL();
    o.RedirectURI = "http://docs.test/admin/oauth/callback";
    return o;
  }
  FakeOAuthProvider provider_;
};

TEST_F(ProviderCallsTest, ExchangesTheCodeAndReadsTheClaims) {
  // The code " code-4711 " is trimmed. The form fields go in alphabetical order with the redirect
  // URI percent-encoded, and the request asks for JSON.
  Result<adminOAuthTokenResponse> tok = adminOAuthExchangeCode(Section(), " code-4711 ");
  ASSERT_TRUE(tok.ok()) << tok.status().message();
  EXPECT_EQ(tok->access_token, FakeOAuthProvider::kToken);
  auto reqs = provider_.server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "client_id=cid&client_secret=csecret&code=code-4711&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Fdocs.test%2Fadmin%2Foauth%2Fcallback");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  // 9007199254740993 is 2^53+1, which a double cannot hold. The sub keeps every digit, and
  // VerifiedEmail trims and lowercases the address.
  provider_.SetClaims("{\"sub\":9007199254740993,\"email\":\"A@Example.com \",\"email_verified\":true}");
  Result<adminOAuthClaims> claims = adminOAuthFetchUserinfo(Section(), tok->access_token);
  ASSERT_TRUE(claims.ok()) << claims.status().message();
  EXPECT_EQ(claims->Sub, "9007199254740993");
  EXPECT_EQ(VerifiedEmail(*claims), "a@example.com");
}

// Each provider failure becomes an error message: a non-2xx token answer gives "token status N:
// body", a token answer without access_token is refused, a userinfo body over 1048576 bytes is
// refused, and a userinfo 401 and a missing sub are reported as well.
TEST_F(ProviderCallsTest, ProviderFailuresBecomeErrors) {
  provider_.SetMode(Mode::kBadToken);
  EXPECT_EQ(adminOAuthExchangeCode(Section(), FakeOAuthProvider::kCode).status().message(),
            "token status 401: {\"error\":\"invalid_client\"}");
  provider_.SetMode(Mode::kNoAccessToken);
  EXPECT_EQ(adminOAuthExchangeCode(Section(), FakeOAuthProvider::kCode).status().message(),
            "missing access_token");
  provider_.SetMode(Mode::kOversized);
  Status big = adminOAuthFetchUserinfo(Section(), FakeOAuthProvider::kToken).status();
  EXPECT_NE(big.message().find("larger than 1048576 bytes"), std::string::npos) << big.message();
  provider_.SetMode(Mode::kOK);
  EXPECT_EQ(adminOAuthFetchUserinfo(Section(), "wrong").status().message(),
            "userinfo status 401: {\"error\":\"invalid_token\"}");
  provider_.SetClaims("{\"name\":\"no subject\"}");
  EXPECT_EQ(adminOAuthFetchUserinfo(Section(), FakeOAuthProvider::kToken).status().message(), "missing sub");

  provider_.SetMode(Mode::kSlow);
  provider_.SetStall(std::chrono::milliseconds(3000));
  // The default options are copied and only the copy's timeout is cut to 200 ms, below the
  // provider's 3000 ms stall.
  HTTPClientOptions quick = AdminOAuthHTTPOptions();
  quick.timeout = std::chrono::milliseconds(200);
  Status slow = adminOAuthExchangeCode(Section(), FakeOAuthProvider::kCode, quick).status();
  EXPECT_NE(slow.message().find("timeout"), std::string::npos) << slow.message();
}

// A 307 from the token endpoint is reported as an error, and the redirect target receives nothing.
// The default options forbid redirects and set a 20-second timeout and a 1 MiB response cap.
TEST_F(ProviderCallsTest, RedirectsAreNotFollowed) {
  FakeHTTPServer elsewhere([](const auto&) { return FakeResponse::JSON(200, "{\"access_token\":\"stolen\"}"); });
  provider_.SetMode(Mode::kRedirect);
  provider_.SetRedirectTarget(elsewhere.BaseURL() + "/collect");
  Status s = adminOAuthExchangeCode(Section(), FakeOAuthProvider::kCode).status();
  EXPECT_EQ(s.message().rfind("token status 307", 0), 0u) << s.message();
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
  EXPECT_FALSE(AdminOAuthHTTPOptions().follow_redirects);
  EXPECT_EQ(AdminOAuthHTTPOptions().timeout, std::chrono::seconds(20));
  EXPECT_EQ(AdminOAuthHTTPOptions().max_response_bytes, 1048576u);
}

// ---- Identity store ----

class OAuthStoreTest : public ConsoleDBTest {
 protected:
  // Builds claims with an empty preferred username and a verified e-mail unless told otherwise.
  static adminOAuthClaims Claims(std::string sub, std::string email = "", bool verified = true) {
    return adminOAuthClaims{std::move(sub), "", std::move(email), verified};
  }
  // Counts every stored identity, across all administrators and providers.
  int64_t Rows() {
    return ToInt64(*GetDB()->GetOnePrepared("SELECT COUNT(*) FROM tq_admin_oauth_identities"));
  }
  // Default section, filled in by the tests that need it; the store functions take it as a
  // parameter rather than reading the global config.
  OAuth2Config o_;
};

TEST_P(OAuthStoreTest, LinksOneIdentityPerAdministrator) {
  const int64_t root = AddAdmin("root");
  const int64_t other = AddAdmin("other");
  Database* db = GetDB().get();
  // Binding the same subject again to the same administrator returns "" and adds no row. The
  // e-mail snapshot is trimmed and lowercased.
  EXPECT_EQ(adminOAuthBindForAdmin(db, o_, root, Claims("s-1", " Root@Example.COM ")), "");
  EXPECT_EQ(adminOAuthBindForAdmin(db, o_, root, Claims("s-1")), "");
  EXPECT_EQ(Rows(), 1);
  // A subject already bound elsewhere, a second subject for an administrator who has one, an id of
  // 0, or a null database each return their own code.
  EXPECT_EQ(adminOAuthBindForAdmin(db, o_, other, Claims("s-1")), "oauth_subject_taken");
  EXPECT_EQ(adminOAuthBindForAdmin(db, o_, root, Claims("s-2")), "oauth_already_linked");
  EXPECT_EQ(adminOAuthBindForAdmin(db, o_, 0, Claims("s-3")), "oauth_failed");
  EXPECT_EQ(adminOAuthBindForAdmin(nullptr, o_, root, Claims("s-3")), "oauth_failed");
  EXPECT_EQ(ToString(*GetDB()->GetOnePrepared("SELECT email_snapshot FROM tq_admin_oauth_identities")),
            "root@example.com");
  // Subjects compare byte for byte, also under MySQL's case-folding
  // collation: "S-1" is never taken for root's "s-1" (on MySQL its insert
  // then meets the unique key and fails).
  EXPECT_EQ(adminOAuthBindForAdmin(db, o_, other, Claims("S-1")), mysql() ? "oauth_failed" : "");
  EXPECT_NE(adminOAuthResolveLogin(db, o_, Claims("S-1")).AdminID, root);

  // The status call takes a config whose section is complete, so it reports ready together with
  // the link and its e-mail.
  Config cfg = CloneConfig(*GetConfig());
  o_.Enabled = true;
  o_.ClientID = o_.ClientSecret = o_.AuthorizeURL = o_.TokenURL = o_.UserinfoURL = "x";
  o_.RedirectURI = "http://h/admin/oauth/callback";
  cfg.OAuth2 = o_;
  Json st = adminOAuthStatusForAdmin(db, &cfg, root);
  EXPECT_EQ(st, Json::parse("{\"ready\":true,\"provider\":\"morvex\",\"linked\":true,\"email_snapshot\":\"root@example.com\"}"));
  // other is linked only where the "S-1" insert succeeded, and the count of linked enabled
  // administrators follows from that.
  EXPECT_EQ(adminOAuthStatusForAdmin(db, &cfg, other)["linked"], !mysql());
  EXPECT_EQ(*countBoundEnabledAdmins(db, "morvex"), mysql() ? 1 : 2);
  EXPECT_TRUE(adminOAuthDeleteLinks(db, root, "morvex").ok());
  EXPECT_FALSE(adminOAuthHasLink(db, root, "morvex"));
  // A null database gives the error "db nil" rather than a count.
  EXPECT_EQ(countBoundEnabledAdmins(nullptr, "morvex").status().message(), "db nil");
}

// With one administrator, an allowed subject or verified allowed e-mail is linked to that
// administrator on first sign-in. Once linked, the subject signs in without any list.
TEST_P(OAuthStoreTest, FirstSignInFollowsTheAllowLists) {
  Database* db = GetDB().get();
  const int64_t root = AddAdmin("root");
  o_.AdminAllowSubjects = {"sub-allowed"};
  o_.AdminAllowEmails = {"ann@example.com"};
  adminOAuthLogin l = adminOAuthResolveLogin(db, o_, Claims("sub-allowed"));
  EXPECT_EQ(l.Code, "");
  EXPECT_EQ(l.AdminID, root);
  EXPECT_EQ(l.Username, "root");
  // Now linked: the same subject signs in without the lists.
  o_.AdminAllowSubjects.clear();
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("sub-allowed")).AdminID, root);

  // An allowed e-mail in mixed case with a trailing blank, verified.
  adminOAuthLogin by_mail = adminOAuthResolveLogin(db, o_, Claims("sub-mail", "Ann@Example.com "));
  EXPECT_EQ(by_mail.Code, "");
  EXPECT_EQ(ToString(*GetDB()->GetOnePrepared(
                "SELECT email_snapshot FROM tq_admin_oauth_identities WHERE subject = ?", {"sub-mail"})),
            "ann@example.com");
  // The same address unverified is not enough.
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("sub-unverified", "ann@example.com", false)).Code,
            "oauth_not_allowed");
  // A numeric subject is stored as its text.
  o_.AdminAllowSubjects = {"123456789012345678901234567890"};
  Result<adminOAuthClaims> numeric = ParseUserinfoClaims("{\"sub\":123456789012345678901234567890}");
  ASSERT_TRUE(numeric.ok());
  // The numeric subject is matched against the allow list, and stored, as its digits.
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, *numeric).Code, "");
  EXPECT_EQ(ToInt64(*GetDB()->GetOnePrepared(
                "SELECT COUNT(*) FROM tq_admin_oauth_identities WHERE subject = ?",
                {"123456789012345678901234567890"})),
            1);

  const int64_t ann = AddAdmin("ann");
  // With root and ann both present, an allowed e-mail without a mapping names no single
  // administrator.
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("sub-2", "ann@example.com")).Code, "oauth_ambiguous_admin");
  // Map keys are matched case-insensitively and target names are trimmed. A mapping to a missing
  // administrator is refused.
  o_.AdminAllowMap = {{"Ann@Example.com", "  ann  "}, {"ghost@example.com", "ghost"}};
  adminOAuthLogin mapped = adminOAuthResolveLogin(db, o_, Claims("sub-3", "ann@example.com"));
  EXPECT_EQ(mapped.Code, "");
  EXPECT_EQ(mapped.AdminID, ann);
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("sub-4", "ghost@example.com")).Code, "oauth_not_allowed");
  // An unverified mapped e-mail neither allows nor maps.
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("sub-5", "ann@example.com", false)).Code, "oauth_not_allowed");
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("nobody", "x@example.com")).Code, "oauth_not_allowed");
  EXPECT_EQ(adminOAuthResolveLogin(nullptr, o_, Claims("sub-allowed")).Code, "oauth_failed");

  // An identity whose administrator was deleted blocks its subject.
  Exec("DELETE FROM tq_admins WHERE id = ?", {ann});
  o_.AdminAllowSubjects = {"sub-3"};
  // The sub-3 identity row survives the deletion of its administrator, so even an allowed subject
  // is refused as taken.
  EXPECT_EQ(adminOAuthResolveLogin(db, o_, Claims("sub-3")).Code, "oauth_subject_taken");
  EXPECT_TRUE(touchAdminLastLogin(db, root).ok());
  // Updating the last sign-in moves updated_at past 1.
  EXPECT_GT(ToInt64(*GetDB()->GetOnePrepared("SELECT updated_at FROM tq_admins WHERE id = ?", {root})), 1);
}

// Runs the identity store tests on each database engine the macro sets up.
TQ_INSTANTIATE_DB_TESTS(OAuthStoreTest);

// ---- Handlers ----

std::string SetCookieValue(const Response& res, const std::string& name) {
  auto range = res.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.rfind(name + "=", 0) == 0) {
      return it->second.substr(name.size() + 1, it->second.find(';') - name.size() - 1);
    }
  }
  return "<none>";
}

// Returns the whole Set-Cookie line, attributes included, or "" when the cookie is absent.
std::string SetCookieLine(const Response& res, const std::string& name) {
  auto range = res.headers.equal_range("Set-Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.rfind(name + "=", 0) == 0) return it->second;
  }
  return "";
}

class OAuthFlowTest : public ConsolePagesTest {
 protected:
  void ConfigureTest(Config* cfg) override {
    OAuth2Config o;
    o.Enabled = true;
    o.ClientID = "cid";
    o.ClientSecret = "csecret";
    o.AuthorizeURL = provider_.AuthorizeURL();
    o.TokenURL = provider_.TokenURL();
    o.UserinfoURL = provider_.UserinfoURL();
    o.RedirectURI = "http://docs.test/admin/oauth/callback";
    o.AdminAllowEmails = {"admin@example.com"};
    cfg->OAuth2 = o;
  }
  // Each request comes from an address of its own test, so that the
  // process-wide limiter does not count requests of other tests.
  Request Req(const std::string& target, const std::string& cookie = "") {
    Request r = MakeRequest(target, "GET", cookie);
    // Stamps the request with this fixture instance's address.
    r.remote_addr = address_;
    return r;
  }
  Response Run(void (*h)(const Request&, Response&), const Request& req) {
    Response res;
    h(req, res);
    return res;
  }
  // Start, then the callback with what the provider hands back.
  Response SignInFlow(const std::string& session = "", const std::string& intent = "") {
    // Runs the start handler, copies the state and intent cookies it set into the callback's
    // Cookie header, and adds the session for a link. It then answers with the fake code and the
    // same state.
    Response start = Run(HandleAdminOAuthStart, Req("/admin/oauth/start" + intent, session));
    std::string state = SetCookieValue(start, kOAuthStateCookie);
    std::string flow = std::string(kOAuthStateCookie) + "=" + state + "; " + kOAuthIntentCookie + "=" +
                       SetCookieValue(start, kOAuthIntentCookie);
    if (!session.empty()) flow += "; " + session;
    return Run(HandleAdminOAuthCallback,
               Req("/admin/oauth/callback?code=" + std::string(FakeOAuthProvider::kCode) + "&state=" + state, flow));
  }
  // Collects the "act" field of every audit line under cache/admin_log.
  std::vector<std::string> Acts() {
    std::vector<std::string> acts;
    if (!std::filesystem::exists("cache/admin_log")) return acts;
    for (const auto& f : std::filesystem::directory_iterator("cache/admin_log")) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) acts.push_back((*ParseJSON(line))["act"]);
    }
    return acts;
  }

  FakeOAuthProvider provider_;
  std::string address_ = "198.51.100." + std::to_string(++counter_);
  static inline std::atomic<int> counter_{0};
};

// The state is 32 URL-safe characters and is set as an HttpOnly, SameSite=Lax cookie for 600
// seconds. The intent defaults to login. The authorize URL lists its parameters in alphabetical
// order and asks for consent, with the scopes plus-joined.
TEST_P(OAuthFlowTest, StartRedirectsToTheProviderWithTheState) {
  Response res = Run(HandleAdminOAuthStart, Req("/admin/oauth/start"));
  ASSERT_EQ(res.status, 302);
  const std::string state = SetCookieValue(res, kOAuthStateCookie);
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(SetCookieLine(res, kOAuthStateCookie),
            std::string(kOAuthStateCookie) + "=" + state + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SetCookieValue(res, kOAuthIntentCookie), "login");
  EXPECT_EQ(res.get_header_value("Location"),
            provider_.server().BaseURL() +
                "/authorize?client_id=cid&prompt=consent&redirect_uri=http%3A%2F%2Fdocs.test%2Fadmin%2Foauth%2Fcallback"
                "&response_type=code&scope=openid+profile+email&state=" + state);

  // " LINK " is trimmed and lowercased to link. A forwarded https scheme adds Secure to the state
  // cookie.
  Request https = Req("/admin/oauth/start?intent=%20LINK%20", cookie_);
  https.headers.emplace("X-Forwarded-Proto", "https");
  Response link = Run(HandleAdminOAuthStart, https);
  EXPECT_EQ(SetCookieValue(link, kOAuthIntentCookie), "link");
  EXPECT_NE(SetCookieLine(link, kOAuthStateCookie).find("; Secure"), std::string::npos);

  // A link intent without a session is sent to the login page.
  Response no_session = Run(HandleAdminOAuthStart, Req("/admin/oauth/start?intent=link"));
  EXPECT_EQ(no_session.get_header_value("Location"), "/admin/login?err=oauth_login_required");
  Request post = Req("/admin/oauth/start");
  post.method = "POST";
  Response refused = Run(HandleAdminOAuthStart, post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "method\n");

  // Appending a slash to the redirect URI makes the start fail with oauth_failed.
  EditConfig([](Config* c) { c->OAuth2->RedirectURI += "/"; });
  EXPECT_EQ(Run(HandleAdminOAuthStart, Req("/admin/oauth/start")).get_header_value("Location"),
            "/admin/login?err=oauth_failed");
}

// A successful callback clears the state cookie with an empty value and expires the intent cookie
// with Max-Age=0. It signs root in and logs oauth_login_ok.
TEST_P(OAuthFlowTest, FirstSignInLinksAndSignsIn) {
  Response res = SignInFlow();
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.get_header_value("Location"), "/admin");
  EXPECT_EQ(SetCookieValue(res, kOAuthStateCookie), "");
  EXPECT_NE(SetCookieLine(res, kOAuthIntentCookie).find("Max-Age=0"), std::string::npos);
  const std::string session = CookieHeaderOf(res);
  Request check = Req("/admin", session);
  ASSERT_TRUE(GetCurrentAdmin(check).has_value()) << session;
  EXPECT_EQ(GetCurrentAdmin(check)->Username, "root");
  EXPECT_EQ(Acts().back(), "oauth_login_ok");

  // The status answer for root's session shows the new link and its e-mail, with no message field.
  Json status = Body(Run(HandleAdminOAuthStatusAPI, Req("/api/admin/oauth/status", cookie_)));
  EXPECT_EQ(status["data"]["linked"], true);
  EXPECT_EQ(status["data"]["email_snapshot"], "admin@example.com");
  EXPECT_FALSE(status.contains("message"));
}

TEST_P(OAuthFlowTest, CallbackRefusals) {
  const struct {
    Mode mode;
    const char* location;
    const char* act;
  } kCases[] = {
      {Mode::kBadState, "/admin/login?err=oauth_state", "oauth_login_fail:oauth_state"},
      {Mode::kBadToken, "/admin/login?err=oauth_failed", "oauth_login_fail:oauth_failed"},
      {Mode::kUnverifiedEmail, "/admin/login?err=oauth_not_allowed", "oauth_login_fail:oauth_not_allowed"},
      {Mode::kOversized, "/admin/login?err=oauth_failed", "oauth_login_fail:oauth_failed"},
  };
  for (const auto& c : kCases) {
    provider_.SetMode(c.mode);
    Response start = Run(HandleAdminOAuthStart, Req("/admin/oauth/start"));
    std::string state = SetCookieValue(start, kOAuthStateCookie);
    // The last character is flipped while the cookie keeps the real state, so the two no longer
    // match.
    if (c.mode == Mode::kBadState) state.back() = state.back() == 'A' ? 'B' : 'A';
    // Only the state cookie is sent, so the intent falls back to login and failures go to the
    // login page.
    Response res = Run(HandleAdminOAuthCallback,
                       Req("/admin/oauth/callback?code=code-4711&state=" + state,
                           std::string(kOAuthStateCookie) + "=" + SetCookieValue(start, kOAuthStateCookie)));
    EXPECT_EQ(res.get_header_value("Location"), c.location);
    // Each refusal clears the state cookie and logs oauth_login_fail with its code appended.
    EXPECT_EQ(SetCookieValue(res, kOAuthStateCookie), "");
    EXPECT_EQ(Acts().back(), c.act);
  }
  Response no_cookie = Run(HandleAdminOAuthCallback, Req("/admin/oauth/callback?code=c&state=s"));
  EXPECT_EQ(no_cookie.get_header_value("Location"), "/admin/login?err=oauth_state");
  // A provider denial under a link intent returns to the settings page; any other provider error
  // goes to the login page as oauth_failed.
  Response denied = Run(HandleAdminOAuthCallback,
                        Req("/admin/oauth/callback?error=access_denied", std::string(kOAuthIntentCookie) + "=link"));
  EXPECT_EQ(denied.get_header_value("Location"), "/admin/settings?oauth_err=oauth_denied#admin-oauth-bind");
  EXPECT_EQ(Acts().back(), "oauth_login_fail:oauth_denied");
  Response other = Run(HandleAdminOAuthCallback, Req("/admin/oauth/callback?error=server_error"));
  EXPECT_EQ(other.get_header_value("Location"), "/admin/login?err=oauth_failed");
}

// With the allow list emptied, only the link intent can bind this subject, and after that it signs
// in on its own. The settings page reads the link, the oauth_link=1 flag and the lowercased e-mail
// into its extra data.
TEST_P(OAuthFlowTest, LinkIntentBindsTheSignedInAdministrator) {
  EditConfig([](Config* c) { c->OAuth2->AdminAllowEmails.clear(); });
  provider_.SetClaims("{\"sub\":\"linked-sub\",\"email\":\"Me@Example.com\",\"email_verified\":true}");
  Response res = SignInFlow(cookie_, "?intent=link");
  EXPECT_EQ(res.get_header_value("Location"), "/admin/settings?oauth_link=1#admin-oauth-bind");
  EXPECT_EQ(Acts().back(), "oauth_bind");
  // The linked identity now signs in without any allow list.
  Response again = SignInFlow();
  EXPECT_EQ(again.get_header_value("Location"), "/admin");

  Request page_req = Req("/admin/settings?oauth_link=1", cookie_);
  render::TemplateData d;
  attachAdminOAuthSettingsExtra(page_req, &d);
  EXPECT_TRUE(d.Extra["oauth_linked"].AsBool());
  EXPECT_TRUE(d.Extra["oauth_bind_ok"].AsBool());
  EXPECT_EQ(d.Extra["oauth_email_snapshot"].AsString(), "me@example.com");
}

TEST_P(OAuthFlowTest, UnlinkAndItsGuard) {
  ASSERT_EQ(SignInFlow().get_header_value("Location"), "/admin");
  EditConfig([](Config* c) { c->OAuth2->DisableLocalLogin = true; });
  Request post = Req("/api/admin/oauth/unlink", cookie_);
  post.method = "POST";
  // Unlinking while local sign-in is disabled is refused with 403 and error_code 40008.
  Response blocked = Run(HandleAdminOAuthUnlinkAPI, post);
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(Body(blocked)["error_code"], 40008);
  EditConfig([](Config* c) { c->OAuth2->DisableLocalLogin = false; });
  Response ok = Run(HandleAdminOAuthUnlinkAPI, post);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["data"], Json::parse("{\"linked\":false}"));
  EXPECT_EQ(Body(ok)["message"], "The link was removed.");
  EXPECT_EQ(Acts().back(), "oauth_unlink");
  // A second unlink, with nothing left to remove, still succeeds.
  EXPECT_EQ(Run(HandleAdminOAuthUnlinkAPI, post).status, 200);
  // The unlink API refuses a GET with 405 and a request without a session with 401.
  EXPECT_EQ(Run(HandleAdminOAuthUnlinkAPI, Req("/api/admin/oauth/unlink", cookie_)).status, 405);
  Request guest = Req("/api/admin/oauth/unlink");
  guest.method = "POST";
  EXPECT_EQ(Run(HandleAdminOAuthUnlinkAPI, guest).status, 401);
  EditConfig([](Config* c) { c->OAuth2->Enabled = false; });
  Response not_ready = Run(HandleAdminOAuthUnlinkAPI, post);
  // With OAuth2 switched off, unlinking is refused with 400 and error_code 40002.
  EXPECT_EQ(not_ready.status, 400);
  EXPECT_EQ(Body(not_ready)["error_code"], 40002);
  Request status_post = Req("/api/admin/oauth/status");
  status_post.method = "POST";
  EXPECT_EQ(Run(HandleAdminOAuthStatusAPI, status_post).status, 405);
}

// Thirty starts use up the address's quota, so the 31st request, a callback, gets 429; start and
// callback share one limiter count.
TEST_P(OAuthFlowTest, TheThirtyFirstRequestOfAMinuteIsRefused) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Run(HandleAdminOAuthStart, Req("/admin/oauth/start")).status, 302) << i;
  }
  Response refused = Run(HandleAdminOAuthCallback, Req("/admin/oauth/callback"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many requests\n");
}

// This suite runs only on SQLite.
INSTANTIATE_TEST_SUITE_P(SQLite, OAuthFlowTest, ::testing::Values(DBEngine::kSQLite),
                         testing_db::EngineName);

}  // namespace
}  // namespace tq::admin
