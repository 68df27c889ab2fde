// The update package download against a fake hub that serves the version
// reply and the package with Range, and misbehaves on request: a wrong
// Content-Range, a body longer than announced, a bad hash, a redirect to an
// inside address, a stall, 416 and a source that ignores Range.
#include "hub/ota_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/fsutil.h"
#include "hub/ota_files.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

// Behaviours of the fake package server. kNormal, kStallOnce and kSlow honour Range. kWrongRange
// sends the right bytes under a wrong Content-Range. The other modes ignore the requested offset.
enum class Mode { kNormal, kIgnoreRange, kWrongRange, kLonger, kInsideRedirect, kStallOnce, kSlow, k416 };

// Test fixture whose fake hub serves a version reply and a 200000-byte package. The download runs
// on its own thread, so the server records each package request's Range header and count under mu_
// for the test to read.
class OTADownloadTest : public HubServicesTest {
 protected:
  void SetUp() override {
    HubServicesTest::SetUp();
    // Byte values vary with position, so bytes placed at a wrong offset change both the digest and
    // the file comparisons.
    for (int i = 0; i < 200000; ++i) package_ += static_cast<char>((i * 7919) % 251);
    sha_ = Sha256Hex(package_);
    hub_.SetHandler([this](const FakeRequest& r) { return Serve(r); });
  }

  FakeResponse Serve(const FakeRequest& r) {
    // The server thread calls this while the test thread changes mode_ and reads the counters, so
    // one lock guards them all.
    std::lock_guard<std::mutex> lock(mu_);
    if (r.path == "/api/v1/version") {
      // The announced digest is announced_sha_ when a test sets it, otherwise the real one.
      // package_size gives the downloader the length it may accept.
      return FakeResponse::JSON(
          200, Envelope("{\"latest\":\"3.60.0\",\"package_url\":\"" + HubURL("/dl/tolvanic-3.60.0.zip") +
                        "\",\"package_sha256\":\"" + announced_sha_.value_or(sha_) +
                        "\",\"package_size\":" + std::to_string(package_.size()) + "}"));
    }
    if (r.path != "/dl/tolvanic-3.60.0.zip") return FakeResponse::Text(404, "no");
    ++downloads_;
    // The header is recorded before any mode is applied, so refused and 416 attempts are counted
    // too. An empty string means the request had no Range.
    ranges_.push_back(r.Header("Range"));
    int64_t from = 0;
    const std::string range = r.Header("Range");
    // For "bytes=1000-", from is 1000, since stoll stops at the dash.
    if (range.rfind("bytes=", 0) == 0) from = std::stoll(range.substr(6));
    switch (mode_) {
      case Mode::k416:
        return FakeResponse::Text(416, "range not satisfiable");
      case Mode::kInsideRedirect:
        return FakeResponse::Redirect(302, "http://10.0.0.5/dl/tolvanic-3.60.0.zip");
      case Mode::kIgnoreRange:
        return FakeResponse::Text(200, package_);
      case Mode::kLonger:
        return FakeResponse::Text(200, package_ + std::string(5000, 'x'));
      default:
        break;
    }
    // With an offset the reply is a 206 with the rest of the package. For example, from 50000
    // gives the last 150000 bytes, labelled 50000-199999/200000.
    FakeResponse res = FakeResponse::Text(from > 0 ? 206 : 200, package_.substr(from));
    if (from > 0) {
      // kWrongRange sends the rest from the asked offset but labels it as starting at 0, so the
      // label disagrees with the request.
      int64_t start = mode_ == Mode::kWrongRange ? 0 : from;
      res.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(package_.size() - 1) + "/" +
                                                    std::to_string(package_.size()));
    }
    // kStallOnce stalls only the first package request after 50000 bytes, so the retry can finish.
    // kSlow stalls every request for 30 seconds.
    if ((mode_ == Mode::kStallOnce && downloads_ == 1) || mode_ == Mode::kSlow) {
      res.stall_after_bytes = 50000;
      res.body_stall = mode_ == Mode::kSlow ? std::chrono::seconds(30) : std::chrono::seconds(5);
    }
    return res;
  }

  void SetMode(Mode m) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = m;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> lock(mu_);
    return ranges_;
  }

  // Gives 0 for a missing file instead of throwing, so wait predicates can poll before the partial
  // file exists.
  static int64_t FileSizeOr0(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(n);
  }

  // The first argument to StartOTADownload is false in every test here. The refusal details go to
  // exists when a caller passes one.
  Status Start(bool overwrite = false, otaPackageExistsError* exists = nullptr) {
    return StartOTADownload(false, overwrite, exists);
  }
  // The job runs in the background; this waits until it is no longer running and then takes a
  // status snapshot.
  otaDownloadStatus WaitEnd() {
    EXPECT_TRUE(WaitFor([] { return !TestOTAJobRunning(); })) << "the task ends";
    return otaStatusSnapshot();
  }

  std::string package_;
  std::string sha_;
  std::mutex mu_;
  Mode mode_ = Mode::kNormal;
  // When empty, the real digest is announced.
  std::optional<std::string> announced_sha_;
  int downloads_ = 0;
  std::vector<std::string> ranges_;
};

