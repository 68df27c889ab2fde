// IP-geolocation database updates against a fake hub: ZIP packages and xdb
// files made by the tests, the install without a restart, and every way a
// package can be wrong (hash, size, archive layout, damaged database, an
// inside redirect) leaving the installed database and lookups untouched.
#include "hub/ipgeo_update.h"

#include <gtest/gtest.h>

#include <mutex>

#include "../admin/admin_fixture.h"
#include "core/fsutil.h"
#include "hub/ipgeo.h"
#include "hub_fixture.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

using admin::testing::MakePost;
using admin::testing::MakeRequest;

// A single range with the region "旧库" lets the tests tell the old database from a newly installed
// one.
std::string OldV4() { return MakeXdb({{"8.8.8.0", "8.8.8.255", "旧库|0|0|0|US"}}); }

// What the fake hub announces for one kind and how it serves that kind's download.
struct HubPackage {
  std::string zip;
  std::string sha;  // announced; the zip's own digest when empty
  int64_t size = -1;  // announced; the zip's size when negative
  int64_t published_at = 1700000100;
  std::string data_override;  // the whole `data` JSON when set
  int download_status = 200;
  std::string redirect;
  std::chrono::milliseconds stall{0};
};

class IpgeoUpdateTest : public HubServicesTest {
 protected:
  void SetUp() override {
    HubServicesTest::SetUp();
    // Each test starts with no published service. Every request to the fake hub goes through
    // Serve.
    PublishIPGeoService(nullptr);
    hub_.SetHandler([this](const FakeRequest& r) { return Serve(r); });
  }
  void TearDown() override {
    HubServicesTest::TearDown();
    PublishIPGeoService(nullptr);
  }

  FakeResponse Serve(const FakeRequest& r) {
    // mu_ guards packages_, because the fake server calls Serve on its own thread while the test
    // thread calls Offer.
    std::lock_guard<std::mutex> lock(mu_);
    // Only the query "kind=v6" selects v6; any other query, or none, means v4.
    const std::string kind = r.query == "kind=v6" ? "v6" : "v4";
    auto it = packages_.find(kind);
    if (r.path == "/api/v1/ipgeo") {
      // With nothing offered for the kind, the envelope carries null data.
      if (it == packages_.end()) return FakeResponse::JSON(200, Envelope("null"));
      const HubPackage& p = it->second;
      if (!p.data_override.empty()) return FakeResponse::JSON(200, Envelope(p.data_override));
      Json d = Json::object();
      d["kind"] = kind;
      d["release_date"] = "2025-11-01";
      d["published_at"] = p.published_at;
      d["filename"] = "ip2region_" + kind + "_20251101.zip";
      d["package_url"] = HubURL("/dl/" + kind + ".zip");
      // An empty announced hash or a negative announced size is replaced by the package's real
      // digest or length, so a test sets them only to make them wrong.
      d["sha256"] = p.sha.empty() ? Sha256Hex(p.zip) : p.sha;
      d["size_bytes"] = p.size >= 0 ? p.size : static_cast<int64_t>(p.zip.size());
      d["title"] = "Test " + kind;
      return FakeResponse::JSON(200, Envelope(EncodeJSON(d)));
    }
    // Any path other than the query endpoint is treated as a download: "/dl/v6.zip" serves v6, and
    // everything else serves v4.
    const std::string want = r.path == "/dl/v6.zip" ? "v6" : "v4";
    auto pk = packages_.find(want);
    if (pk == packages_.end()) return FakeResponse::Text(404, "none");
    const HubPackage& p = pk->second;
    if (!p.redirect.empty()) return FakeResponse::Redirect(302, p.redirect);
    FakeResponse res = FakeResponse::Text(p.download_status, p.zip);
    // A stall makes the body pause after its first 10 bytes for the given time.
    if (p.stall.count() > 0) {
      res.stall_after_bytes = 10;
      res.body_stall = p.stall;
    }
    return res;
  }

  void Offer(const std::string& kind, HubPackage p) {
    std::lock_guard<std::mutex> lock(mu_);
    packages_[kind] = std::move(p);
  }

  ipgeoDownloadStatus Run(const std::string& kind) {
    Status st = StartIpgeoDownload(kind);
    EXPECT_TRUE(st.ok()) << st.message();
    // The job runs in the background, so Run waits for it to end, up to 20 s, before taking the
    // status snapshot.
    EXPECT_TRUE(WaitFor([] { return !TestIpgeoJobRunning(); }));
    return ipgeoStatusSnapshot();
  }

