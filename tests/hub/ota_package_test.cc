// The address rules, the download URL test, the connection guard and the
// update package query against a fake hub (names resolved by the test).
#include "hub/ota_package.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/product.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

// Empty or unparsable text counts as special. Each special range is probed at its edges next to a
// public address just outside it. IPv4-mapped, NAT64 and 6to4 IPv6 forms are judged by the IPv4
// address they embed.
TEST(IPIsPrivateOrSpecial, EveryRangeThatIsNotGloballyReachable) {
  const struct {
    const char* addr;
    bool special;
  } kCases[] = {
      {"", true},
      {"not an ip", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.5", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"169.254.1.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.2.1", true},
      {"192.168.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.1", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"224.0.0.1", true},
      {"239.1.2.3", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"::", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:a00:1::", true},
      {"2002:808:808::", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", true},
      {"fe80::1%eth0", true},
      {"fec0::1", true},
      {"ff02::1", true},
      {"ff0e::1", true},
      {"100::1", true},
      {"2001:db8::1", true},
      {"2606:4700:4700::1111", false},
      {"2001:4860:4860::8888", false},
  };
  // Each address is checked alone, with the address in the failure output.
  for (const auto& c : kCases) EXPECT_EQ(ipIsPrivateOrSpecial(c.addr), c.special) << c.addr;
}

// Names resolved by a table, with a count of lookups.
class URLRulesTest : public HubServicesTest {
 protected:
  void SetUp() override {
    HubServicesTest::SetUp();
    // Replaces name resolution for the test: each call is counted, and a host missing from names_
    // gets an unavailable error.
    TestSetHubResolver([this](const std::string& host) -> Result<std::vector<std::string>> {
      ++lookups_;
      auto it = names_.find(host);
      if (it == names_.end()) return Status(Code::kUnavailable, "lookup " + host + ": no such host");
      return it->second;
    });
  }
  // Hosts for the rules below: one fully public, one only private, one mixing a public and a
  // private address, and one loopback.
  std::map<std::string, std::vector<std::string>> names_ = {
      {"cdn.example", {"93.184.216.34", "2606:4700:4700::1111"}},
      {"inside.example", {"10.0.0.5"}},
      {"mixed.example", {"93.184.216.34", "192.168.0.9"}},
      {"loop.example", {"127.0.0.1"}},
  };
  std::atomic<int> lookups_{0};
};

TEST_F(URLRulesTest, DownloadURLsMustBePublicHTTP) {
  TestSetHubBase("");  // the shipped rules: no loopback
  // Only http and https pass, and spaces around the URL are trimmed. A host is refused if any of
  // its addresses is special, if it cannot be resolved, or if it is a localhost name. An empty
  // host is refused too.
  const struct {
    const char* url;
    bool allowed;
  } kCases[] = {
      {"https://cdn.example/p.zip", true},
      {" http://cdn.example:8080/p.zip ", true},
      {"ftp://cdn.example/p.zip", false},
      {"https://inside.example/p.zip", false},
      {"https://mixed.example/p.zip", false},
      {"https://nowhere.example/p.zip", false},
      {"https://localhost/p.zip", false},
      {"https://hub.localhost/p.zip", false},
      {"http://127.0.0.1:8080/p.zip", false},
      {"http://[::1]/p.zip", false},
      {"http://10.0.0.5/p.zip", false},
      {"http://8.8.8.8/p.zip", true},
      {"not a url", false},
      {"https:///p.zip", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isAllowedOTAPackageURL(c.url), c.allowed) << c.url;

  lookups_ = 0;
  // The official hub's host is taken after "://". It is accepted on any port without calling the
  // resolver.
  const std::string hub_host = OfficialHubBase().substr(OfficialHubBase().find("://") + 3);
  EXPECT_TRUE(isAllowedOTAPackageURL("https://" + hub_host + ":444/p.zip"));
  EXPECT_EQ(lookups_.load(), 0) << "the hub's own host is accepted without a lookup";
  // The allowed host list starts with the official hub host, and no entry contains localhost.
  std::vector<std::string> hosts = officialOTAAllowedHosts();
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], hub_host);
  for (const std::string& h : hosts) EXPECT_EQ(h.find("localhost"), std::string::npos) << h;
}

TEST_F(URLRulesTest, TheTestBuildsFakeHubLetsOnlyLoopbackThrough) {
  EXPECT_TRUE(isAllowedOTAPackageURL(HubURL("/p.zip")));
  EXPECT_TRUE(isAllowedOTAPackageURL("https://loop.example/p.zip"));
  EXPECT_FALSE(isAllowedOTAPackageURL("https://inside.example/p.zip"));
  for (const std::string& h : officialOTAAllowedHosts()) EXPECT_NE(h, "127.0.0.1");
}

TEST_F(URLRulesTest, TheGuardPinsTheAddressesItChecked) {
  TestSetHubBase("");
  // The guard returns the addresses it checked, which for a name are exactly the resolver's list.
  // For a literal address the list is empty.
  Result<std::vector<std::string>> pins = guardDownloadURL("https://cdn.example/p.zip");
  ASSERT_TRUE(pins.ok()) << pins.status().message();
  EXPECT_EQ(*pins, names_["cdn.example"]);
  Result<std::vector<std::string>> literal = guardDownloadURL("http://8.8.8.8/p.zip");
  ASSERT_TRUE(literal.ok());
  EXPECT_TRUE(literal->empty()) << "an address needs no lookup";
  // Every refusal, whether for a private or link-local literal, a mixed or unresolvable host,
  // localhost, ftp, or a host hidden before "@" behind a backslash, starts with the same message
  // prefix.
  for (const char* url : {"https://mixed.example/x", "http://169.254.169.254/latest", "http://[fd00::1]/x",
                          "http://localhost:1/x", "https://nowhere.example/x", "ftp://cdn.example/x",
                          "http://evil.example\\@127.0.0.1/x"}) {
    Result<std::vector<std::string>> r = guardDownloadURL(url);
    EXPECT_FALSE(r.ok()) << url;
    if (!r.ok()) {
      EXPECT_EQ(r.status().message().rfind("download url refused: ", 0), 0u) << r.status().message();
    }
  }
}

TEST(JSONFields, TextsAndIntegersAsTheHubSendsThem) {
  // The string reader turns numbers and booleans into text and null or missing fields into "". The
  // integer reader truncates floats and gives 0 for strings and for values outside int64.
  Json o = *ParseJSON("{\"s\":\"x\",\"n\":12,\"f\":3.9,\"b\":true,\"z\":null,\"t\":\"42\",\"big\":1e300}");
  EXPECT_EQ(jsonStringField(o, "s"), "x");
  EXPECT_EQ(jsonStringField(o, "n"), "12");
  EXPECT_EQ(jsonStringField(o, "b"), "true");
  EXPECT_EQ(jsonStringField(o, "z"), "");
  EXPECT_EQ(jsonStringField(o, "missing"), "");
  EXPECT_EQ(jsonInt64Field(o, "n"), 12);
  EXPECT_EQ(jsonInt64Field(o, "f"), 3);
  EXPECT_EQ(jsonInt64Field(o, "t"), 0);
  EXPECT_EQ(jsonInt64Field(o, "big"), 0);
  // The file name is the URL's last path segment, percent-decoded and without the query. An empty
  // segment or an unparsable URL gives "".
  EXPECT_EQ(defaultOTAFilenameFromURL("https://cdn.example/a/tolvanic%2D3.54.1.zip?x=1"), "tolvanic-3.54.1.zip");
  EXPECT_EQ(defaultOTAFilenameFromURL("https://cdn.example/"), "");
  EXPECT_EQ(defaultOTAFilenameFromURL("::"), "");
}

class PackageQueryTest : public URLRulesTest {
 protected:
  void Reply(const std::string& data, int status = 200, bool success = true) {
    // The handler also checks the query the client sends, which carries current version, edition,
    // product and release. The data is wrapped in an envelope whose success flag the test chooses.
    hub_.SetHandler([=](const FakeRequest& r) {
      EXPECT_EQ(r.target, "/api/v1/version?current=3.54.1&edition=free&product=tolvanic&release=20261119");
      return FakeResponse::JSON(status, Envelope(data, success));
    });
  }
  // A valid package reply with an uppercase 64-character digest, with extra fields appended before
  // the closing brace.
  static std::string Pkg(const std::string& extra) {
    return "{\"latest\":\"3.60.0\",\"package_url\":\"https://cdn.example/dl/tolvanic-3.60.0.zip\",\"package_sha256\":\"" +
           std::string(64, 'A') + "\"" + extra + "}";
  }
};

TEST_F(PackageQueryTest, ChecksWhatTheHubNames) {
  // The cases cover the checks one by one: the HTTP status, the envelope flag, a non-object data
  // field, a missing URL, a product or edition mismatch, a 63-character digest, a foreign file
  // name, and a private or ftp download URL.
  const struct {
    std::string data;
    int status;
    bool success;
    const char* error;
  } kCases[] = {
      {Pkg(""), 500, true, "版本接口返回 500"},
      {Pkg(""), 200, false, "版本接口响应无效"},
      {"null", 200, true, "版本接口响应无效"},
      {"{\"latest\":\"3.60.0\"}", 200, true, "当前型号暂无可用升级包"},
      {Pkg(",\"package_product\":\"quenlyx\""), 200, true, "升级包产品型号不匹配"},
      {Pkg(",\"package_edition\":\"pro\""), 200, true, "升级包功能档不匹配"},
      {"{\"package_url\":\"https://cdn.example/tolvanic-3.60.0.zip\",\"package_sha256\":\"" + std::string(63, 'a') +
           "\"}",
       200, true, "官方未提供有效的 SHA256"},
      {Pkg(",\"package_filename\":\"quenlyx-3.60.0.zip\""), 200, true, "升级包文件名与本机型号不符"},
      {"{\"package_url\":\"https://inside.example/tolvanic-3.60.0.zip\",\"package_sha256\":\"" +
           std::string(64, 'a') + "\"}",
       200, true, "升级包下载地址无效（须为公网 http/https，禁止内网地址）"},
      {"{\"package_url\":\"ftp://cdn.example/tolvanic-3.60.0.zip\",\"package_sha256\":\"" + std::string(64, 'a') +
           "\"}",
       200, true, "升级包下载地址无效（须为公网 http/https，禁止内网地址）"},
  };
  // Each case replaces the handler and expects its own error message.
  for (const auto& c : kCases) {
    Reply(c.data, c.status, c.success);
    Result<hubOTAPackage> p = fetchHubOTAPackage(false);
    ASSERT_FALSE(p.ok()) << c.data;
    EXPECT_EQ(p.status().message(), c.error) << c.data;
  }
  EXPECT_FALSE(std::filesystem::exists("tolvanic-3.60.0.zip.part")) << "nothing is written";

  // Product and edition match regardless of case. The size 1234.9 is truncated to 1234, the digest
  // comes back lowercase, and the file name is taken from the URL.
  Reply(Pkg(",\"package_product\":\"Tolvanic\",\"package_edition\":\"FREE\",\"package_size\":1234.9"));
  Result<hubOTAPackage> p = fetchHubOTAPackage(false);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->Filename, "tolvanic-3.60.0.zip");
  EXPECT_EQ(p->SHA256, std::string(64, 'a'));
  EXPECT_EQ(p->Size, 1234);
  EXPECT_EQ(p->Product, "Tolvanic");
}

TEST_F(PackageQueryTest, RepliesOverTheCapAreRefusedAndAnUnreachableHubNamed) {
  // 4194305 is 4 × 1024 × 1024 + 1, one byte over a 4 MiB reply. Such a reply is refused with a
  // generic read failure.
  hub_.SetHandler([](const FakeRequest&) { return FakeResponse::Oversized(4194305, ' '); });
  Result<hubOTAPackage> p = fetchHubOTAPackage(false);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "读取版本信息失败");
  // With the server stopped, the error begins with the prefix for an unreachable hub.
  hub_.Stop();
  p = fetchHubOTAPackage(false);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message().rfind("无法连接官方主站：", 0), 0u) << p.status().message();
}

}  // namespace
}  // namespace tq::hub::testing