TEST_F(OTADownloadTest, DownloadsVerifiesAndRenamesIntoPlace) {
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(s.received, static_cast<int64_t>(package_.size()));
  EXPECT_EQ(s.total, s.received);
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip"), package_);
  EXPECT_FALSE(PathExists("tolvanic-3.60.0.zip.part"));
  // The final status is also saved as JSON at kOTAStatusPath.
  Result<Json> saved = ParseJSON(*ReadFile(kOTAStatusPath));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["state"], "done");
  // A status with an empty error leaves the error key out of its JSON.
  EXPECT_EQ(EncodeJSON(ToJSON(s)).find("\"error\""), std::string::npos);
  // A single request with no Range header.
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
}

TEST_F(OTADownloadTest, AStalledTransferIsResumedByRange) {
  // The first transfer stops after 50000 bytes. The second request must ask for the rest, so the
  // partial file is kept and continued rather than restarted.
  SetMode(Mode::kStallOnce);
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip"), package_);
  std::vector<std::string> ranges = Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], "bytes=50000-");
}

TEST_F(OTADownloadTest, ASourceIgnoringRangeStartsAgainFromZero) {
  // The partial file holds 1000 bytes of filler. The server answers the Range request with a full
  // 200, so the downloader must start the file again instead of appending, which would give 201000
  // bytes.
  Write("tolvanic-3.60.0.zip.part", std::string(1000, '?'));
  SetMode(Mode::kIgnoreRange);
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "done") << s.error;
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip"), package_);
}

TEST_F(OTADownloadTest, A206AtAnotherOffsetIsNotAppended) {
  // The partial file holds the correct first 1000 bytes. Each 206 labelled as starting at 0 is
  // refused, and after five attempts the partial file is still unchanged.
  Write("tolvanic-3.60.0.zip.part", package_.substr(0, 1000));
  SetMode(Mode::kWrongRange);
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.error.find("续传响应范围不符"), std::string::npos) << s.error;
  EXPECT_EQ(Ranges().size(), 5u) << "five attempts";
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip.part"), package_.substr(0, 1000)) << "nothing appended";
}

TEST_F(OTADownloadTest, ABodyLongerThanAnnouncedFailsAndIsNotKept) {
  // The body is 205000 bytes against the announced 200000. The error names the announced size, and
  // neither the package nor the partial file is left behind.
  SetMode(Mode::kLonger);
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "下载内容超过声明大小（200000 字节）");
  EXPECT_FALSE(PathExists("tolvanic-3.60.0.zip"));
  EXPECT_FALSE(PathExists("tolvanic-3.60.0.zip.part"));
}

TEST_F(OTADownloadTest, ABadHashRemovesThePartialFileSoTheNextStartBeginsClean) {
  // A digest of 64 'e' characters cannot match, so verification fails and the partial file is
  // deleted. The next start then requests from byte 0, which is why both Range entries are empty.
  announced_sha_ = std::string(64, 'e');
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "SHA256 校验失败");
  EXPECT_FALSE(PathExists("tolvanic-3.60.0.zip.part"));
  EXPECT_FALSE(PathExists("tolvanic-3.60.0.zip"));

  announced_sha_.reset();
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(WaitEnd().state, "done");
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", ""})) << "the second start asked for byte 0";
}

TEST_F(OTADownloadTest, ARedirectToAnInsideAddressIsRefused) {
  // The redirect target is checked like the first URL and refused, and no partial file is created.
  SetMode(Mode::kInsideRedirect);
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.error.find("download url refused: address 10.0.0.5 is not public"), std::string::npos) << s.error;
  EXPECT_FALSE(PathExists("tolvanic-3.60.0.zip.part"));
}