  // Installs the old IPv4 database and publishes its service.
  std::shared_ptr<const Ip2Region> InstallOld() {
    // The old file is written at the default v4 path, and InitIPGeo with empty settings loads the
    // default paths from the working folder.
    EXPECT_TRUE(WriteXdbFile(kDefaultIPGeoV4Path, OldV4()));
    EXPECT_TRUE(InitIPGeo("", "", "").ok());
    return CurrentIPGeoService();
  }

  static std::string Region(const std::string& ip) {
    std::shared_ptr<const Ip2Region> s = CurrentIPGeoService();
    if (s == nullptr) return "<none>";
    Result<std::string> r = s->Search(ip);
    // Errors come back in angle brackets so that a failed comparison shows the cause.
    return r.ok() ? *r : "<" + r.status().message() + ">";
  }

  std::mutex mu_;
  std::map<std::string, HubPackage> packages_;
};

TEST_F(IpgeoUpdateTest, InstallsAndSwitchesLookupsWithoutARestart) {
  InstallOld();
  EXPECT_EQ(Region("8.8.8.8"), "旧库|0|0|0|US");
  HubPackage p;
  p.zip = MakeZip({{"ip2region_v4.xdb", V4Xdb()}});
  p.sha = Sha256Hex(p.zip);
  // The announced hash is sent in upper case, and the install still succeeds.
  for (char& c : p.sha) c = static_cast<char>(toupper(c));  // the hub's upper case is accepted
  Offer("v4", p);
  ipgeoDownloadStatus s = Run("v4");
  EXPECT_EQ(s.State, "done") << s.Error;
  EXPECT_EQ(s.Percent, 100);
  EXPECT_EQ(s.Kind, "v4");
  // Received counts the bytes of the package itself.
  EXPECT_EQ(s.Received, static_cast<int64_t>(p.zip.size()));
  EXPECT_EQ(*ReadFile(kDefaultIPGeoV4Path), V4Xdb());
  // No temporary file is left beside the installed database.
  EXPECT_FALSE(PathExists(std::string(kDefaultIPGeoV4Path) + ".tmp"));
  EXPECT_EQ(Region("8.8.8.8"), "美国|0|0|谷歌|US") << "lookups use the new database at once";
  EXPECT_FALSE(PathExists("cache/ipgeo-download/ip2region_v4_20251101.zip")) << "the package is removed";
  // Only the v4 record exists after the first install, and it keeps the hub's hash, publish time
  // and file name.
  auto [v4, v6] = loadIpgeoMeta();
  ASSERT_TRUE(v4.has_value());
  EXPECT_FALSE(v6.has_value());
  EXPECT_EQ(v4->sha256, Sha256Hex(p.zip));
  EXPECT_EQ(v4->published_at, 1700000100);
  EXPECT_EQ(v4->filename, "ip2region_v4_20251101.zip");

  HubPackage p6;
  // An entry inside a folder of the archive is accepted as long as its name is right.
  p6.zip = MakeZip({{"data/ip2region_v6.xdb", V6Xdb()}});
  Offer("v6", p6);
  EXPECT_EQ(Run("v6").State, "done");
  // Installing v6 leaves the v4 lookups as they were.
  EXPECT_EQ(Region("8.8.8.8"), "美国|0|0|谷歌|US") << "the other family stays";
  EXPECT_EQ(Region("2001:db8:0:1::5"), "德国|0|0|0|DE");
  auto [m4, m6] = loadIpgeoMeta();
  EXPECT_TRUE(m4.has_value() && m6.has_value());
}

