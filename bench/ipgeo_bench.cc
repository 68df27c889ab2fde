// IP-geolocation lookups: generated databases of a realistic size (about
// 650k IPv4 and 300k IPv6 ranges, 2000 region texts), searched in the three
// forms (file only, vector index in memory, whole file in memory) by one
// searcher, through the region service from 8 threads, and as a whole place
// label. Prints lookups per second and the memory each form holds.
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hub/ipgeo.h"
#include "hub/ipgeo_pool.h"
#include "hub/xdb.h"
#include "xdb_maker.h"

namespace {

using namespace tq::hub;
namespace gen = tq::hub::testing;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 0.6;  // per measurement

// Builds 2000 pipe-joined texts of country, province, city, carrier and code. Country and code
// share the index i%8, so they always agree. For example, i=9 takes entry 1 of each list, with
// province (9/8)%8=1, city 9 and carrier 9%17=9.
std::vector<std::string> Regions() {
  std::vector<std::string> r;
  const char* countries[] = {"中国", "美国", "日本", "德国", "巴西", "印度", "法国", "英国"};
  const char* provinces[] = {"广东省", "北京", "浙江省", "0", "加利福尼亚", "东京都", "巴伐利亚", "0"};
  const char* codes[] = {"CN", "US", "JP", "DE", "BR", "IN", "FR", "GB"};
  for (int i = 0; i < 2000; ++i) {
    r.push_back(std::string(countries[i % 8]) + "|" + provinces[(i / 8) % 8] + "|城市" + std::to_string(i) +
                "|运营商" + std::to_string(i % 17) + "|" + codes[i % 8]);
  }
  return r;
}

std::string Text4(uint32_t v) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{htonl(v)};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string Text6(const uint8_t* b) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  return buf;
}

// IPv4 ranges of 1 to 12000 addresses from 1.0.0.0 to 223.255.255.255; the
// addresses to look up are drawn from the covered space.
std::vector<gen::XdbRange> V4Ranges(std::mt19937& rng, std::vector<std::string>* probes) {
  const std::vector<std::string> regions = Regions();
  std::vector<gen::XdbRange> out;
  std::uniform_int_distribution<uint32_t> len(1, 12000);
  uint64_t at = 0x01000000u;
  while (at < 0xE0000000u) {
    const uint64_t end = std::min<uint64_t>(at + len(rng) - 1, 0xDFFFFFFFu);
    // Regions are handed out in turn by range count, wrapping every 2000.
    out.push_back({Text4(static_cast<uint32_t>(at)), Text4(static_cast<uint32_t>(end)), regions[out.size() % regions.size()]});
    at = end + 1;
  }
  // Probes are drawn from the same covered span, so every IPv4 probe falls inside some range.
  std::uniform_int_distribution<uint32_t> any(0x01000000u, 0xDFFFFFFFu);
  for (int i = 0; i < 4096; ++i) probes->push_back(Text4(any(rng)));
  return out;
}

// IPv6 ranges: 75 per 16-bit prefix over 4096 prefixes of 2000::/4.
std::vector<gen::XdbRange> V6Ranges(std::mt19937& rng, std::vector<std::string>* probes) {
  const std::vector<std::string> regions = Regions();
  std::vector<gen::XdbRange> out;
  // There are 4096 prefixes (0x2000 to 0x2fff), 75 ranges each, for 307,200 ranges. Range k covers
  // third bytes k*3 to k*3+2, with every later byte set to 0xff in the last address. For example,
  // k=1 spans third bytes 3 to 5. Across a prefix this covers third bytes 0 to 224 only.
  for (int p = 0x2000; p < 0x3000; ++p) {
    for (int k = 0; k < 75; ++k) {
      uint8_t first[16] = {}, last[16];
      first[0] = static_cast<uint8_t>(p >> 8);
      first[1] = static_cast<uint8_t>(p & 0xff);
      first[2] = static_cast<uint8_t>(k * 3);
      std::copy(first, first + 16, last);
      last[2] = static_cast<uint8_t>(k * 3 + 2);
      std::fill(last + 3, last + 16, 0xff);
      out.push_back({Text6(first), Text6(last), regions[out.size() % regions.size()]});
    }
  }
  std::uniform_int_distribution<int> byte(0, 255), prefix(0x2000, 0x2fff);
  for (int i = 0; i < 4096; ++i) {
    uint8_t b[16];
    const int p = prefix(rng);
    b[0] = static_cast<uint8_t>(p >> 8);
    b[1] = static_cast<uint8_t>(p & 0xff);
    // Probe bytes after the prefix are uniform, so a probe whose third byte is 225 to 255 (31 in
    // 256) lies outside every generated range.
    for (int j = 2; j < 16; ++j) b[j] = static_cast<uint8_t>(byte(rng));
    probes->push_back(Text6(b));
  }
  return out;
}

