// The hub services' clock, resolver and pauses, and the hooks that replace
// them in the test build.
#include "hub/internal/hooks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#ifdef TQ_TEST_HOOKS
#include "hub/testing.h"
#endif

namespace tq::hub::internal {
namespace {

// Both address families are requested for stream sockets and each result is converted to text.
// Other families and failed conversions are skipped, and repeats are dropped with the first
// position kept. An empty list becomes the "no address" error.
Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Status(Code::kUnavailable, "lookup " + host + ": " + gai_strerror(rc));
  // The guard frees the getaddrinfo list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (src == nullptr || inet_ntop(a->ai_family, src, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  if (out.empty()) return Status(Code::kUnavailable, "lookup " + host + ": no address");
  return out;
}

#ifdef TQ_TEST_HOOKS
// g_mu guards every hook below. g_base_read makes the environment read happen at most once.
std::mutex g_mu;
bool g_base_read = false;
std::string g_base;  // guarded by g_mu
std::function<Result<std::vector<std::string>>(const std::string&)> g_resolver;
std::function<int64_t()> g_clock;
Timings g_timings;

// Must be called with g_mu held. If TestSetHubBase ran first, g_base_read is already set and the
// environment variable is never read.
void ReadEnvOnce() {
  if (g_base_read) return;
  g_base_read = true;
  const char* v = std::getenv("TQ_TEST_HUB_BASE");
  if (v != nullptr) g_base = v;
}
#endif

}  // namespace

// The hook is copied under the lock and called outside it. A hook that calls the setters therefore
// cannot deadlock, and a concurrent replacement cannot destroy it mid-call.
int64_t NowUnix() {
#ifdef TQ_TEST_HOOKS
  std::function<int64_t()> clock;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    clock = g_clock;
  }
  if (clock) return clock();
#endif
  return static_cast<int64_t>(std::time(nullptr));
}

// The resolver hook is copied and called outside the lock, the same way as the clock hook.
Result<std::vector<std::string>> ResolveHost(const std::string& host) {
#ifdef TQ_TEST_HOOKS
  std::function<Result<std::vector<std::string>>(const std::string&)> resolver;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    resolver = g_resolver;
  }
  if (resolver) return resolver(host);
#endif
  return SystemResolve(host);
}

std::string HubBaseOverride() {
#ifdef TQ_TEST_HOOKS
  std::lock_guard<std::mutex> lock(g_mu);
  ReadEnvOnce();
  return g_base;
#else
  return "";
#endif
}

// Loopback counts as reachable exactly while a test hub base is set, so outside the test build it
// is always false.
bool LoopbackAllowed() { return !HubBaseOverride().empty(); }

Timings CurrentTimings() {
#ifdef TQ_TEST_HOOKS
  std::lock_guard<std::mutex> lock(g_mu);
  return g_timings;
#else
  return Timings{};
#endif
}

// Zero or negative durations return at once without sleeping.
void Pause(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace tq::hub::internal

#ifdef TQ_TEST_HOOKS
namespace tq::hub {

void TestSetHubBase(const std::string& base) {
  std::lock_guard<std::mutex> lock(internal::g_mu);
  internal::g_base_read = true;
  internal::g_base = base;
}

void TestSetHubResolver(std::function<Result<std::vector<std::string>>(const std::string& host)> resolver) {
  std::lock_guard<std::mutex> lock(internal::g_mu);
  internal::g_resolver = std::move(resolver);
}

void TestSetHubClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(internal::g_mu);
  internal::g_clock = std::move(clock);
}

// Each zero or negative argument gets the default, not the previous test value, because `t` starts
// from the defaults. Example: (0, 5ms, 0, 0) gives retry 2000, rename 5, delete 60, stall 60000.
void TestSetHubTimings(std::chrono::milliseconds retry_unit, std::chrono::milliseconds rename_unit,
                       std::chrono::milliseconds delete_unit, std::chrono::milliseconds stall) {
  std::lock_guard<std::mutex> lock(internal::g_mu);
  internal::Timings t;
  if (retry_unit.count() > 0) t.retry_unit = retry_unit;
  if (rename_unit.count() > 0) t.rename_unit = rename_unit;
  if (delete_unit.count() > 0) t.delete_unit = delete_unit;
  if (stall.count() > 0) t.stall = stall;
  internal::g_timings = t;
}

}  // namespace tq::hub
#endif