TEST_F(IpgeoUpdateTest, ABadPackageNeverReplacesTheInstalledDatabase) {
  std::string lying = MakeZip({{"ip2region_v4.xdb", V4Xdb()}});
  {
    // Declare the entry shorter than it is, in the local and the central header.
    const uint32_t actual = static_cast<uint32_t>(V4Xdb().size());
    const uint32_t declared = actual - 100;
    // The lambda scans every position for the little-endian 4-byte signature and writes the
    // declared size, 100 bytes short, at the given offset. In the ZIP format, offset 22 of a local
    // header and offset 24 of a central header hold the uncompressed size.
    auto patch = [&](uint32_t signature, size_t offset) {
      for (size_t i = 0; i + 4 <= lying.size(); ++i) {
        uint32_t sig = static_cast<uint8_t>(lying[i]) | static_cast<uint8_t>(lying[i + 1]) << 8 |
                       static_cast<uint8_t>(lying[i + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(lying[i + 3])) << 24;
        if (sig != signature) continue;
        for (int b = 0; b < 4; ++b) lying[i + offset + b] = static_cast<char>((declared >> (8 * b)) & 0xff);
      }
    };
    patch(0x04034b50, 22);
    patch(0x02014b50, 24);
  }
  // Every case fails a check after the download, so the downloaded package stays in the cache,
  // unlike the download faults below.
  const struct {
    const char* what;
    std::string zip;
    const char* error;
    bool zip_stays;
  } kCases[] = {
      {"folder beside the file", MakeZip({{"db/", ""}, {"ip2region_v4.xdb", V4Xdb()}}), "zip 内须恰好一个文件", true},
      {"another name", MakeZip({{"ip2region.xdb", V4Xdb()}}), "zip 内文件名须为 ip2region_v4.xdb", true},
      {"a path upwards", MakeZip({{"../ip2region_v4.xdb", V4Xdb()}}), "非法路径", true},
      {"a damaged database", MakeZip({{"ip2region_v4.xdb", Truncated(V4Xdb(), 300)}}), "IP 库文件校验失败，未安装: ", true},
      {"an IPv6 database as IPv4", MakeZip({{"ip2region_v4.xdb", V6Xdb()}}), "IP 库文件校验失败，未安装: ", true},
      {"a lying size", lying, "zip 内文件长度与声明不符", true},
      {"not a zip", std::string("PK\x03\x04 broken"), "打开 zip 失败: ", true},
  };
  std::shared_ptr<const Ip2Region> old = InstallOld();
  for (const auto& c : kCases) {
    HubPackage p;
    p.zip = c.zip;
    Offer("v4", p);
    ipgeoDownloadStatus s = Run("v4");
    EXPECT_EQ(s.State, "error") << c.what;
    // The error has to begin with the given text. Cases that end with ": " carry the checker's
    // message after it.
    EXPECT_EQ(s.Error.rfind(c.error, 0), 0u) << c.what << ": " << s.Error;
    EXPECT_EQ(*ReadFile(kDefaultIPGeoV4Path), OldV4()) << c.what;
    EXPECT_FALSE(PathExists(std::string(kDefaultIPGeoV4Path) + ".tmp")) << c.what;
    EXPECT_EQ(CurrentIPGeoService(), old) << c.what << ": the published service stays";
    EXPECT_EQ(PathExists("cache/ipgeo-download/ip2region_v4_20251101.zip"), c.zip_stays) << c.what;
    // A failed install records no metadata for v4.
    EXPECT_FALSE(loadIpgeoMeta().first.has_value()) << c.what;
  }
}

TEST_F(IpgeoUpdateTest, DownloadFaultsEndInTheStatus) {
  const std::string good = MakeZip({{"ip2region_v4.xdb", V4Xdb()}});
  HubPackage bad_hash;
  bad_hash.zip = good;
  // A well-formed hash that does not match the package.
  bad_hash.sha = std::string(64, 'a');
  HubPackage longer;
  longer.zip = good;
  // Announcing one byte fewer than the real size makes the body overrun the announcement.
  longer.size = static_cast<int64_t>(good.size()) - 1;
  HubPackage inside;
  inside.zip = good;
  // The redirect points to a private address, which the download refuses even though the test
  // build lets loopback through.
  inside.redirect = "http://192.168.1.10/v4.zip";
  HubPackage missing;
  missing.zip = good;
  missing.download_status = 404;
  HubPackage stalled;
  stalled.zip = good;
  // The 10 s stall is far longer than the fixture's short timings, so the download gives up.
  stalled.stall = std::chrono::seconds(10);
  const struct {
    const char* what;
    HubPackage p;
    const char* error;
  } kCases[] = {
      {"bad hash", bad_hash, "SHA256 校验失败"},
      {"longer than announced", longer, "包体积超过声明大小"},
      {"inside redirect", inside, "下载失败: GET \"http://192.168.1.10/v4.zip\": download url refused: address 192.168.1.10 is not public"},
      {"404", missing, "下载 HTTP 404"},
      {"stall", stalled, "下载失败: GET"},
  };
  std::shared_ptr<const Ip2Region> old = InstallOld();
  for (const auto& c : kCases) {
    Offer("v4", c.p);
    ipgeoDownloadStatus s = Run("v4");
    EXPECT_EQ(s.State, "error") << c.what;
    EXPECT_EQ(s.Error.rfind(c.error, 0), 0u) << c.what << ": " << s.Error;
    // After a download fault neither the partial file nor the package is left.
    EXPECT_FALSE(PathExists("cache/ipgeo-download/ip2region_v4_20251101.zip.part")) << c.what;
    EXPECT_FALSE(PathExists("cache/ipgeo-download/ip2region_v4_20251101.zip")) << c.what;
    EXPECT_EQ(CurrentIPGeoService(), old) << c.what;
  }
}

TEST_F(IpgeoUpdateTest, WhatTheHubOffersAndTheChecksReport) {
  auto check = [] {
    Response res;
    adminIpgeoCheck(MakeRequest("/admin/ipgeo-check"), res);
    EXPECT_EQ(res.status, 200);
    return ParseJSON(res.body).value()["data"];
  };
  Json none = check();
  // With nothing offered, the kind is shown as unavailable with a null hub entry, and a download
  // is refused before any job starts.
  EXPECT_EQ(EncodeJSON(none["v4"]), "{\"available\":false,\"error\":\"\",\"hub\":null,\"kind\":\"v4\",\"updatable\":false}");
  EXPECT_EQ(StartIpgeoDownload("v4").message(), "官方暂无登记该类型 IP 库");
  EXPECT_EQ(StartIpgeoDownload("v5").message(), "kind 无效");
  EXPECT_FALSE(TestIpgeoJobRunning());

  HubPackage empty_sha;
  // A hash that is only a space counts as no registration at all, both for the check and for a
  // download.
  empty_sha.data_override = "{\"kind\":\"v4\",\"package_url\":\"" + HubURL("/dl/v4.zip") + "\",\"sha256\":\" \"}";
  Offer("v4", empty_sha);
  EXPECT_EQ(check()["v4"]["available"], false);
  EXPECT_EQ(StartIpgeoDownload("v4").message(), "官方暂无登记该类型 IP 库");
  HubPackage wrong_type;
  // A published_at given as text makes the hub data unparsable.
  wrong_type.data_override = "{\"published_at\":\"soon\"}";
  Offer("v4", wrong_type);
  EXPECT_EQ(check()["v4"]["error"], "Hub 数据包解析失败");

  HubPackage p;
  p.zip = MakeZip({{"ip2region_v4.xdb", V4Xdb()}});
  Offer("v4", p);
  Json missing = check()["v4"];
  EXPECT_EQ(missing["status"], "missing");
  EXPECT_EQ(missing["updatable"], true);
  EXPECT_EQ(missing["hub"]["title"], "Test v4");
  // A metadata record without a database file still counts as missing.
  ASSERT_TRUE(saveIpgeoMetaKind("v4", 1700000000, "x", "old.zip", 1).ok());
  EXPECT_EQ(check()["v4"]["status"], "missing") << "the file decides, not the record";
  // The installed file with a record at 1700000000 is older than the hub's 1700000100, so it is
  // outdated. A record at 1700000100 is latest and not updatable.
  InstallOld();
  Json outdated = check()["v4"];
  EXPECT_EQ(outdated["status"], "outdated");
  EXPECT_EQ(outdated["local_published_at"], 1700000000);
  ASSERT_TRUE(saveIpgeoMetaKind("v4", 1700000100, "x", "old.zip", 1).ok());
  EXPECT_EQ(check()["v4"]["status"], "latest");
  EXPECT_EQ(check()["v4"]["updatable"], false);

  // A reply one byte over kIpgeoQueryCap is refused by size.
  hub_.SetHandler([](const FakeRequest&) { return FakeResponse::Oversized(kIpgeoQueryCap + 1, ' '); });
  EXPECT_NE(check()["v4"]["error"].get<std::string>().find("larger than 262144"), std::string::npos);
  // The hub's failure message is trimmed and reported for v6 as well, since this handler answers
  // every kind.
  hub_.SetHandler([](const FakeRequest&) { return FakeResponse::JSON(200, Envelope("null", false, " maintenance ")); });
  EXPECT_EQ(check()["v6"]["error"], "maintenance");
}

TEST_F(IpgeoUpdateTest, OneJobAtATimeAndDismissOnlyWhenItEnded) {
  HubPackage slow;
  slow.zip = MakeZip({{"ip2region_v4.xdb", V4Xdb()}});
  slow.stall = std::chrono::milliseconds(500);
  Offer("v4", slow);
  Offer("v6", slow);
  // The last timing is raised to 5 s so that the 500 ms stalls still let the slow download finish.
  TestSetHubTimings(std::chrono::milliseconds(10), {}, {}, std::chrono::seconds(5));
  ASSERT_TRUE(StartIpgeoDownload("v4").ok());
  // While one job runs, a start for either kind is refused.
  EXPECT_EQ(StartIpgeoDownload("v6").message(), "已有 IP 库下载任务进行中");
  EXPECT_EQ(StartIpgeoDownload("v4").message(), "已有 IP 库下载任务进行中");
  Response res;
  adminIpgeoDownloadDismiss(MakePost("/admin/ipgeo-download-dismiss", "", ""), res);
  // Dismissing a running job leaves it running.
  EXPECT_EQ(ParseJSON(res.body).value()["data"]["download"]["state"], "running");
  ASSERT_TRUE(WaitFor([] { return !TestIpgeoJobRunning(); }));
  EXPECT_EQ(ipgeoStatusSnapshot().State, "done");
  Response cleared;
  adminIpgeoDownloadDismiss(MakePost("/admin/ipgeo-download-dismiss", "", ""), cleared);
  // Once the job has ended, dismissing resets the status to idle.
  EXPECT_EQ(ipgeoStatusSnapshot().State, "idle");
}

TEST_F(IpgeoUpdateTest, EndpointsTakeTheirMethodsAndDismissClears) {
  // The download and dismiss handlers refuse a GET with 405, and the four read-only handlers
  // refuse a POST. None of them contacts the hub.
  for (auto* h : {adminIpgeoDownload, adminIpgeoDownloadDismiss}) {
    Response res;
    h(MakeRequest("/admin/ipgeo-download?kind=v4"), res);
    EXPECT_EQ(res.status, 405);
  }
  for (auto* h : {adminIpgeoStatus, adminIpgeoCheck, adminIpgeoDownloadStatus, adminIpgeoUpgradePage}) {
    Response res;
    h(MakePost("/admin/x", "", ""), res);
    EXPECT_EQ(res.status, 405);
  }
  EXPECT_EQ(hub_.RequestCount(), 0u);

  HubPackage bad;
  bad.zip = "junk";
  Offer("v4", bad);
  Response started;
  // The kind " V4 " is trimmed and case-folded. The junk package still lets the job start, and it
  // ends in error later.
  adminIpgeoDownload(MakePost("/admin/ipgeo-download", "application/x-www-form-urlencoded", "kind=%20V4%20"), started);
  Json sj = ParseJSON(started.body).value();
  EXPECT_EQ(sj["success"], true) << started.body;
  EXPECT_EQ(sj["data"]["download"]["state"], "running");
  ASSERT_TRUE(WaitFor([] { return !TestIpgeoJobRunning(); }));
  EXPECT_EQ(ipgeoStatusSnapshot().State, "error");
  Response cleared;
  adminIpgeoDownloadDismiss(MakePost("/admin/ipgeo-download-dismiss", "", ""), cleared);
  // Dismissing zeroes every counter in the status.
  EXPECT_EQ(EncodeJSON(ParseJSON(cleared.body).value()["data"]["download"]).rfind(
                "{\"state\":\"idle\",\"received\":0,\"total\":0,\"percent\":0,\"speed_bps\":0,\"updated_at\":", 0),
            0u)
      << cleared.body;

  Response status;
  adminIpgeoStatus(MakeRequest("/admin/ipgeo-status"), status);
  Json d = ParseJSON(status.body).value()["data"];
  EXPECT_EQ(d["v4"]["path"], kDefaultIPGeoV4Path);
  // The failed install left no file. abs_path is the default path joined to the working folder,
  // and no metadata is recorded.
  EXPECT_EQ(d["v4"]["exists"], false);
  EXPECT_EQ(d["v4"]["abs_path"], dir_ + "/" + kDefaultIPGeoV4Path);
  EXPECT_EQ(d["download"]["state"], "idle");
  EXPECT_EQ(d["meta"], Json::object());
}

TEST_F(IpgeoUpdateTest, AnEntryAboveTheLimitIsRefusedUnread) {
  // An entry one byte above kIpgeoMaxBytes is refused with "xdb 过大", and neither the output file
  // nor a temporary file is created.
  std::string big(static_cast<size_t>(kIpgeoMaxBytes) + 1, '\0');
  WorkDirTest::Write("big.zip", MakeZip({{"ip2region_v4.xdb", big}}));
  Status s = extractIpgeoZipSingleXdb("big.zip", dir_ + "/out.xdb", "ip2region_v4.xdb");
  EXPECT_EQ(s.message(), "xdb 过大");
  EXPECT_FALSE(PathExists("out.xdb.tmp"));
  EXPECT_FALSE(PathExists("out.xdb"));
}

}  // namespace
}  // namespace tq::hub::testing
