// IP lookup and place labels: database paths, InitIPGeo with missing and
// damaged files, the place of special and public addresses, the Chinese and
// English labels, and lookups from 32 threads while the service is replaced.
#include "hub/ipgeo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config.h"
#include "hub_fixture.h"

namespace tq::hub {
namespace {

using testing::HubTest;
using testing::OpenFDs;

class IPGeoTest : public HubTest {
 protected:
  void TearDown() override {
    // Clearing the published service and the config after each test means the next test starts
    // with no service and with debug off.
    PublishIPGeoService(nullptr);
    PublishConfig(std::make_shared<tq::Config>());  // debug off again
    HubTest::TearDown();
  }
  // Runs InitIPGeo and gives its status and what it logged.
  std::pair<Status, std::string> Init(const std::string& base, const std::string& v4, const std::string& v6) {
    ::testing::internal::CaptureStderr();
    // InitIPGeo reports its warnings and its ready line on stderr, so stderr is captured around
    // the call.
    Status s = InitIPGeo(base, v4, v6);
    return {s, ::testing::internal::GetCapturedStderr()};
  }
};

// The cases show the rules. The path is trimmed, and an empty one takes the default. A relative
// path is joined to the base, while an absolute one ignores it. ".", ".." and "//" are cleaned
// away. For example, "../shared/v4.xdb" under "/srv/site" becomes "/srv/shared/v4.xdb". When path
// and default are both empty, the result is empty even with a base.
TEST(ResolveIPGeoXdbPath, TrimsDefaultsJoinsAndCleans) {
  const struct {
    const char* base;
    const char* path;
    const char* def;
    const char* want;
  } kCases[] = {
      {"/srv/site", "", "data/ip2region/ip2region_v4.xdb", "/srv/site/data/ip2region/ip2region_v4.xdb"},
      {"/srv/site", "  ", "data/a.xdb", "/srv/site/data/a.xdb"},
      {"/srv/site", " geo/./v4.xdb ", "data/a.xdb", "/srv/site/geo/v4.xdb"},
      {"/srv/site", "/opt//geo/../v4.xdb", "data/a.xdb", "/opt/v4.xdb"},
      {"/srv/site", "../shared/v4.xdb", "", "/srv/shared/v4.xdb"},
      {"", "data//v4.xdb", "", "data/v4.xdb"},
      {"", "", "", ""},
      {"/srv/site", "", "", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(resolveIPGeoXdbPath(c.base, c.path, c.def), c.want) << c.base << " " << c.path;
  }
}

// A missing v4 file still gives an ok status, but it drops the service published before. The v4
// warning includes the stat error, and the v6 warning marks that file as optional.
TEST_F(IPGeoTest, MissingFilesAreWarningsAndLeaveNoService) {
  PublishIPGeoService(std::move(Ip2Region::NewIp2RegionWithPath(Put("v4.xdb", testing::V4Xdb()), "").value()));
  auto [s, log] = Init(dir_, "", "");
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_NE(log.find("warn: [ipgeo] ip2region v4 xdb missing: " + dir_ +
                     "/data/ip2region/ip2region_v4.xdb (stat " + dir_ +
                     "/data/ip2region/ip2region_v4.xdb: no such file or directory)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("warn: [ipgeo] ip2region v6 xdb missing (optional): " + dir_ +
                     "/data/ip2region/ip2region_v6.xdb\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(CurrentIPGeoService(), nullptr);
  // Without a service a public address yields an empty result, while loopback is still labelled,
  // since special addresses need no database.
  EXPECT_EQ(LookupIPGeo("8.8.8.8"), IPGeoInfo{});
  EXPECT_EQ(LookupIPGeo("127.0.0.1").Country, "本地");
}

TEST_F(IPGeoTest, DefaultPathsLoadAndAMissingIPv6FileLeavesIPv6Unknown) {
  Put("data/ip2region/ip2region_v4.xdb", testing::V4Xdb());
  auto cfg = std::make_shared<tq::Config>();
  // Debug is turned on before the init because the test then looks for the ready line in the log.
  cfg->App.Debug = true;
  PublishConfig(cfg);
  auto [s, log] = Init(dir_, "", "");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_NE(log.find("[ipgeo] ready v4=\"" + dir_ + "/data/ip2region/ip2region_v4.xdb\" v6=\"\""),
            std::string::npos)
      << log;
  EXPECT_EQ(LookupIPGeo("36.110.1.1"), (IPGeoInfo{"中国", "北京", "北京市", "联通", "CN"}));
  // With no v6 file, v6 is reported as "" and IPv6 lookups come back empty.
  EXPECT_EQ(LookupIPGeo("2001:db8:0:1::1"), IPGeoInfo{});

  // Relative paths given in the settings count from the base folder.
  Put("geo/v6.xdb", testing::V6Xdb());
  auto [s2, log2] = Init(dir_, "data/ip2region/ip2region_v4.xdb", "geo/v6.xdb");
  ASSERT_TRUE(s2.ok()) << s2.message();
  EXPECT_EQ(LookupIPGeo("2001:db8:0:1::1").CountryCode, "DE");
}

TEST_F(IPGeoTest, ADamagedFileNeverReplacesAWorkingService) {
  const std::string good = Put("v4.xdb", testing::V4Xdb());
  ASSERT_TRUE(Init("", good, dir_ + "/none").first.ok());
  std::shared_ptr<const Ip2Region> working = CurrentIPGeoService();
  ASSERT_NE(working, nullptr);
  const std::string v4 = testing::V4Xdb();
  // The damaged variants are: cut to half, cut to 100 bytes, an altered header field, a vector
  // cell pointing far out, a record region starting at the file's end, and a v6 file given as v4.
  const std::string damaged[] = {
      testing::Truncated(v4, v4.size() / 2),
      testing::Truncated(v4, 100),
      testing::WithHeaderField(v4, 0, 9),
      testing::WithVectorCell(v4, 8, 8, 0x7FFFFFFF, 0x7FFFFFFF),
      testing::WithRecordRegion(v4, 260, static_cast<uint32_t>(v4.size()), 12),
      testing::V6Xdb(),
  };
  for (size_t i = 0; i < std::size(damaged); ++i) {
    const std::string bad = Put("bad" + std::to_string(i) + ".xdb", damaged[i]);
    auto [s, log] = Init("", bad, "");
    EXPECT_FALSE(s.ok()) << i;
    // rfind with position 0 returning 0 is a starts-with check. Every failure carries the v4
    // config prefix.
    EXPECT_EQ(s.message().rfind("failed to create v4 config: ", 0), 0u) << s.message();
    // A failed init keeps the same published service object, and it keeps answering from the good
    // file.
    EXPECT_EQ(CurrentIPGeoService(), working) << i;
    EXPECT_EQ(LookupIPGeo("8.8.8.8").ISP, "谷歌") << i;
  }
}

TEST_F(IPGeoTest, LookupPlacesEveryKindOfAddress) {
  ASSERT_TRUE(Init("", Put("v4.xdb", testing::V4Xdb()), Put("v6.xdb", testing::V6Xdb())).first.ok());
  const IPGeoInfo local{"本地", "", "", "", "LOCAL"};
  const IPGeoInfo lan{"内网", "", "", "", "PRIVATE"};
  const IPGeoInfo shenzhen{"中国", "广东省", "深圳市", "电信", "CN"};
  const struct {
    const char* ip;
    IPGeoInfo want;
  } kCases[] = {
      {"", {}},
      {"   ", {}},
      {"127.0.0.1", local},
      {"127.9.9.9", local},
      {"::1", local},
      {"::ffff:127.0.0.1", local},
      {"[::1]:8080", local},
      {"10.1.2.3", lan},
      {"172.16.0.1", lan},
      {"172.31.0.1", lan},
      {"192.168.1.1", lan},
      {"169.254.1.1", lan},
      {"224.0.0.251", lan},
      {"fe80::1", lan},
      {"fd00::1", lan},
      {"fc00::1", lan},
      {"ff02::1", lan},
      {"172.32.0.1", {}},       // not private, not in the database
      {"0.0.0.0", {"保留", "", "", "", ""}},  // not special: the database decides
      {"224.0.1.1", {"末段", "", "", "", ""}},
      {"1.0.0.9", shenzhen},
      {" 1.0.0.9 ", shenzhen},
      {"::ffff:1.0.0.9", shenzhen},
      {"1.0.0.9:80", {}},
      {"[2400:cb00::1]:443", shenzhen},
      {"2400:cb00::1", shenzhen},
      {"1.0.1.1", {}},           // gap
      {"1.2.0.1", {}},           // region length 0
      {"not an ip", {}},
      {"8.8.8.8", {"美国", "", "", "谷歌", "US"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(LookupIPGeo(c.ip), c.want) << "[" << c.ip << "]";
  }
}

// The Chinese label joins country, province and city with " · ", skipping "0" fields and a city
// equal to its province. The English label takes the country from its code, whatever its case, and
// translates the place names it knows. Unknown codes and names keep the Chinese text, and PRIVATE
// or local codes replace the names with a fixed label. In English the Åland row drops "ÅLAND" as a
// case-folded repeat of the country.
TEST(IPGeoLabels, ChineseAndEnglishLabels) {
  const struct {
    const char* region;
    const char* zh;
    const char* en;
  } kCases[] = {
      {"中国|北京|北京市|联通|CN", "中国 · 北京 · 北京市", "China · Beijing"},
      {"中国|广东省|深圳市|电信|CN", "中国 · 广东省 · 深圳市", "China · Guangdong · Shenzhen"},
      {"中国|0|0|0|CN", "中国", "China"},
      {"中国|广东省|深圳市", "中国 · 广东省 · 深圳市", "China · Guangdong · Shenzhen"},  // no code: place table
      {"中国|北京|北京|联通|cn", "中国 · 北京", "China · Beijing"},
      {"中国|西藏|林芝市|电信|CN", "中国 · 西藏 · 林芝市", "China · Tibet · 林芝市"},
      {"中国|北京地区|0|0|CN", "中国 · 北京地区", "China · Beijing"},
      {"中国|内蒙古自治区|呼和浩特市|0|CN", "中国 · 内蒙古自治区 · 呼和浩特市", "China · Inner Mongolia · Hohhot"},
      {"美国|0|0|谷歌|US", "美国", "United States"},
      {"美国|加利福尼亚|0|0|XX", "美国 · 加利福尼亚", "美国 · 加利福尼亚"},  // unknown code, unknown names
      {"Germany|Germany|Berlin|0|DE", "Germany · Berlin", "Germany · Berlin"},
      {"Åland|ÅLAND|0|0|0", "Åland · ÅLAND", "Åland"},
      {"香港|香港|0|0|HK", "香港", "Hong Kong"},
      {"0|0|0|0|0", "", ""},
      {"", "", ""},
      {"本地|0|0|0|local", "本地", "Local"},
      {"x|y|z|0|PRIVATE", "内网", "Private network"},
  };
  for (const auto& c : kCases) {
    const IPGeoInfo info = ParseIPRegion(c.region);
    EXPECT_EQ(FormatGeoLabelLang("zh-cn", info), c.zh) << c.region;
    EXPECT_EQ(FormatGeoLabelLang("en", info), c.en) << c.region;
  }
  // Fields are trimmed, "0" becomes empty, fields beyond the fifth are ignored, and fields that
  // are missing stay empty.
  EXPECT_EQ(ParseIPRegion(" a | b |c|0| cn |extra"), (IPGeoInfo{"a", "b", "c", "", "cn"}));
  EXPECT_EQ(ParseIPRegion("a|b|c"), (IPGeoInfo{"a", "b", "c", "", ""}));
  EXPECT_EQ(FormatGeoLabelLang("en", LookupIPGeo("::ffff:127.0.0.1")), "Local");
  EXPECT_EQ(FormatGeoLabelLang("zh-cn", LookupIPGeo("fd00::1")), "内网");
}

TEST(IPGeoLabels, LanguageChoiceAndNameTables) {
  // English is chosen for "en" alone or followed by "-" or "_", in any case and after trimming.
  // "english", "de-en" and "" are not English.
  for (const char* en : {"en", "EN", "en_US", "en-gb", " en "}) EXPECT_TRUE(preferEnglishGeo(en)) << en;
  for (const char* zh : {"english", "zh-cn", "", "e", "de-en"}) EXPECT_FALSE(preferEnglishGeo(zh)) << zh;

  const struct {
    const char* zh;
    const char* en;
  } kPlaces[] = {
      {"中华人民共和国", "China"}, {"新疆维吾尔自治区", "Xinjiang"}, {"新疆维吾尔", "新疆维吾尔"},
      {"广西壮族自治区", "Guangxi"}, {"澳门特别行政区", "Macao"},     {"西安市", "Xi'an"},
      {"台北", "Taipei"},          {" 0 ", ""},                       {"市", "市"},
      {"北京盟", "Beijing"},       {"宁夏回族自治区", "Ningxia"},     {"重庆", "Chongqing"},
  };
  // The table shows names matched with or without an administrative suffix, unknown names such as
  // "新疆维吾尔" or a bare "市" returned unchanged, and a trimmed "0" becoming empty.
  for (const auto& c : kPlaces) EXPECT_EQ(englishPlaceName(c.zh), c.en) << c.zh;

  // A known Chinese country name wins over an unknown code ZZ. An unknown name with code "0" is
  // kept as it is, and a lowercase code such as "ax" is still looked up.
  EXPECT_EQ(englishCountryName({"中国", "", "", "", "ZZ"}), "China");
  EXPECT_EQ(englishCountryName({"Narnia", "", "", "", "0"}), "Narnia");
  EXPECT_EQ(englishCountryName({"", "", "", "", "ax"}), "Åland Islands");
  EXPECT_EQ(englishCountryName({"", "", "", "", "TR"}), "Türkiye");
  // The comparison trims spaces and folds case, including non-ASCII letters such as Å.
  EXPECT_TRUE(geoLabelEqualFold(" Beijing ", "BEIJING"));
  EXPECT_TRUE(geoLabelEqualFold("Åland", "åLAND"));
  EXPECT_FALSE(geoLabelEqualFold("Beijing", "Beijin"));
}

TEST_F(IPGeoTest, LookupsFrom32ThreadsWhileTheServiceIsReplaced) {
  // Two databases with different texts for the same ranges: every lookup
  // answers one of them whole, never an error or nothing, and a replaced
  // service closes its files once its last lookup ends.
  std::vector<testing::XdbRange> a = testing::V4Ranges();
  std::vector<testing::XdbRange> b = a;
  for (auto& r : b) {
    // Prefixing every non-empty region with "乙" makes the two databases differ on the same ranges,
    // while empty regions stay empty.
    if (!r.region.empty()) r.region = "乙" + r.region;
  }
  const std::string path_a = Put("a.xdb", testing::MakeXdb(a));
  const std::string path_b = Put("b.xdb", testing::MakeXdb(b));
  const std::string v6 = Put("v6.xdb", testing::V6Xdb());
  const int before = OpenFDs();
  ASSERT_TRUE(Init("", path_a, v6).first.ok());
  // The service holds 20 searchers per family, so 40 handles are open.
  EXPECT_EQ(OpenFDs(), before + 40);

  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      const char* ips[] = {"1.0.0.1", "8.8.8.8", "2400:cb00::7", "231.1.1.1"};
      // Threads keep looking up after `stop` until 32 × 50 = 1600 lookups in all are done, so the
      // count is reached even if the 60 inits finish first.
      while (!stop.load() || lookups.load() < 32 * 50) {
        const IPGeoInfo g = LookupIPGeo(ips[(t + lookups.load()) % 4]);
        // An empty country would mean a lookup saw no service or a broken one during a swap. All
        // four addresses have a region in both databases.
        if (g.Country.empty()) wrong.fetch_add(1);
        lookups.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    // The inits alternate between b and a, replacing the published service 60 times while the
    // lookups run.
    EXPECT_TRUE(InitIPGeo("", i % 2 ? path_a : path_b, v6).ok());
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << lookups.load();
  EXPECT_GE(lookups.load(), 32 * 50);
  // Only the published service's 40 handles remain open.
  EXPECT_EQ(OpenFDs(), before + 40);
  // The loan count is 0, so every lookup gave its searcher back.
  EXPECT_EQ(CurrentIPGeoService()->v4Pool()->LoanCount(), 0);
  PublishIPGeoService(nullptr);
  EXPECT_EQ(OpenFDs(), before);
}

TEST_F(IPGeoTest, AServiceInUseStaysOpenUntilItsLastLookupEnds) {
  ASSERT_TRUE(Init("", Put("v4.xdb", testing::V4Xdb()), "/nonexistent/v6.xdb").first.ok());
  const int with_one = OpenFDs();
  // Holding the shared pointer stands for a lookup in flight. The v6 path does not exist, so the
  // service opens only its 20 v4 handles.
  std::shared_ptr<const Ip2Region> held = CurrentIPGeoService();  // as a lookup in flight holds it
  ASSERT_TRUE(Init("", Put("v4b.xdb", testing::V4Xdb()), "/nonexistent/v6.xdb").first.ok());
  // The replaced service stays open while it is held, so both services' handles, 20 more than
  // before, are open.
  EXPECT_EQ(OpenFDs(), with_one + 20);
  EXPECT_EQ(held->Search("8.8.8.8").value(), "美国|0|0|谷歌|US");
  held.reset();
  // Dropping the last reference closes the old service's 20 handles.
  EXPECT_EQ(OpenFDs(), with_one);
}

}  // namespace
}  // namespace tq::hub
