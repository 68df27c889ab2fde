// The region service: the region text of an address for both address
// families at once, from any number of threads. Each database file is
// checked and set up once (a Config); under the whole-file policy one
// in-memory searcher serves every search, otherwise a pool of searchers, each
// with its own read-only handle, is borrowed from and given back. A service
// never changes once built; it is replaced whole, and its files are closed
// when the last search on it has ended (destruction or Close).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/status.h"
#include "hub/xdb.h"

namespace tq::hub {

inline constexpr int kCacheNothing = 0;
inline constexpr int kCacheVectorIndex = 1;
inline constexpr int kCacheContent = 2;
inline constexpr int kDefaultSearchers = 20;

// The setup of one database file, read only once built.
struct Config {
  int cachePolicy = kCacheVectorIndex;  // 1 vector index, 2 whole file, else nothing
  const xdb::Version* ipVersion = nullptr;
  std::string xdbPath;
  xdb::Header header;
  std::shared_ptr<const xdb::Bytes> vIndex;   // policy 1
  std::shared_ptr<const xdb::Bytes> cBuffer;  // policy 2
  int searchers = 0;
};

// Checks the file (Verify, header, family) and loads what the policy keeps.
// Errors: "searchers=N, > 0 expected", the open error, the checks' errors,
// "ip verison not match: xdb file <path> with ip version=<found>, as
// <expected> expected", the load errors. The file is closed on return.
Result<Config> newConfig(int cache_policy, const xdb::Version& version, const std::string& path,
                         int searchers);

// The searchers of one file. Borrow waits (no time-out) for an idle searcher;
// every borrowed searcher goes back through ReturnSearcher. Once closing, idle
// searchers are closed at once and returned ones as they come back.
class SearcherPool {
 public:
  // Opens `searchers` searchers; errors "config.searchers must > 0" and
  // "failed to create the Nth searcher: ..." (none of the opened ones kept).
  static Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config);
  ~SearcherPool();
  SearcherPool(const SearcherPool&) = delete;
  SearcherPool& operator=(const SearcherPool&) = delete;

  // An idle searcher, or an error once the pool is closing.
  Result<std::unique_ptr<xdb::Searcher>> Borrow();
  void ReturnSearcher(std::unique_ptr<xdb::Searcher> searcher);
  // Sets the closing signal and closes the idle searchers.
  void Close();

  int32_t LoanCount() const { return loan_count_.load(); }
  size_t IdleCount() const;
  const Config& config() const { return config_; }

 private:
  explicit SearcherPool(Config config) : config_(std::move(config)) {}

  const Config config_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::deque<std::unique_ptr<xdb::Searcher>> pool_;  // guarded by mu_
  std::atomic<bool> closing_{false};
  std::atomic<int32_t> loan_count_{0};
};

// The service over at most one IPv4 and one IPv6 file.
class Ip2Region {
 public:
  // From the given configurations (null: no file of that family). Errors:
  // "failed to create v4 in-memory searcher: ...", "failed to create v6
  // in-memory searcher: ...", "failed to create v4 searcher pool: ...",
  // "failed to create v6 in-memeory searcher pool: ..."; nothing is kept.
  static Result<std::shared_ptr<Ip2Region>> NewIp2Region(const Config* v4, const Config* v6);
  // Each non-empty path set up with the vector index in memory and 20
  // searchers; errors "failed to create v4 config: ..." and "failed to create
  // v6 config: ...". Empty paths give a service that finds nothing.
  static Result<std::shared_ptr<Ip2Region>> NewIp2RegionWithPath(const std::string& v4_path,
                                                                 const std::string& v6_path);
  // The same with a chosen policy and searcher count (benchmarks, tests).
  static Result<std::shared_ptr<Ip2Region>> NewIp2RegionWithPolicy(const std::string& v4_path,
                                                                   const std::string& v6_path,
                                                                   int cache_policy, int searchers);
  ~Ip2Region();
  Ip2Region(const Ip2Region&) = delete;
  Ip2Region& operator=(const Ip2Region&) = delete;

  // The region text of an address (text, or 4 or 16 raw bytes); "" with no
  // error when nothing covers it or its family has no file. Errors: "parse ip
  // <text>: ...", "invalid byte ip address with len=N", the searcher's errors.
  Result<std::string> Search(std::string_view ip_text) const;
  Result<std::string> Search(const xdb::IPBytes& ip) const;
  Result<std::string> v4Search(const xdb::IPBytes& ip) const;
  Result<std::string> v6Search(const xdb::IPBytes& ip) const;

  // Closes both pools: idle searchers at once, those on loan as they come
  // back; later pool searches fail. In-memory searchers hold no file and keep
  // answering until destruction, which closes everything.
  void Close();

  bool HasV4() const { return v4Pool_ != nullptr || v4InMemSearcher_ != nullptr; }
  bool HasV6() const { return v6Pool_ != nullptr || v6InMemSearcher_ != nullptr; }
  // The pools, null when absent (tests).
  const SearcherPool* v4Pool() const { return v4Pool_.get(); }
  const SearcherPool* v6Pool() const { return v6Pool_.get(); }

 private:
  Ip2Region() = default;

  std::unique_ptr<SearcherPool> v4Pool_;
  std::unique_ptr<xdb::Searcher> v4InMemSearcher_;
  std::unique_ptr<SearcherPool> v6Pool_;
  std::unique_ptr<xdb::Searcher> v6InMemSearcher_;
};

}  // namespace tq::hub
