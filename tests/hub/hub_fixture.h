// Fixtures of the IP-geolocation tests: a temporary folder and the small
// generated IPv4 and IPv6 databases that the lookup tables run against.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "xdb_maker.h"

namespace tq::hub::testing {

// IPv4 ranges: the first address, a gap (1.0.1.x), a single-record block
// (1.1.x), a record without region (1.2.x), an uncovered prefix (3.x) and a
// range reaching the last address.
inline std::vector<XdbRange> V4Ranges() {
  return {
      {"0.0.0.0", "0.255.255.255", "保留|0|0|0|0"},
      {"1.0.0.0", "1.0.0.255", "中国|广东省|深圳市|电信|CN"},
      {"1.0.2.0", "1.0.3.255", "美国|0|0|0|US"},
      {"1.1.0.0", "1.1.0.0", "澳大利亚|0|0|0|AU"},
      {"1.2.0.0", "1.2.255.255", ""},
      {"8.8.8.0", "8.8.8.255", "美国|0|0|谷歌|US"},
      {"36.110.0.0", "36.110.255.255", "中国|北京|北京市|联通|CN"},
      {"200.0.0.0", "255.255.255.255", "末段|0|0|0|0"},
  };
}

// IPv6 ranges, from the first address to the last.
inline std::vector<XdbRange> V6Ranges() {
  return {
      {"::", "::ffff", "保留|0|0|0|0"},
      {"2001:db8::", "2001:db8::ffff", "文档|0|0|0|0"},
      {"2001:db8:0:1::", "2001:db8:0:1:ffff:ffff:ffff:ffff", "德国|0|0|0|DE"},
      {"2400:cb00::", "2400:cbff:ffff:ffff:ffff:ffff:ffff:ffff", "中国|广东省|深圳市|电信|CN"},
      {"ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "末段|0|0|0|0"},
  };
}

inline std::string V4Xdb(int structure = 3) {
  XdbOptions o;
  o.structure = structure;
  return MakeXdb(V4Ranges(), o);
}

inline std::string V6Xdb() {
  XdbOptions o;
  o.ip_version = 6;
  return MakeXdb(V6Ranges(), o);
}

// The number of open file descriptors of this process.
inline int OpenFDs() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq_hub_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the bytes to <dir>/<name> and gives the path.
  std::string Put(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteXdbFile(path, bytes)) << path;
    return path;
  }

  std::string dir_;
};

}  // namespace tq::hub::testing
