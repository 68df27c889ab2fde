// The hub URL builder and the notices proxy against a fake hub.
#include "hub/hub_client.h"

#include <gtest/gtest.h>

#include "../admin/admin_fixture.h"
#include "core/product.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

using admin::testing::MakeRequest;

TEST(OfficialHubAPIURL, OneSlashSortedKeysAndOnlyFilledPairs) {
  const struct {
    const char* base;
    const char* path;
    std::map<std::string, std::string> query;
    const char* want;
  } kCases[] = {
      {"http://hub.test", "/api/v1/notices", {{"product", "tolvanic"}, {"limit", "20"}},
       "http://hub.test/api/v1/notices?limit=20&product=tolvanic"},
      {"http://hub.test///", "api/v1/x", {}, "http://hub.test/api/v1/x"},
      {"http://hub.test/", "  //api/v1/x ", {}, "http://hub.test/api/v1/x"},
      {"http://hub.test", "", {}, "http://hub.test/"},
      {"http://hub.test", "/v", {{"b", " "}, {"a", ""}, {"", "x"}, {"q", "a b&c"}}, "http://hub.test/v?q=a+b%26c"},
  };
  // Trailing slashes of the base and leading slashes and spaces of the path collapse to one slash,
  // and an empty path gives the base plus a slash. Pairs with an empty key or a blank value are
  // dropped. Keys are sorted, and values are form-encoded, with space as + and & as %26.
  for (const auto& c : kCases) {
    TestSetHubBase(c.base);
    EXPECT_EQ(officialHubAPIURL(c.path, c.query), c.want) << c.base << " " << c.path;
  }
  // Clearing the test base makes the builder use the official base again.
  TestSetHubBase("");
  // The version query is built from fixed fields and, like any query, is sent with its keys
  // sorted.
  EXPECT_EQ(officialHubAPIURL(kHubVersionPath, hubVersionQuery()),
            OfficialHubBase() + "/api/v1/version?current=3.54.1&edition=free&product=tolvanic&release=20261119");
}

TEST(HubBase, IsTheIdentitysHubWithoutATestHub) {
  TestSetHubBase("");
  EXPECT_EQ(HubBase(), OfficialHubBase());
  EXPECT_FALSE(HubBase().empty());
  // The default base is not the loopback address used for test hubs.
  EXPECT_EQ(HubBase().find("127.0.0.1"), std::string::npos);
}

class NoticesProxyTest : public HubServicesTest {};

TEST_F(NoticesProxyTest, PassesTheBodyThroughAsJSON) {
  hub_.SetHandler([](const FakeRequest& r) {
    // The proxy asks for a fixed limit and product and forwards no cookie from the admin request.
    EXPECT_EQ(r.target, "/api/v1/notices?limit=20&product=tolvanic");
    EXPECT_EQ(r.Header("Cookie"), "");
    return FakeResponse::Text(200, "not json at all <b>");
  });
  Response res;
  adminNoticesProxy(MakeRequest("/admin/notices-proxy", "GET", "tq_admin_token=x"), res);
  EXPECT_EQ(res.status, 200);
  // The hub's body is passed through unchecked and labelled as JSON, even when it is not JSON.
  EXPECT_EQ(res.body, "not json at all <b>");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(NoticesProxyTest, FailedHubCallsAnswer502WithoutTheHubsBody) {
  const struct {
    std::function<FakeResponse()> answer;
    const char* message;
  } kCases[] = {
      {[] { return FakeResponse::Text(404, "hub secret page"); }, "Notices API unavailable."},
      {[] { return FakeResponse::Text(500, "boom"); }, "Notices API unavailable."},
      {[] { return FakeResponse::Oversized(kHubReplyCap + 1); }, "Failed to read notices."},
      {[] {
         FakeResponse r = FakeResponse::JSON(200, std::string(100, 'x'));
         r.content_length = "1000";  // the hub breaks off while sending
         return r;
       },
       "Failed to read notices."},
  };
  for (const auto& c : kCases) {
    hub_.SetHandler([&](const FakeRequest&) { return c.answer(); });
    Response res;
    adminNoticesProxy(MakeRequest("/admin/notices-proxy"), res);
    // Error statuses, replies over kHubReplyCap and bodies shorter than their Content-Length all
    // answer 502 with the proxy's own JSON error and never the hub's body. Error statuses say
    // unavailable, while read failures say failed to read.
    EXPECT_EQ(res.status, 502) << c.message;
    Result<Json> j = ParseJSON(res.body);
    ASSERT_TRUE(j.ok()) << res.body;
    EXPECT_EQ((*j)["message"], c.message);
    EXPECT_EQ((*j)["error_code"], 502);
    EXPECT_EQ((*j)["success"], false);
  }
  // With the fake hub stopped, the connection itself fails and a third message is used.
  hub_.Stop();
  Response res;
  adminNoticesProxy(MakeRequest("/admin/notices-proxy"), res);
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("Failed to fetch notices."), std::string::npos);
}

TEST_F(NoticesProxyTest, OnlyGET) {
  Response res;
  adminNoticesProxy(MakeRequest("/admin/notices-proxy", "POST"), res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method Not Allowed\n");
  // A non-GET request gets 405 before any request reaches the hub.
  EXPECT_EQ(hub_.RequestCount(), 0u);
}

}  // namespace
}  // namespace tq::hub::testing
