/*
 * Covers the document engagement endpoint and its helpers: path normalisation, cookie tokens and
 * the in-memory view window. The pure helpers are called directly. EngagementTest runs on a real
 * database through SiteDBTest, instantiated for each backend the macro provides. It writes two
 * documents, ensures the stats schema and drives HandleDocEngagementAPI through MakeRequest.
 * Results are read from the JSON data and message fields, the Set-Cookie headers and counts of
 * event rows. The view window is shared by the whole process, so each test uses user agents of its
 * own.
 */
#include "site/engagement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "site_db_fixture.h"

namespace tq::site {
namespace {

using testing::MakeRequest;
using testing::RequestSpec;
using testing::SetCookies;

// A request with the fields these tests set; the others keep their defaults.
RequestSpec Spec(std::string method, std::string target, std::string content_type = "",
                 std::string body = "", std::string cookie = "") {
  RequestSpec s;
  s.method = std::move(method);
  s.target = std::move(target);
  s.content_type = std::move(content_type);
  s.body = std::move(body);
  s.cookie = std::move(cookie);
  return s;
}

TEST(NormalizeDocURLPath, CleansAndRefuses) {
  // Normalisation trims spaces, collapses repeated slashes and drops a trailing slash. It resolves
  // "..", stopping at the root, so "/a/../../etc/passwd" becomes "/etc/passwd"; an encoded slash
  // is left as is. Empty or root-only paths, ".." inside a name, NUL and newline are refused. On
  // length, "/" plus 511 characters (512 in all) is accepted, while 513 is refused. The NUL case
  // uses the length constructor, because a C-string constructor would stop at the '\0'.
  const struct { std::string in; const char* out; } kCases[] = {
      {"guide/setup/intro.md", "/guide/setup/intro.md"},
      {"  /guide//intro.md/ ", "/guide/intro.md"},
      {"/guide/../guide/intro.md", "/guide/intro.md"},
      {"/a/../../etc/passwd", "/etc/passwd"},
      {"/guide%2Fintro.md", "/guide%2Fintro.md"},
      {"", nullptr},
      {"/", nullptr},
      {" / ", nullptr},
      {"/guide/a..b.md", nullptr},
      {std::string("/guide/a\0b.md", 13), nullptr},
      {"/guide/a\nb.md", nullptr},
      {"/" + std::string(512, 'a'), nullptr},
      {"/" + std::string(511, 'a'), "*"},
      {"/" + std::string(10000, 'x'), nullptr},
  };
  for (const auto& c : kCases) {
    std::optional<std::string> got = normalizeDocURLPath(c.in);
    // A null expectation means refusal is expected, and "*" means only acceptance is checked, for
    // the long input whose exact result is not spelled out.
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in.substr(0, 40);
    } else if (std::string(c.out) == "*") {
      EXPECT_TRUE(got.has_value()) << c.in.size();
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(DocCookieToken, ShortDigests) {
  // The cookie token is a fixed 16-character string for a given path. The dedup key is 32
  // characters long, trims the agent, and changes when the client address changes.
  EXPECT_EQ(docCookieToken("/guide/intro.md"), "99d45b02376b6df4");
  std::string key = docViewDedupKey("/guide/intro.md", "1.2.3.4", "  agent  ");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key, docViewDedupKey("/guide/intro.md", "1.2.3.4", "agent"));
  EXPECT_NE(key, docViewDedupKey("/guide/intro.md", "1.2.3.5", "agent"));
}

TEST(DocViewWindow, CountsOncePerWindow) {
  // Per these calls the window is 300 time units: a claim at 1000 blocks the same key through 1299
  // and allows it again at 1300.
  DocViewWindow w(300, 100);
  EXPECT_TRUE(w.claim("k", 1000));
  EXPECT_FALSE(w.claim("k", 1299));
  EXPECT_TRUE(w.claim("k", 1300));
  // A release of an older time leaves the later claim in place.
  w.release("k", 1000);
  EXPECT_FALSE(w.claim("k", 1301));
  // Releasing with the time of the current claim removes it, so the key can be claimed again at
  // once.
  w.release("k", 1300);
  EXPECT_TRUE(w.claim("k", 1302));
}

TEST(DocViewWindow, MemoryIsBounded) {
  // With a cap of 3 entries, 1000 distinct claims leave only 3 entries. The newest entry still
  // blocks, while the evicted oldest can be claimed again.
  DocViewWindow w(300, 3);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(w.claim("client-" + std::to_string(i), 5000));
  EXPECT_EQ(w.size(), 3u);
  // The newest claims stay, the oldest were evicted.
  EXPECT_FALSE(w.claim("client-999", 5001));
  EXPECT_TRUE(w.claim("client-0", 5001));
  // Entries expire once the window has passed.
  DocViewWindow e(300, 100);
  for (int i = 0; i < 50; ++i) e.claim("x" + std::to_string(i), 100);
  EXPECT_EQ(e.size(), 50u);
  // All 50 entries were claimed at 100, so at 401 every one is past its 300-unit window. Only
  // "late" remains.
  e.claim("late", 401);
  EXPECT_EQ(e.size(), 1u);
}

class EngagementTest : public testing::SiteDBTest {
 protected:
  void SetUp() override {
    SiteDBTest::SetUp();
    // Stops when the base fixture skipped or failed, so that run writes no files and touches no
    // schema.
    if (IsSkipped() || HasFatalFailure()) return;
    Write("guide/index.md", "# Guide\n");
    Write("guide/intro.md", "# Intro\n");
    ASSERT_TRUE(EnsureDocStatsSchema().ok());
    // The view window is process-wide: every test uses agents of its own.
    agent_ = std::string("agent-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
             "-" + (mysql() ? "m" : "s");
  }

  Response Call(RequestSpec s) {
    // Only an agent left as "test-agent" is replaced with this test's agent, so window keys stay
    // per test. Agents a test sets on purpose are kept.
    if (s.user_agent == "test-agent") s.user_agent = agent_;
    Response res;
    HandleDocEngagementAPI(MakeRequest(s), res);
    return res;
  }
  Response Post(const std::string& action, const std::string& cookie = "",
                const std::string& path = "/guide/intro.md") {
    // Sends path and action as a JSON body. The content type carries a charset parameter, so
    // media-type matching must ignore parameters.
    return Call({"POST", "/api/doc/engagement", "application/json; charset=utf-8",
                 EncodeJSON(Json{{"path", path}, {"action", action}}), cookie});
  }
  Response Delete(const std::string& cookie, const std::string& path = "/guide/intro.md") {
    // A DELETE carries its path only in the query string and has no body.
    return Call({"DELETE", "/api/doc/engagement?path=" + path, "", "", cookie});
  }
  static Json Data(const Response& res) {
    Result<Json> j = ParseJSON(res.body);
    // A body that is not JSON yields an empty Json, so later field comparisons fail instead of
    // throwing.
    return j.ok() ? (*j)["data"] : Json();
  }
  static std::string Message(const Response& res) {
    Result<Json> j = ParseJSON(res.body);
    return j.ok() && (*j)["message"].is_string() ? std::string((*j)["message"]) : "";
  }
  int64_t Events(const std::string& type) {
    // Counts event-log rows of one type. Tests use it to confirm that skipped, refused or failed
    // actions write no event.
    return Count("SELECT COUNT(*) FROM tq_doc_engagement_events WHERE event_type = ?", {type});
  }

  std::string agent_;
  // These cookie names embed the docCookieToken of "/guide/intro.md" checked above. The like
  // cookie counts only with the value "1".
  const std::string like_cookie_ = "tq_like_99d45b02376b6df4=1";
  const std::string view_cookie_ = "tq_view_99d45b02376b6df4=1";
};

TEST_P(EngagementTest, GetReadsCountsOfTheNormalisedPath) {
  // A path without a leading slash is normalised before lookup. When a document has no stats row,
  // all counts are zero and is_liked is false.
  Response res = Call(Spec("GET", "/api/doc/engagement?path=guide/intro.md"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Data(res), (Json{{"path", "/guide/intro.md"}, {"view_count", 0}, {"like_count", 0},
                             {"is_liked", false}}));
  // The row is written directly. The like cookie alone makes is_liked true; the table has no
  // per-client record.
  Exec("INSERT INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES (?, 7, 3, 1)",
       {"/guide/intro.md"});
  res = Call({"GET", "/api/doc/engagement?path=/guide/intro.md", "", "", like_cookie_});
  EXPECT_EQ(Data(res), (Json{{"path", "/guide/intro.md"}, {"view_count", 7}, {"like_count", 3},
                             {"is_liked", true}}));
  EXPECT_EQ(LoadDocEngagement("/guide/intro.md").Views, 7);
  // "/guide/../" normalises to the root, which is refused. LoadDocEngagement then gives zero
  // counts instead of failing.
  EXPECT_EQ(LoadDocEngagement("/guide/../").Views, 0);
}

TEST_P(EngagementTest, ViewCountsOnceInTheWindowAndSetsItsCookie) {
  Response first = Post("view");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Data(first)["skipped"], false);
  EXPECT_EQ(Data(first)["view_count"], 1);
  // The view cookie's Max-Age of 300 matches the window length used in the DocViewWindow tests.
  EXPECT_EQ(SetCookies(first),
            std::vector<std::string>{view_cookie_ + "; Path=/; Max-Age=300; SameSite=Lax"});

  // Same client and agent without the cookie: not counted, cookie set again.
  Response second = Post("view");
  // The window key built from client address and agent is still held, so the count stays 1 while
  // the cookie is sent again.
  EXPECT_EQ(Data(second)["skipped"], true);
  EXPECT_EQ(Data(second)["view_count"], 1);
  EXPECT_EQ(SetCookies(second).size(), 1u);

  // With the view cookie: skipped at once, no cookie.
  RequestSpec other{"POST", "/api/doc/engagement?path=/guide/intro.md&action=view", "", "", view_cookie_};
  other.user_agent = agent_ + "-other";
  Response third = Call(other);
  EXPECT_EQ(Data(third)["skipped"], true);
  EXPECT_TRUE(SetCookies(third).empty());

  // Another agent counts.
  other.cookie.clear();
  // Once the cookie is cleared, the different agent gives a new dedup key, so the count rises to 2
  // and two view events exist.
  EXPECT_EQ(Data(Call(other))["view_count"], 2);
  EXPECT_EQ(Events("view"), 2);
}

TEST_P(EngagementTest, LikeOnceThenUnlike) {
  Response like = Post("like");
  ASSERT_EQ(like.status, 200) << like.body;
  EXPECT_EQ(Data(like)["like_count"], 1);
  EXPECT_EQ(Data(like)["is_liked"], true);
  EXPECT_EQ(SetCookies(like),
            std::vector<std::string>{like_cookie_ + "; Path=/; Max-Age=31536000; SameSite=Lax"});
  // The cookie kept: a second like changes nothing.
  Response again = Post("like", like_cookie_);
  EXPECT_EQ(Data(again)["like_count"], 1);
  EXPECT_TRUE(SetCookies(again).empty());

  Response unlike = Delete(like_cookie_);
  ASSERT_EQ(unlike.status, 200) << unlike.body;
  EXPECT_EQ(Data(unlike)["like_count"], 0);
  EXPECT_EQ(Data(unlike)["is_liked"], false);
  // Unliking expires the cookie with an empty value and Max-Age=0.
  EXPECT_EQ(SetCookies(unlike),
            std::vector<std::string>{"tq_like_99d45b02376b6df4=; Path=/; Max-Age=0; SameSite=Lax"});
  // Without the cookie nothing changes.
  Response without = Delete("");
  EXPECT_EQ(without.status, 200);
  EXPECT_TRUE(SetCookies(without).empty());
  // Only the first like and the one real unlike reached the event log.
  EXPECT_EQ(Events("like"), 1);
  EXPECT_EQ(Events("unlike"), 1);
}

TEST_P(EngagementTest, UnlikeThatTakesNothingAwayKeepsTheCookie) {
  // A like cookie but no like in the table (never counted or counted to 0).
  Response none = Delete(like_cookie_);
  // With no row, or a like count of 0, the result is 409 and the cookie is not cleared, so the
  // client keeps its liked state and no unlike event is logged.
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_EQ(Message(none), "like not found");
  EXPECT_TRUE(SetCookies(none).empty());
  Exec("INSERT INTO tq_doc_stats (url_path, view_count, like_count, updated_at) VALUES (?, 0, 0, 1)",
       {"/guide/intro.md"});
  Response zero = Delete(like_cookie_);
  EXPECT_EQ(zero.status, 409);
  EXPECT_TRUE(SetCookies(zero).empty());
  EXPECT_EQ(Events("unlike"), 0);

  // A failing update is reported, the cookie stays.
  Exec("DROP TABLE tq_doc_stats");
  Response failed = Delete(like_cookie_);
  EXPECT_EQ(failed.status, 500) << failed.body;
  // A database error gives 500, and again the cookie is not touched.
  EXPECT_TRUE(SetCookies(failed).empty());
  EXPECT_EQ(Events("unlike"), 0);
}

TEST_P(EngagementTest, FailedViewLeavesNoWindowEntry) {
  Exec("DROP TABLE tq_doc_stats");
  Response failed = Post("view");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(SetCookies(failed).empty());
  // EnsureSchema recreates the dropped table. The retry is not skipped, which shows the failed
  // view left no window claim.
  EnsureSchema(GetDB().get());
  Response retried = Post("view");
  EXPECT_EQ(Data(retried)["skipped"], false) << retried.body;
  EXPECT_EQ(Data(retried)["view_count"], 1);
}

TEST_P(EngagementTest, BadInput) {
  // One byte over kMaxEngagementBody, which the table expects to be refused with 413.
  const std::string big(kMaxEngagementBody + 1, ' ');
  const struct {
    RequestSpec req;
    int status;
    const char* message;
  } kCases[] = {
      {Spec("GET", "/api/doc/engagement"), 400, "invalid path"},
      {Spec("GET", "/api/doc/engagement?path=/"), 400, "invalid path"},
      {Spec("GET", "/api/doc/engagement?path=/guide/a..b.md"), 400, "invalid path"},
      {Spec("GET", "/api/doc/engagement?path=/guide/a%00b.md"), 400, "invalid path"},
      {Spec("GET", "/api/doc/engagement?path=/" + std::string(10000, 'a')), 400, "invalid path"},
      {Spec("PUT", "/api/doc/engagement?path=/guide/intro.md"), 405, "method not allowed"},
      {Spec("PUT", "/api/doc/engagement?path=/"), 400, "invalid path"},
      {Spec("POST", "/api/doc/engagement", "application/json", "{not json"), 400, "invalid path"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":5,"action":"view"})"), 400, "invalid path"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"(["/guide/intro.md"])"), 400, "invalid path"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/guide/intro.md","action":7})"), 400, "invalid action"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/guide/intro.md","action":"boost"})"), 400, "invalid action"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/guide/intro.md"})"), 400, "invalid action"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/guide%2Fintro.md","action":"like"})"), 404, "document not found"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/guide/missing.md","action":"view"})"), 404, "document not found"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/guide","action":"like"})"), 404, "document not found"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/etc/passwd","action":"like"})"), 404, "document not found"},
      {Spec("POST", "/api/doc/engagement", "application/json", R"({"path":"/../../guide/intro.md\u0000","action":"like"})"), 400, "invalid path"},
      {Spec("DELETE", "/api/doc/engagement?path=/nothing/here.md", "", "", "tq_like_x=1"), 404, "document not found"},
      {Spec("POST", "/api/doc/engagement", "application/json", big), 413, "request body too large"},
  };
  for (const auto& c : kCases) {
    Response res = Call(c.req);
    EXPECT_EQ(res.status, c.status) << c.req.method << " " << c.req.target.substr(0, 60) << " "
                                    << c.req.body.substr(0, 60);
    EXPECT_EQ(Message(res), c.message) << c.req.target.substr(0, 60) << " " << c.req.body.substr(0, 60);
  }
  // A declared length beyond the cap is refused before the body is looked at.
  Request r = MakeRequest(Spec("POST", "/api/doc/engagement?path=/guide/intro.md&action=like"));
  // The header alone, with an empty body, is enough for 413.
  r.headers.emplace("Content-Length", "1048576");
  Response res;
  HandleDocEngagementAPI(r, res);
  EXPECT_EQ(res.status, 413);
  // Nothing above reached the tables.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_doc_stats"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_doc_engagement_events"), 0);
}