TEST_F(OTADownloadTest, Answer416FailsEveryAttempt) {
  // A 416 is treated as a failed attempt each time, giving five requests and a final HTTP 416
  // error.
  SetMode(Mode::k416);
  ASSERT_TRUE(Start().ok());
  otaDownloadStatus s = WaitEnd();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "下载失败 HTTP 416");
  EXPECT_EQ(Ranges().size(), 5u);
}

TEST_F(OTADownloadTest, OneTaskAtATimeCancelAndResume) {
  // Only the first and last hub timings are set here. kSlow makes the first response stall after
  // 50000 bytes, and the wait lasts until that much is on disk.
  TestSetHubTimings(std::chrono::milliseconds(10), {}, {}, std::chrono::seconds(20));
  SetMode(Mode::kSlow);
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(WaitFor([this] { return PathExists("tolvanic-3.60.0.zip.part") &&
                                      FileSizeOr0("tolvanic-3.60.0.zip.part") >= 50000; }));
  // A second start while the job is running is refused.
  Status busy = Start();
  EXPECT_EQ(busy.message(), "已有下载任务进行中");
  DismissOTADownloadStatus();
  EXPECT_EQ(otaStatusSnapshot().state, "running") << "dismiss leaves a running download alone";

  // Cancel sets paused with its message at once. The ending job must not overwrite that status.
  CancelOTADownload();
  otaDownloadStatus s = otaStatusSnapshot();
  EXPECT_EQ(s.state, "paused");
  EXPECT_EQ(s.error, "已取消");
  s = WaitEnd();
  EXPECT_EQ(s.state, "paused") << "the task ends without touching the status";

  // Restarting after the cancel resumes from the 50000 bytes already written.
  SetMode(Mode::kNormal);
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(WaitEnd().state, "done");
  EXPECT_EQ(Ranges().back(), "bytes=50000-");
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip"), package_);

  // Dismissing a finished download resets it to idle with zero counters and no file name.
  DismissOTADownloadStatus();
  s = otaStatusSnapshot();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.received + s.total + s.percent + s.speed_bps, 0);
  EXPECT_TRUE(s.filename.empty());
}

TEST_F(OTADownloadTest, APresentPackageNeedsOverwrite) {
  // Both a finished package and a stale partial file exist. The refused start fills in exists,
  // leaves no job and keeps the status idle.
  Write("tolvanic-3.60.0.zip", "old package");
  Write("tolvanic-3.60.0.zip.part", "stale");
  otaPackageExistsError exists;
  Status st = Start(false, &exists);
  EXPECT_EQ(st.message(), "3.60.0 版本已存在");
  EXPECT_EQ(exists.Filename, "tolvanic-3.60.0.zip");
  EXPECT_EQ(exists.Version, "3.60.0");
  EXPECT_FALSE(TestOTAJobRunning()) << "a refused start leaves no job";
  EXPECT_EQ(otaStatusSnapshot().state, "idle");

  // With overwrite the stale partial file is not resumed, so the only request has no Range.
  ASSERT_TRUE(Start(true).ok());
  EXPECT_EQ(WaitEnd().state, "done");
  EXPECT_EQ(Ranges(), std::vector<std::string>{""}) << "an overwrite downloads from byte 0";
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip"), package_);
}

TEST_F(OTADownloadTest, ARunningRecordOfAnEarlierProcessIsRestoredAsPaused) {
  // A saved status left running by an earlier process is read back by the reset as paused, with a
  // restart message. The counters are kept, and the error appears in the JSON between speed_bps
  // and updated_at.
  Write(kOTAStatusPath,
        "{\"state\":\"running\",\"filename\":\"tolvanic-3.60.0.zip\",\"received\":10,\"total\":20,\"percent\":50,"
        "\"speed_bps\":3,\"updated_at\":1}");
  TestResetOTADownload();
  otaDownloadStatus s = otaStatusSnapshot();
  EXPECT_EQ(s.state, "paused");
  EXPECT_EQ(s.error, "进程重启后请继续下载");
  EXPECT_EQ(s.received, 10);
  EXPECT_EQ(EncodeJSON(ToJSON(s)),
            "{\"state\":\"paused\",\"filename\":\"tolvanic-3.60.0.zip\",\"received\":10,\"total\":20,\"percent\":50,"
            "\"speed_bps\":3,\"error\":\"进程重启后请继续下载\",\"updated_at\":1}");
}

}  // namespace
}  // namespace tq::hub::testing
