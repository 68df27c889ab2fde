/*
 * Builds and runs the region lookup service declared in the header. newConfig opens one database
 * file, verifies it, checks that its address family matches and loads what the cache policy keeps
 * in memory. NewIp2RegionWithPolicy does this for each non-empty path and hands the configs to
 * NewIp2Region, which gives each family either one in-memory searcher (whole-file policy) or a
 * SearcherPool. Search parses the text and dispatches on byte length to the v4 or v6 half.
 * SearchHalf then either calls the in-memory searcher directly or borrows a pooled one and gives
 * it back through a guard object. Within a pool, the mutex, condition variable and closing flag
 * tie Borrow, ReturnSearcher and Close together, so closing wakes every waiting borrower.
 */
#include "hub/ipgeo_pool.h"

#include <optional>

#include <fmt/core.h>

namespace tq::hub {

Result<Config> newConfig(int cache_policy, const xdb::Version& version, const std::string& path,
                         int searchers) {
  // Checked before the file is opened, so a bad count costs no I/O.
  if (searchers <= 0) return Error(fmt::format("searchers={}, > 0 expected", searchers));
  Result<xdb::File> file = xdb::File::Open(path);
  if (!file.ok()) return file.status();
  // The checks run in the order Verify, header, family, and the first failure is returned
  // unchanged.
  Status verified = xdb::Verify(*file);
  if (!verified.ok()) return verified;
  Result<xdb::Header> header = xdb::LoadHeader(*file);
  if (!header.ok()) return header.status();
  Result<const xdb::Version*> found = xdb::VersionFromHeader(*header);
  if (!found.ok()) return found.status();
  // Compared by Id, so a valid IPv6 file given as the v4 path is rejected.
  if ((*found)->Id != version.Id) {
    return Error(fmt::format("ip verison not match: xdb file {} with ip version={}, as {} expected", path,
                             (*found)->Name, version.Name));
  }
  Config c;
  c.cachePolicy = cache_policy;
  c.ipVersion = &version;
  c.xdbPath = path;
  c.header = *header;
  c.searchers = searchers;
  // Policy 1 loads only the vector index and policy 2 the whole content. Any other value,
  // kCacheNothing included, leaves both buffers null.
  if (cache_policy == kCacheVectorIndex) {
    Result<std::shared_ptr<const xdb::Bytes>> index = xdb::LoadVectorIndex(*file);
    if (!index.ok()) return index.status();
    c.vIndex = *index;
  } else if (cache_policy == kCacheContent) {
    Result<std::shared_ptr<const xdb::Bytes>> content = xdb::LoadContent(*file);
    if (!content.ok()) return content.status();
    c.cBuffer = *content;
  }
  return c;
}

Result<std::unique_ptr<SearcherPool>> SearcherPool::NewSearcherPool(const Config& config) {
  // Repeats newConfig's checks so a hand-built Config is rejected too.
  if (config.searchers <= 0) return Error("config.searchers must > 0");
  if (config.ipVersion == nullptr) return Error("config without an ip version");
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<SearcherPool> pool(new SearcherPool(config));
  // Every searcher shares the same index or content buffer. An early return drops pool, whose
  // destructor runs Close and closes the searchers opened so far.
  for (int i = 0; i < config.searchers; ++i) {
    Result<std::unique_ptr<xdb::Searcher>> s =
        xdb::Searcher::NewSearcher(*config.ipVersion, config.xdbPath, config.vIndex, config.cBuffer);
    // The count in the message is 1-based: a failure on the third searcher reads "failed to create
    // the 3th searcher".
    if (!s.ok()) return s.status().Wrap(fmt::format("failed to create the {}th searcher", i + 1));
    pool->pool_.push_back(std::move(*s));
  }
  return pool;
}

SearcherPool::~SearcherPool() { Close(); }

Result<std::unique_ptr<xdb::Searcher>> SearcherPool::Borrow() {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits with no time-out. The predicate also wakes on closing, so Close releases every blocked
  // borrower, and spurious wake-ups just re-check.
  idle_cv_.wait(lock, [this] { return !pool_.empty() || closing_.load(); });
  // Tested after the wait even when a searcher is idle, so no new loan starts once Close has run.
  if (closing_.load()) return Error("searcher pool closed");
  // Searchers are taken from the front and returned to the back, so they rotate in turn.
  std::unique_ptr<xdb::Searcher> s = std::move(pool_.front());
  pool_.pop_front();
  loan_count_.fetch_add(1);
  return s;
}

void SearcherPool::ReturnSearcher(std::unique_ptr<xdb::Searcher> searcher) {
  // A null searcher is ignored without touching loan_count_.
  if (searcher == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tested under mu_, so a searcher returned during or after Close is closed instead of being
    // parked where no one would close it.
    if (closing_.load()) {
      searcher->Close();
    } else {
      pool_.push_back(std::move(searcher));
    }
  }
  loan_count_.fetch_sub(1);
  // Wakes one borrower for the searcher just parked. When closing, the woken borrower re-checks
  // and fails.
  idle_cv_.notify_one();
}

void SearcherPool::Close() {
  // Idle searchers are moved out under the lock and closed after it is released. Loaned ones are
  // closed by ReturnSearcher. A second Close finds the deque empty and only notifies again.
  std::deque<std::unique_ptr<xdb::Searcher>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_.store(true);
    idle.swap(pool_);
  }
  idle_cv_.notify_all();
  for (auto& s : idle) s->Close();
}

size_t SearcherPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_.size();
}

