/*
 * Checks the llms.txt answer. publicBaseURL picks the scheme and host from request headers
 * according to the TrustForwardedHost setting. serveLlms sets the headers and body of the reply.
 * Every answer, success or refusal, is written to the access log and to per-feature usage
 * counters. The fixture seeds one visible directory with one indexed document and its file, so the
 * index has exactly one link to look for. Serve adds a fixed Host and, when set, a forwarded
 * protocol to each request. The tests are parameterised and instantiated through
 * TQ_INSTANTIATE_DB_TESTS.
 */
#include "site/llms_answer.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "site_db_fixture.h"

namespace tq::site {
namespace {

using testing::MakeRequest;
using testing::RequestSpec;

class LlmsAnswerTest : public testing::SiteDBTest {
 protected:
  void SetUp() override {
    SiteDBTest::SetUp();
    // If the base SetUp skipped the test or failed, seeding is left out so that no statement runs
    // against a database that was never prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    // The document row below uses directory_id 1, which relies on this being the first row
    // inserted into a fresh directories table.
    Exec("INSERT INTO tq_directories (slug, alias, visible, index_status) VALUES ('manual', 'Manual', 1, 'done')");
    Exec("INSERT INTO tq_documents (directory_id, rel_path, url_path, title, description, "
         "content_text, status) VALUES (1, 'intro.md', 'manual/intro.md', 'Intro', 'First steps', "
         "'hello', 1)");
    // The file on disk sits at the same url_path as the indexed row.
    Write("manual/intro.md", "# Intro\n\nhello\n");
  }

  // Republishes a copy of the current config with only TrustForwardedHost changed, so requests
  // made afterwards in the same test see the new setting.
  void Trust(bool on) {
    Config cfg = CloneConfig(*GetConfig());
    cfg.App.TrustForwardedHost = on;
    PublishTestConfig(cfg);
  }

  // A header is added only when its member is non-empty, so a test can clear host_ or proto_ to
  // leave that header out. full selects the llms-full answer instead of llms.txt.
  Response Serve(bool full, RequestSpec s = {}) {
    Request req = MakeRequest(s);
    if (!host_.empty()) req.headers.emplace("Host", host_);
    if (!proto_.empty()) req.headers.emplace("X-Forwarded-Proto", proto_);
    Response res;
    serveLlms(res, req, full);
    return res;
  }

  // The default host carries a port, and the expected URLs keep that port.
  std::string host_ = "docs.example:8080";
  std::string proto_;
};

TEST_P(LlmsAnswerTest, BaseURLFollowsTheTrustSetting) {
  // With trust off, the scheme stays http although a forwarded https is sent. With trust on, the
  // forwarded proto is used in lower case, so HTTPS gives https. With no Host header the result is
  // empty. Every case also sends an X-Forwarded-Host that never appears in an expected value, so
  // the host comes from Host.
  const struct { bool trust; const char* proto; const char* host; const char* want; } kCases[] = {
      {false, "https", "docs.example:8080", "http://docs.example:8080"},
      {true, "HTTPS", "docs.example:8080", "https://docs.example:8080"},
      {true, "http", "docs.example", "http://docs.example"},
      {true, "https", "", ""},
  };
  for (const auto& c : kCases) {
    Trust(c.trust);
    Request req = MakeRequest({});
    if (*c.host) req.headers.emplace("Host", c.host);
    req.headers.emplace("X-Forwarded-Proto", c.proto);
    req.headers.emplace("X-Forwarded-Host", "evil.example");
    EXPECT_EQ(publicBaseURL(req), c.want) << c.trust << " " << c.proto;
  }
  // The same rule reaches the links in the served body: the intro document's link switches from
  // http to https once trust is on.
  proto_ = "https";
  Trust(false);
  EXPECT_NE(Serve(false).body.find("(http://docs.example:8080/manual/intro.md)"), std::string::npos);
  Trust(true);
  EXPECT_NE(Serve(false).body.find("(https://docs.example:8080/manual/intro.md)"), std::string::npos);
}

TEST_P(LlmsAnswerTest, AnswersWithCacheHeadersAndRecordsEachAccess) {
  Response res = Serve(false);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "public, max-age=300");
  EXPECT_NE(res.body.find("- [Intro]("), std::string::npos);
  // A HEAD request counts like a GET.
  RequestSpec head;
  head.method = "HEAD";
  EXPECT_EQ(Serve(false, head).status, 200);

  // The GET and the HEAD each wrote one log row. The first row's meta records the body size and
  // the status: a body of N bytes gives {"bytes":N,"status":200}.
  std::vector<DBRow> log = Rows("SELECT feature, action, ok, user_agent, meta FROM tq_ai_access_log ORDER BY id");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(ToString(log[0], "feature"), "llms_txt");
  EXPECT_EQ(ToString(log[0], "action"), "get");
  EXPECT_EQ(ToInt64(log[0], "ok"), 1);
  EXPECT_EQ(ToString(log[0], "user_agent"), "test-agent");
  EXPECT_EQ(ToString(log[0], "meta"),
            "{\"bytes\":" + std::to_string(res.body.size()) + ",\"status\":200}");
  // Usage is kept as one counter row per feature, and both answers counted as calls.
  EXPECT_EQ(Count("SELECT calls FROM tq_ai_usage WHERE feature = 'llms_txt'"), 2);
}

TEST_P(LlmsAnswerTest, RefusalsArePlainTextAndCountAsErrors) {
  // By default llms-full is refused with 403 while llms.txt answers, so the default settings have
  // llms_full off.
  Response full = Serve(true);
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.body, "llms-full disabled\n");
  EXPECT_EQ(full.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(full.get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // With llms.txt switched off, both endpoints answer 404 with the llms.txt message, even though
  // llms_full is enabled.
  SetAISettings(R"({"llms_txt_enabled": false, "llms_full_enabled": true, "usage_log_enabled": true})");
  Response off = Serve(true);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "llms.txt disabled\n");
  EXPECT_EQ(Serve(false).status, 404);

  // Rows sort by feature name, so llms_full comes before llms_txt. For llms_full the 403 and the
  // 404 are two errors and no call. For llms_txt the one refused request is one error.
  std::vector<DBRow> usage = Rows("SELECT feature, calls, errors FROM tq_ai_usage ORDER BY feature");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(ToString(usage[0], "feature"), "llms_full");
  EXPECT_EQ(ToInt64(usage[0], "calls"), 0);
  EXPECT_EQ(ToInt64(usage[0], "errors"), 2);
  EXPECT_EQ(ToInt64(usage[1], "errors"), 1);
  // Both 404 answers are logged with zero bytes. The 403 does not match because its status
  // differs.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tq_ai_access_log WHERE meta = ?", {R"({"bytes":0,"status":404})"}), 2);
}

TQ_INSTANTIATE_DB_TESTS(LlmsAnswerTest);

}  // namespace
}  // namespace tq::site
