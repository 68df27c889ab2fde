// The hub services end to end: the test build of the server pointed at a
// fake hub on loopback through TQ_TEST_HUB_BASE (version check, update
// package download to its end, refused GETs), and the shipped binary, which
// carries the real hub base and ignores that variable.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "admin/password.h"
#include "support/session_cookie.h"
#include "core/database.h"
#include "core/json.h"
#include "core/product.h"
#include "core/schema.h"
#include "harness.h"
#include "support/fake_http_server.h"

namespace tq::e2e {
namespace {

using testing::FakeHTTPServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Runs the server as a child process on an installed site and checks its calls to the update hub.
// HubSite writes the site and its config, and sets TQ_TEST_HUB_BASE only while the server starts.
// It signs a session cookie for root with the same secret and password hash it wrote, so requests
// need no sign-in. The first test serves a version answer and a package from a loopback
// FakeHTTPServer, then polls the download status until it leaves "running". The second test
// searches the binaries' bytes to check that only the test build names the variable, and that the
// shipped build never contacts the loopback hub.
constexpr const char* kSecret = "tq_e2e_hub_secret";

// Hashes with SHA-256 and writes each digest byte as two lowercase hex digits, so the 32-byte
// digest becomes 64 characters. The fake hub publishes this as package_sha256 for the package it
// serves.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string. It serves
// both for the downloaded package and for searching binaries for text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An installed site with administrator "root" (id 1) served by `binary`
// started with TQ_TEST_HUB_BASE naming `hub`.
class HubSite {
 public:
  HubSite(const std::string& binary, const std::string& hub) {
    WriteInstalledSite(dir_, RootHash());
    port_ = FreePort();
    WriteConfig(dir_, port_, std::string("\"token\":{\"secret\":\"") + kSecret +
                                 "\",\"expire\":3600},\"admin\":{\"username\":\"root\"}");
    // The variable is set only around the start of the server and removed right after. The child
    // started by ServerProcess gets it, but this test process and any later site do not keep it.
    setenv("TQ_TEST_HUB_BASE", hub.c_str(), 1);
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_, binary);
    unsetenv("TQ_TEST_HUB_BASE");
  }

  bool ready() const { return server_->ready(); }
  std::string Log() const { return server_->Log(); }
  const TempDir& dir() const { return dir_; }
  httplib::Client Client() const {
    httplib::Client c = server_->Client();
    // Redirects are not followed, so each status reaches the test as the server sent it. The read
    // timeout is raised to 30 seconds.
    c.set_follow_location(false);
    c.set_read_timeout(30, 0);
    return c;
  }
  // The password hash of "root", drawn once.
  static const std::string& RootHash() {
    // The hash is computed once and kept for the whole test process. Every HubSite and every
    // Session cookie therefore share the same hash, and the cookie signature depends on it.
    static const std::string* hash = new std::string(*admin::HashPassword("correct-horse"));
    return *hash;
  }

  // A session of "root" signed with the site's secret and root's password
  // hash, as the sign-in would set it.
  static httplib::Headers Session() {
    // The cookie is valid for ten minutes from now: at a clock of 1000 the expiry is 1600.
    const int64_t expiry = static_cast<int64_t>(std::time(nullptr)) + 600;
    return {{"Cookie", testing::SignedSessionCookie(kSecret, 1, "root", RootHash(), expiry)}};
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST(HubEndToEnd, TheTestBuildDownloadsFromAFakeHub) {
  // 300000 bytes, the same as the package_size the version answer announces.
  const std::string package(300000, 'q');
  FakeHTTPServer hub;
  hub.SetHandler([&](const FakeRequest& r) {
    // Any path other than the package and the version API gets 404, so a request to the wrong
    // place fails the download instead of being served.
    if (r.path == "/dl/tolvanic-3.60.0.zip") return FakeResponse::Text(200, package);
    if (r.path != "/api/v1/version") return FakeResponse::Text(404, "no");
    return FakeResponse::JSON(200, "{\"success\":true,\"message\":\"\",\"data\":{\"latest\":\"3.60.0\",\"package_url\":\"" +
                                       hub.BaseURL() + "/dl/tolvanic-3.60.0.zip\",\"package_sha256\":\"" +
                                       Sha256Hex(package) + "\",\"package_size\":300000}}");
  });
  HubSite site(TQ_TEST_SERVER_BINARY, hub.BaseURL());
  ASSERT_TRUE(site.ready()) << site.Log();
  httplib::Client c = site.Client();
  const httplib::Headers session = HubSite::Session();

  Json version = JSONBody(c.Get("/admin/version-check", session));
  EXPECT_EQ(version["data"]["latest"], "3.60.0") << version;

  auto get = c.Get("/admin/ota-download?overwrite=1", session);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405) << "a GET starts nothing";
  Json started = JSONBody(c.Post("/admin/ota-download", session, "", "application/x-www-form-urlencoded"));
  EXPECT_EQ(started["success"], true) << started;
  Json status;
  // Polls at most 300 times at 50 ms, about 15 seconds. It stops at the first state other than
  // "running", and the next check requires that state to be "done".
  for (int i = 0; i < 300; ++i) {
    status = JSONBody(c.Get("/admin/ota-download-status", session))["data"]["status"];
    if (status["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status["state"], "done") << status;
  // The package lands in the site folder under the file name from its URL, byte for byte equal to
  // what the hub served.
  EXPECT_EQ(ReadAll(site.dir().path() + "/tolvanic-3.60.0.zip"), package);
  Json files = JSONBody(c.Get("/admin/ota-list", session));
  EXPECT_EQ(files["data"]["files"][0]["filename"], "tolvanic-3.60.0.zip") << files;

  // A GET must neither act nor write the dismissal file.
  auto dismiss = c.Get("/admin/version-dismiss?type=close", session);
  ASSERT_TRUE(dismiss);
  EXPECT_EQ(dismiss->status, 405);
  EXPECT_FALSE(std::filesystem::exists(site.dir().path() + "/cache/version_dismiss.json"));
}

TEST(HubEndToEnd, TheShippedBinaryKeepsItsHubAndIgnoresTheVariable) {
  auto holds = [](const std::string& path, const std::string& text) {
    return ReadAll(path).find(text) != std::string::npos;
  };
  // The test build names the variable, the shipped build does not, and the shipped build holds the
  // official hub base as text.
  EXPECT_TRUE(holds(TQ_TEST_SERVER_BINARY, "TQ_TEST_HUB_BASE"));
  EXPECT_FALSE(holds(TQ_SERVER_BINARY, "TQ_TEST_HUB_BASE"));
  EXPECT_TRUE(holds(TQ_SERVER_BINARY, OfficialHubBase()));

  FakeHTTPServer hub([](const FakeRequest&) { return FakeResponse::JSON(200, "{\"success\":true,\"data\":{}}"); });
  HubSite site(TQ_SERVER_BINARY, hub.BaseURL());
  ASSERT_TRUE(site.ready()) << site.Log();
  auto res = site.Client().Get("/admin/notices-proxy", HubSite::Session());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502) << res->body;
  // The answer is 502 and the loopback hub saw no request, though the shipped binary was started
  // with the variable set.
  EXPECT_EQ(hub.RequestCount(), 0u) << "the shipped binary never asks a hub on loopback";
}

}  // namespace
}  // namespace tq::e2e