Result<std::shared_ptr<Ip2Region>> Ip2Region::NewIp2Region(const Config* v4, const Config* v6) {
  std::shared_ptr<Ip2Region> r(new Ip2Region());
  // A row per family, so v4 and v6 share one setup loop. Each row points at the members to fill
  // and holds that family's error texts.
  struct Half {
    const Config* config;
    std::unique_ptr<SearcherPool>* pool;
    std::unique_ptr<xdb::Searcher>* in_mem;
    const char* mem_error;
    const char* pool_error;
  };
  const Half halves[] = {
      {v4, &r->v4Pool_, &r->v4InMemSearcher_, "failed to create v4 in-memory searcher",
       "failed to create v4 searcher pool"},
      {v6, &r->v6Pool_, &r->v6InMemSearcher_, "failed to create v6 in-memory searcher",
       "failed to create v6 in-memeory searcher pool"},
  };
  for (const Half& h : halves) {
    // A null config leaves both members of that family null, so HasV4/HasV6 report false and its
    // searches return "".
    if (h.config == nullptr) continue;
    if (h.config->ipVersion == nullptr) return Error(std::string(h.pool_error) + ": config without an ip version");
    // Whole-file policy: one searcher built from the content buffer, with no vector index, and no
    // pool.
    if (h.config->cachePolicy == kCacheContent) {
      Result<std::unique_ptr<xdb::Searcher>> s = xdb::Searcher::NewSearcher(
          *h.config->ipVersion, h.config->xdbPath, nullptr, h.config->cBuffer);
      if (!s.ok()) return s.status().Wrap(h.mem_error);
      // Rejects a searcher that did not end up in memory, for example a hand-built Config with
      // policy 2 but no cBuffer.
      if (!(*s)->InMemory()) return Error(std::string(h.mem_error) + ": no content buffer");
      *h.in_mem = std::move(*s);
    } else {
      Result<std::unique_ptr<SearcherPool>> p = SearcherPool::NewSearcherPool(*h.config);
      if (!p.ok()) return p.status().Wrap(h.pool_error);
      *h.pool = std::move(*p);
    }
  }
  // On any earlier return, r is destroyed and its destructor closes the pools already built.
  return r;
}

Result<std::shared_ptr<Ip2Region>> Ip2Region::NewIp2RegionWithPolicy(const std::string& v4_path,
                                                                      const std::string& v6_path,
                                                                      int cache_policy, int searchers) {
  // The configs live only in this frame. Each SearcherPool stores its own copy of its Config, so
  // nothing points back here after return.
  std::optional<Config> v4, v6;
  // An empty path leaves that family absent instead of being an error.
  if (!v4_path.empty()) {
    Result<Config> c = newConfig(cache_policy, xdb::IPv4, v4_path, searchers);
    if (!c.ok()) return c.status().Wrap("failed to create v4 config");
    v4 = std::move(*c);
  }
  if (!v6_path.empty()) {
    Result<Config> c = newConfig(cache_policy, xdb::IPv6, v6_path, searchers);
    if (!c.ok()) return c.status().Wrap("failed to create v6 config");
    v6 = std::move(*c);
  }
  return NewIp2Region(v4 ? &*v4 : nullptr, v6 ? &*v6 : nullptr);
}

Result<std::shared_ptr<Ip2Region>> Ip2Region::NewIp2RegionWithPath(const std::string& v4_path,
                                                                   const std::string& v6_path) {
  // Vector-index policy with kDefaultSearchers (20) searchers per file.
  return NewIp2RegionWithPolicy(v4_path, v6_path, kCacheVectorIndex, kDefaultSearchers);
}

Ip2Region::~Ip2Region() { Close(); }

// Only the pools are closed; in-memory searchers keep answering until destruction.
void Ip2Region::Close() {
  if (v4Pool_ != nullptr) v4Pool_->Close();
  if (v6Pool_ != nullptr) v6Pool_->Close();
}

Result<std::string> Ip2Region::Search(std::string_view ip_text) const {
  Result<xdb::IPBytes> ip = xdb::ParseIP(ip_text);
  if (!ip.ok()) return ip.status().Wrap(fmt::format("parse ip {}", ip_text));
  return Search(*ip);
}

Result<std::string> Ip2Region::Search(const xdb::IPBytes& ip) const {
  // The byte length picks the family: 4 bytes go to v4, 16 to v6, and any other length is an
  // error.
  if (ip.size == 4) return v4Search(ip);
  if (ip.size == 16) return v6Search(ip);
  return Error(fmt::format("invalid byte ip address with len={}", ip.size));
}

namespace {

Result<std::string> SearchHalf(xdb::Searcher* in_mem, SearcherPool* pool, const xdb::IPBytes& ip) {
  // The in-memory searcher takes precedence and is called directly, without borrowing.
  if (in_mem != nullptr) return in_mem->Search(ip);
  // A family with neither searcher answers "" with no error.
  if (pool == nullptr) return std::string();
  Result<std::unique_ptr<xdb::Searcher>> s = pool->Borrow();
  // After Close, Borrow's "searcher pool closed" error is returned here.
  if (!s.ok()) return s.status();
  // The searcher goes back on every way out, the search's exceptions included.
  struct Giveback {
    SearcherPool* pool;
    std::unique_ptr<xdb::Searcher> searcher;
    // Runs after Search's result has been built, so the searcher goes back (or is closed, if the
    // pool is closing) only once the search is over, and the loan count drops with it.
    ~Giveback() { pool->ReturnSearcher(std::move(searcher)); }
  } loan{pool, std::move(*s)};
  return loan.searcher->Search(ip);
}

}  // namespace

Result<std::string> Ip2Region::v4Search(const xdb::IPBytes& ip) const {
  return SearchHalf(v4InMemSearcher_.get(), v4Pool_.get(), ip);
}

Result<std::string> Ip2Region::v6Search(const xdb::IPBytes& ip) const {
  return SearchHalf(v6InMemSearcher_.get(), v6Pool_.get(), ip);
}

}  // namespace tq::hub
