// The region service: file set-up and its refusals, searcher pools with their
// loan counting and waiting, both families in one service, and the closing of
// a pool's files.
#include "hub/ipgeo_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hub_fixture.h"

namespace tq::hub {
namespace {

using testing::HubTest;
using testing::OpenFDs;

// Each refusal's message is checked word for word, except the truncated file, whose message only
// has to contain "out of range". The table then shows what each cache policy loads: 1 keeps only
// the vector index, 2 only the content buffer, and both 0 and the unknown 7 keep neither. Every
// config is built for 3 searchers.
TEST_F(HubTest, NewConfigChecksTheFileAndKeepsNoHandle) {
  const std::string v4 = Put("v4.xdb", testing::V4Xdb());
  const std::string v6 = Put("v6.xdb", testing::V6Xdb());
  const std::string bad = Put("bad.xdb", testing::Truncated(testing::V4Xdb(), 600000));
  const int before = OpenFDs();

  EXPECT_EQ(newConfig(1, xdb::IPv4, v4, 0).status().message(), "searchers=0, > 0 expected");
  EXPECT_EQ(newConfig(1, xdb::IPv4, dir_ + "/none.xdb", 20).status().message(),
            "open " + dir_ + "/none.xdb: no such file or directory");
  EXPECT_EQ(newConfig(1, xdb::IPv4, v6, 20).status().message(),
            "ip verison not match: xdb file " + v6 + " with ip version=IPv6, as IPv4 expected");
  EXPECT_NE(newConfig(1, xdb::IPv4, bad, 20).status().message().find("out of range"), std::string::npos);

  const struct {
    int policy;
    bool index, content;
  } kCases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {7, false, false}};
  for (const auto& c : kCases) {
    Result<Config> cfg = newConfig(c.policy, xdb::IPv4, v4, 3);
    ASSERT_TRUE(cfg.ok()) << c.policy << ": " << cfg.status().message();
    EXPECT_EQ(cfg->vIndex != nullptr, c.index) << c.policy;
    EXPECT_EQ(cfg->cBuffer != nullptr, c.content) << c.policy;
    EXPECT_EQ(cfg->header.IPVersion, 4);
    EXPECT_EQ(cfg->searchers, 3);
  }
  // Every newConfig call above, whether it failed or succeeded, has given its file handle back, so
  // the count of open descriptors is unchanged.
  EXPECT_EQ(OpenFDs(), before);
}

TEST_F(HubTest, PoolOpensOneHandlePerSearcherAndClosesThem) {
  Result<Config> cfg = newConfig(1, xdb::IPv4, Put("v4.xdb", testing::V4Xdb()), 4);
  ASSERT_TRUE(cfg.ok());
  Config zero = *cfg;
  zero.searchers = 0;
  // A pool with zero searchers is refused before any file is opened.
  EXPECT_EQ(SearcherPool::NewSearcherPool(zero).status().message(), "config.searchers must > 0");
  Config gone = *cfg;
  gone.xdbPath = dir_ + "/gone.xdb";
  // Searchers are counted from 1, so a file that is gone fails on the "1th" searcher.
  EXPECT_EQ(SearcherPool::NewSearcherPool(gone).status().message(),
            "failed to create the 1th searcher: open " + dir_ + "/gone.xdb: no such file or directory");

  const int before = OpenFDs();
  auto pool = std::move(SearcherPool::NewSearcherPool(*cfg).value());
  // Each of the 4 searchers holds a handle of its own, so the count rises by exactly 4.
  EXPECT_EQ(OpenFDs(), before + 4);
  EXPECT_EQ(pool->IdleCount(), 4u);
  auto lent = std::move(pool->Borrow().value());
  EXPECT_EQ(pool->LoanCount(), 1);
  EXPECT_EQ(lent->Search("8.8.8.8").value(), "美国|0|0|谷歌|US");

  // Closing closes the idle searchers now and the lent one when it comes back.
  pool->Close();
  // Close shuts the 3 idle searchers at once and leaves the lent one open, which is why one handle
  // above `before` remains.
  EXPECT_EQ(OpenFDs(), before + 1);
  EXPECT_FALSE(pool->Borrow().ok());
  // A searcher returned after Close is closed rather than queued: it is not counted as idle, the
  // loan count drops, and the last handle goes.
  pool->ReturnSearcher(std::move(lent));
  EXPECT_EQ(pool->LoanCount(), 0);
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(OpenFDs(), before);
}

// Once all kDefaultSearchers are lent, another Borrow blocks until a searcher comes back instead
// of failing.
TEST_F(HubTest, ASearchBeyondThePoolWaitsForAReturnedSearcher) {
  Result<Config> cfg = newConfig(1, xdb::IPv4, Put("v4.xdb", testing::V4Xdb()), kDefaultSearchers);
  ASSERT_TRUE(cfg.ok());
  auto pool = std::move(SearcherPool::NewSearcherPool(*cfg).value());
  std::vector<std::unique_ptr<xdb::Searcher>> lent;
  for (int i = 0; i < kDefaultSearchers; ++i) lent.push_back(std::move(pool->Borrow().value()));
  EXPECT_EQ(pool->LoanCount(), kDefaultSearchers);

  std::atomic<bool> done{false};
  std::string region;
  std::thread extra([&] {
    auto s = std::move(pool->Borrow().value());
    region = s->Search("1.0.0.7").value();
    pool->ReturnSearcher(std::move(s));
    done = true;
  });
  // The 30 ms pause gives the extra thread time to reach Borrow. `done` still being false then
  // shows that it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  // Returning a single searcher is enough to wake the waiting thread, which borrows it, searches,
  // and returns it again.
  pool->ReturnSearcher(std::move(lent.back()));
  lent.pop_back();
  extra.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(region, "中国|广东省|深圳市|电信|CN");
  for (auto& s : lent) pool->ReturnSearcher(std::move(s));
  EXPECT_EQ(pool->LoanCount(), 0);
  // After every loan is back, the idle count equals the pool size again.
  EXPECT_EQ(pool->IdleCount(), static_cast<size_t>(kDefaultSearchers));
}

TEST_F(HubTest, ServiceSearchesEachFamilyInItsOwnFile) {
  const std::string v4 = Put("v4.xdb", testing::V4Xdb());
  const std::string v6 = Put("v6.xdb", testing::V6Xdb());
  auto both = std::move(Ip2Region::NewIp2RegionWithPath(v4, v6).value());
  auto only4 = std::move(Ip2Region::NewIp2RegionWithPath(v4, "").value());
  auto only6 = std::move(Ip2Region::NewIp2RegionWithPath("", v6).value());
  auto none = std::move(Ip2Region::NewIp2RegionWithPath("", "").value());
  // The content-cache policy serves from memory and has no v4 pool, while the path constructor
  // builds 20 searchers per family.
  auto memory = std::move(Ip2Region::NewIp2RegionWithPolicy(v4, v6, kCacheContent, 1).value());
  EXPECT_EQ(both->v4Pool()->IdleCount(), 20u);
  EXPECT_EQ(memory->v4Pool(), nullptr);

  const struct {
    const Ip2Region* service;
    const char* ip;
    const char* region;
  } kCases[] = {
      {both.get(), "8.8.8.8", "美国|0|0|谷歌|US"},
      {both.get(), "::ffff:8.8.8.8", "美国|0|0|谷歌|US"},
      {both.get(), "2001:db8:0:1::9", "德国|0|0|0|DE"},
      {only4.get(), "2001:db8:0:1::9", ""},
      {only6.get(), "8.8.8.8", ""},
      {none.get(), "8.8.8.8", ""},
      {none.get(), "2001:db8::1", ""},
      {memory.get(), "1.0.0.0", "中国|广东省|深圳市|电信|CN"},
      {memory.get(), "2400:cb00::", "中国|广东省|深圳市|电信|CN"},
  };
  // A family with no file answers an empty region with an ok status rather than an error. An
  // IPv4-mapped IPv6 address is searched in the v4 file.
  for (const auto& c : kCases) {
    Result<std::string> r = c.service->Search(c.ip);
    ASSERT_TRUE(r.ok()) << c.ip << ": " << r.status().message();
    EXPECT_EQ(*r, c.region) << c.ip;
  }
  xdb::IPBytes five;
  five.size = 5;
  // Byte addresses must be 4 or 16 long, so a length of 5 is refused.
  EXPECT_EQ(both->Search(five).status().message(), "invalid byte ip address with len=5");
  EXPECT_EQ(both->Search("1.2.3.4:80").status().message(),
            "parse ip 1.2.3.4:80: invalid ip address: 1.2.3.4:80");

  // Config errors are prefixed with the family that failed, so a v6 file given as v4 names the v4
  // config.
  EXPECT_EQ(Ip2Region::NewIp2RegionWithPath(v6, "").status().message(),
            "failed to create v4 config: ip verison not match: xdb file " + v6 +
                " with ip version=IPv6, as IPv4 expected");
  EXPECT_EQ(Ip2Region::NewIp2RegionWithPath(v4, dir_ + "/none").status().message(),
            "failed to create v6 config: open " + dir_ + "/none: no such file or directory");
}

TEST_F(HubTest, AFailedSearchStillGivesItsSearcherBack) {
  // A damaged file set up by hand (the checks would refuse it): the search
  // fails on a short read and the searcher returns to the queue.
  const std::string v4 = testing::V4Xdb();
  // Record 260's region is pointed at offset 0xFFFFFF00, which is 4294967040 in decimal, with
  // length 50. The read past the end of the file fails, and the error shows that offset.
  const std::string path = Put("damaged.xdb", testing::WithRecordRegion(v4, 260, 0xFFFFFF00u, 50));
  Result<xdb::File> f = xdb::File::Open(path);
  ASSERT_TRUE(f.ok());
  // The config is filled in by hand so that newConfig's checks, which would refuse this file, are
  // skipped.
  Config c;
  c.cachePolicy = kCacheVectorIndex;
  c.ipVersion = &xdb::IPv4;
  c.xdbPath = path;
  c.header = xdb::LoadHeader(*f).value();
  c.vIndex = xdb::LoadVectorIndex(*f).value();
  c.searchers = kDefaultSearchers;
  auto service = std::move(Ip2Region::NewIp2Region(&c, nullptr).value());
  Result<std::string> r = service->Search("8.8.8.8");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("read region at 4294967040"), std::string::npos) << r.status().message();
  // After the failed search all 20 searchers are idle again and none is on loan.
  EXPECT_EQ(service->v4Pool()->IdleCount(), 20u);
  EXPECT_EQ(service->v4Pool()->LoanCount(), 0);
  // The same service still answers records that are not damaged.
  EXPECT_EQ(service->Search("1.1.0.0").value(), "澳大利亚|0|0|0|AU");
}

TEST_F(HubTest, DestroyingAServiceClosesAllItsFiles) {
  const std::string v4 = Put("v4.xdb", testing::V4Xdb());
  const std::string v6 = Put("v6.xdb", testing::V6Xdb());
  const int before = OpenFDs();
  {
    auto service = std::move(Ip2Region::NewIp2RegionWithPath(v4, v6).value());
    // Two families of 20 searchers each hold 40 handles, and all of them are released when the
    // service leaves the scope.
    EXPECT_EQ(OpenFDs(), before + 40);
  }
  EXPECT_EQ(OpenFDs(), before);
}

}  // namespace
}  // namespace tq::hub
