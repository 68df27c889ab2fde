// Hooks of the test builds (TQ_TEST_HOOKS) into the hub services: the base
// of a fake hub on loopback (also read once from the environment variable
// TQ_TEST_HUB_BASE) which lets loopback addresses through the address rules,
// a name resolver and a clock of the test's own, shorter pauses, and
// forgetting the download states between tests. Absent from other builds.
// Safe from any thread.
#pragma once

#ifdef TQ_TEST_HOOKS
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"

namespace tq::hub {

// "" removes the fake hub (and the loopback allowance) again.
void TestSetHubBase(const std::string& base);

// A resolver for host names (null: the system's).
void TestSetHubResolver(std::function<Result<std::vector<std::string>>(const std::string& host)> resolver);

// Unix seconds of the hub services (null: the system clock).
void TestSetHubClock(std::function<int64_t()> clock);

// The pauses and the stall limit of the downloads (see internal/hooks.h);
// zero values keep the defaults.
void TestSetHubTimings(std::chrono::milliseconds retry_unit, std::chrono::milliseconds rename_unit,
                       std::chrono::milliseconds delete_unit, std::chrono::milliseconds stall);

// Waits for a running update download task to end, then forgets its status,
// its restore flag and its job (the file "cache/ota-download.json" stays).
void TestResetOTADownload();
// Waits for a running IP-geolocation job to end, then forgets its status.
void TestResetIpgeoDownload();

// True when an update download task exists / an IP-geolocation job runs.
bool TestOTAJobRunning();
bool TestIpgeoJobRunning();

}  // namespace tq::hub
#endif
