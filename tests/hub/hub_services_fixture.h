// The fixture of the hub services' tests: a fresh working folder, a fake hub
// on loopback set as the hub base (the test build then lets loopback through
// the address rules), short pauses, and the download states forgotten before
// and after each test; plus the helpers the tests share (SHA-256, the hub's
// replies, waiting for a background job, ZIP packages built with libzip).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../core/work_dir_fixture.h"
#include "core/json.h"
#include "hub/testing.h"
#include "support/fake_http_server.h"

namespace tq::hub::testing {

using tq::testing::FakeHTTPServer;
using tq::testing::FakeRequest;
using tq::testing::FakeResponse;

inline std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The hub's envelope around `data` (a JSON text).
inline std::string Envelope(const std::string& data, bool success = true, const std::string& message = "") {
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":\"" + message +
         "\",\"data\":" + data + "}";
}

// A ZIP archive of the given (name, bytes) entries, deflated.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_source_keep(src);
  for (const auto& [name, bytes] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* s = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  std::string out;
  if (zip_source_open(src) == 0) {
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_source_close(src);
  }
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Waits until `done` holds (true) or the time is up (false).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class HubServicesTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    TestResetOTADownload();
    TestResetIpgeoDownload();
    TestSetHubBase(hub_.BaseURL());
    TestSetHubResolver(nullptr);
    TestSetHubClock(nullptr);
    TestSetHubTimings(std::chrono::milliseconds(10), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                      std::chrono::milliseconds(700));
  }
  void TearDown() override {
    TestResetOTADownload();
    TestResetIpgeoDownload();
    TestSetHubBase("");
    TestSetHubResolver(nullptr);
    TestSetHubClock(nullptr);
    TestSetHubTimings({}, {}, {}, {});
    hub_.Stop();
    WorkDirTest::TearDown();
  }

  // "http://127.0.0.1:<port><path>" of the fake hub.
  std::string HubURL(const std::string& path) const { return hub_.BaseURL() + path; }

  FakeHTTPServer hub_;
};

}  // namespace tq::hub::testing
