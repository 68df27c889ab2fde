// What the hub services take from their surroundings, in one place so that
// the test build can replace it: the clock, the name resolver, the pauses and
// stall limits of the downloads, and whether loopback addresses count as
// reachable (only in the test build, while a test hub on loopback is set).
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace tq::hub::internal {

// Unix seconds now.
int64_t NowUnix();

// Every address of a host name, as numeric texts, in the resolver's order
// without repeats. Failure: "lookup <host>: <cause>", also for no address.
Result<std::vector<std::string>> ResolveHost(const std::string& host);

// True only in the test build while a test hub base is set.
bool LoopbackAllowed();

// The base of a test's fake hub, "" when none (always "" outside the test build).
std::string HubBaseOverride();

struct Timings {
  std::chrono::milliseconds retry_unit{2000};    // update download: n x this before attempt n+1
  std::chrono::milliseconds rename_unit{80};     // update download: rename retries
  std::chrono::milliseconds delete_unit{60};     // package delete retries
  std::chrono::milliseconds stall{60000};        // downloads: no byte for this long ends an attempt
};
Timings CurrentTimings();

// Sleeps for `d` (the test build may shorten nothing here; the units are
// what tests change).
void Pause(std::chrono::milliseconds d);

}  // namespace tq::hub::internal