// Runs `fn(i)` from `threads` threads for about kSeconds; lookups per second.
template <typename F>
double Rate(int threads, F&& fn) {
  // Workers check stop only between blocks of 64 calls, so each may run up to 63 calls past the
  // signal. Those calls are counted, and the elapsed time is read after join to cover them.
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The t*7919 offset starts each thread at a different probe, so threads do not walk the
        // same addresses in step.
        for (int k = 0; k < 64; ++k) fn(static_cast<size_t>(t * 7919 + n++));
      }
      // Each thread adds its count once, at the end, to avoid a shared write per call.
      total.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / secs;
}

void Layout(const char* name, const xdb::Version& v, const std::string& path, const std::vector<std::string>& probes) {
  const auto size = std::filesystem::file_size(path);
  std::printf("%s: %s, %.1f MiB\n", name, path.c_str(), static_cast<double>(size) / (1 << 20));
  std::vector<xdb::IPBytes> ips;
  // The probes were printed by Text4 and Text6, so parsing them back is expected to succeed.
  for (const std::string& p : probes) ips.push_back(xdb::ParseIP(p).value());
  const struct {
    const char* form;
    int policy;
  } kForms[] = {{"file only", kCacheNothing}, {"vector index", kCacheVectorIndex}, {"whole file", kCacheContent}};
  for (const auto& f : kForms) {
    Config cfg = std::move(newConfig(f.policy, v, path, 1).value());
    auto searcher = std::move(xdb::Searcher::NewSearcher(v, path, cfg.vIndex, cfg.cBuffer).value());
    // Memory held is the vector index plus the content buffer. Either part counts as zero when the
    // form leaves it null, so file only shows 0 KiB.
    const size_t held = (cfg.vIndex ? cfg.vIndex->size() : 0) + (cfg.cBuffer ? cfg.cBuffer->size() : 0);
    const double one = Rate(1, [&](size_t i) { (void)searcher->Search(ips[i % ips.size()]); });
    std::printf("  %-13s 1 searcher         %10.0f lookups/s   memory %8.1f KiB per file, %s\n", f.form, one,
                static_cast<double>(held) / 1024,
                searcher->InMemory() ? "no file handle" : "one file handle per searcher");
  }
  for (const auto& f : kForms) {
    // The file goes in the IPv4 or the IPv6 slot depending on v.Id, and the other slot stays
    // empty.
    auto service = std::move(Ip2Region::NewIp2RegionWithPolicy(v.Id == 4 ? path : "", v.Id == 6 ? path : "",
                                                                f.policy, kDefaultSearchers)
                                 .value());
    const double many = Rate(8, [&](size_t i) { (void)service->Search(ips[i % ips.size()]); });
    std::printf("  %-13s service, 8 threads %10.0f lookups/s   (%s)\n", f.form, many,
                f.policy == kCacheContent ? "one shared in-memory searcher" : "pool of 20 searchers");
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tq-ipgeo-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // A fixed seed gives the same ranges and probes on every run, so figures from different runs can
  // be compared.
  std::mt19937 rng(20240601);
  std::vector<std::string> probes4, probes6;
  const auto t0 = Clock::now();
  const std::vector<gen::XdbRange> r4 = V4Ranges(rng, &probes4);
  const std::vector<gen::XdbRange> r6 = V6Ranges(rng, &probes6);
  gen::XdbOptions o6;
  o6.ip_version = 6;
  const std::string v4 = dir + "/v4.xdb", v6 = dir + "/v6.xdb";
  gen::WriteXdbFile(v4, gen::MakeXdb(r4));
  gen::WriteXdbFile(v6, gen::MakeXdb(r6, o6));
  std::printf("IP geolocation (%zu IPv4 ranges, %zu IPv6 ranges, generated in %.1fs)\n", r4.size(), r6.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());

  const auto v0 = Clock::now();
  // Both files are verified before any timing, and the program exits with 1 if either fails.
  for (const std::string& p : {v4, v6}) {
    xdb::File f = std::move(xdb::File::Open(p).value());
    if (!xdb::Verify(f).ok()) return 1;
  }
  std::printf("Verify of both files: %.1f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - v0).count());

  Layout("IPv4", xdb::IPv4, v4, probes4);
  Layout("IPv6", xdb::IPv6, v6, probes6);

  if (!InitIPGeo("", v4, v6).ok()) return 1;
  std::vector<std::string> mixed;
  // Odd indexes take IPv4 probes and even indexes take IPv6 probes. Both lists hold 4096 entries,
  // so the indexes stay in range.
  for (size_t i = 0; i < probes4.size(); ++i) mixed.push_back(i % 2 ? probes4[i] : probes6[i]);
  const double labels = Rate(1, [&](size_t i) { (void)IPGeoLabel(mixed[i % mixed.size()], "en"); });
  std::printf("place label (lookup + English label, start-up service): %.0f per second, 1 thread\n", labels);
  // The service is cleared before the directory holding its files is removed.
  PublishIPGeoService(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