TEST_P(EngagementTest, BodyAndFormFillWhatTheQueryLeavesEmpty) {
  // The query's path wins over the body's.
  Response res = Call(Spec("POST", "/api/doc/engagement?path=/guide/index.md", "application/json",
                            R"({"path":"/guide/intro.md","action":"like"})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Data(res)["path"], "/guide/index.md");
  res = Call(Spec("POST", "/api/doc/engagement", "application/x-www-form-urlencoded",
                   "path=%2Fguide%2Fintro.md&action=%20LIKE%20"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Data(res)["path"], "/guide/intro.md");
  EXPECT_EQ(Data(res)["like_count"], 1);
}

TEST_P(EngagementTest, ConcurrentViewsAndLikesAreAllCounted) {
  constexpr int kThreads = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each of the 50 threads uses its own agent and no cookie. Every view and like should
    // therefore be counted, and the totals must come to exactly 50 each with no lost updates.
    threads.emplace_back([this, i, &failures] {
      RequestSpec view = Spec("POST", "/api/doc/engagement", "application/json",
                              R"({"path":"/guide/intro.md","action":"view"})");
      view.user_agent = agent_ + "-" + std::to_string(i);
      RequestSpec like = view;
      like.body = R"({"path":"/guide/intro.md","action":"like"})";
      for (const RequestSpec& s : {view, like}) {
        Response res;
        HandleDocEngagementAPI(MakeRequest(s), res);
        if (res.status != 200) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  DocEngagement e = LoadDocEngagement("/guide/intro.md");
  EXPECT_EQ(e.Views, kThreads);
  EXPECT_EQ(e.Likes, kThreads);
  EXPECT_EQ(Events("view"), kThreads);
  EXPECT_EQ(Events("like"), kThreads);
}

TEST(IsDocLiked, OnlyTheValueOne) {
  // Only the value "1" counts, and the cookie may appear anywhere in the header. A view cookie
  // with the same token does not mark a like.
  const struct { const char* cookie; bool liked; } kCases[] = {
      {"tq_like_99d45b02376b6df4=1", true},
      {"a=b; tq_like_99d45b02376b6df4=1", true},
      {"tq_like_99d45b02376b6df4=yes", false},
      {"tq_like_99d45b02376b6df4=", false},
      {"tq_view_99d45b02376b6df4=1", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isDocLiked(MakeRequest({"GET", "/", "", "", c.cookie}), "/guide/intro.md"), c.liked)
        << c.cookie;
  }
}

// Runs every EngagementTest case once per database backend the macro provides.
TQ_INSTANTIATE_DB_TESTS(EngagementTest);

}  // namespace
}  // namespace tq::site
