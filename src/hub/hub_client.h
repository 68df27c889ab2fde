// The maker's hub as this system reaches it: the hub base of the product
// identity, the one builder of hub request URLs, the plain GET every hub
// caller makes (a fresh client each time, the caller's time-out, a cap on the
// reply: a longer reply is refused, never read cut), the JSON envelope of the
// hub's answers, and the console's notices proxy. Keeps no state beyond the
// hub base, which is fixed before the listener starts; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::hub {

inline constexpr const char* kHubVersionPath = "/api/v1/version";
inline constexpr const char* kHubNoticesPath = "/api/v1/notices";
inline constexpr const char* kHubIpgeoPath = "/api/v1/ipgeo";

// The largest version or notices reply read; a longer one is refused.
inline constexpr size_t kHubReplyCap = 4 * 1024 * 1024;

// The hub base: OfficialHubBase without trailing "/", else GetBrandURL. The
// test build takes the base of a test's fake hub instead when one is set
// (see hub/testing.h); no setting or request changes it otherwise.
std::string HubBase();

// The absolute URL of a hub API: the base, "/" and the path without its
// surrounding blanks and leading slashes, then "?" and the pairs whose key
// and value are both non-blank, form-encoded with keys in byte order.
std::string officialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query);

// The query of the version API: current, edition, product, release.
std::map<std::string, std::string> hubVersionQuery();

// What a plain GET of the hub gave. `error` is set when the exchange failed;
// `got_head` tells whether the answer's status line and headers had arrived
// by then (so a failure with a head is a failure to read the body).
struct HubGetResult {
  Status error;
  HTTPErrorKind kind = HTTPErrorKind::kNone;
  bool got_head = false;
  int status = 0;
  std::string body;
};

// GET `url` with no headers of our own and no cookies, redirects followed
// (at most 10), `timeout` for the whole exchange and a body of at most `cap`
// bytes (a longer one fails with kTooLarge).
HubGetResult hubGet(const std::string& url, std::chrono::milliseconds timeout, size_t cap);

// The members of the hub's envelope that are read: success, message, data
// (an object, or nothing when missing or null).
struct hubEnvelope {
  bool success = false;
  std::string message;
  std::optional<Json> data;
};
// Failure: the body is not a JSON object, `success` is not a boolean, or
// `data` is neither an object nor null.
Result<hubEnvelope> parseHubEnvelope(std::string_view body);

// True when the published configuration has `debug` of the app section on.
bool hubDebugOn();

// "/notices-proxy" under "/admin", GET: the hub's notices passed through as
// JSON; a failed hub call answers 502 ("Failed to fetch notices.", "Notices
// API unavailable.", "Failed to read notices.").
void adminNoticesProxy(const Request& req, Response& res);

}  // namespace tq::hub
