// Outbound HTTP over libcurl: one request and its answer per call, each on a
// fresh connection of its own (nothing is pooled between calls). Redirects are
// not followed unless asked, replies above a cap are refused rather than cut,
// TLS peers are always verified, and a proxy is used only when named or when
// the caller asks for the standard proxy environment variables. Safe from any
// thread; libcurl's global set-up runs once, on the first call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tq {

struct HTTPHeader {
  std::string name;
  std::string value;
};

// One request. `method` is an HTTP token ("GET", "POST", ...); `url` an
// absolute http or https URL. A body is sent for every method but GET and
// HEAD; callers set its "Content-Type" among `headers`.
struct HTTPClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HTTPHeader> headers;
  std::string body;
};

struct HTTPClientOptions {
  // The whole exchange, and the connection set-up alone (proxy included).
  // Values of 0 or less take the defaults below.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // A reply body longer than this fails with HTTPErrorKind::kTooLarge.
  size_t max_response_bytes = 1 << 20;
  // Off: a 3xx answer is the final answer. On: at most `max_redirects`
  // hops, to http and https URLs only.
  bool follow_redirects = false;
  int max_redirects = 5;
  // "http://", "https://", "socks5://" (names resolved here) or "socks5h://"
  // (names resolved by the proxy), user information allowed. Empty: no proxy,
  // unless `use_env_proxy` lets libcurl read http_proxy, HTTPS_PROXY,
  // ALL_PROXY and NO_PROXY (either case where libcurl accepts both).
  std::string proxy_url;
  bool use_env_proxy = false;
};

struct HTTPClientResponse {
  int status = 0;
  std::vector<HTTPHeader> headers;  // of the final answer, in their order
  std::string body;

  // The first value of a header (any case), "" when absent.
  std::string Header(std::string_view name) const;
};

// What went wrong in a failed exchange, for callers that treat some kinds in
// their own way (the message says the same in words).
enum class HTTPErrorKind {
  kNone,
  kBadRequest,   // the request itself: URL, method, header, proxy URL
  kResolve,      // "no such host"
  kConnect,      // "connection refused" or another connect failure
  kTimeout,      // "timeout"
  kProxy,        // the proxy refused or failed the tunnel
  kTLS,          // handshake or certificate check failed
  kTooLarge,     // "response body larger than N bytes"
  kTransport,    // any other failure while sending or receiving
};

// Sends the request and reads the whole answer. Any HTTP status is a
// success; failures are Status values whose message names the method and the
// URL ("POST \"https://host/path?q\": connection refused (...)"), so callers
// whose URLs carry secrets mask them before logging. Codes: kInvalidArgument
// for kBadRequest, kUnavailable for the others. `kind`, when given, receives
// the kind of the failure (kNone on success).
Result<HTTPClientResponse> SendHTTPRequest(const HTTPClientRequest& req,
                                           const HTTPClientOptions& options,
                                           HTTPErrorKind* kind = nullptr);

}  // namespace tq
