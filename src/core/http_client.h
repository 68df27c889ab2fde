// Outbound HTTP over libcurl: one request and its answer per call, each on a
// fresh connection of its own (nothing is pooled between calls). Redirects are
// not followed unless asked, replies above a cap are refused rather than cut,
// TLS peers are always verified, and a proxy is used only when named or when
// the caller asks for the standard proxy environment variables. Downloads may
// check every URL before it is requested (redirect hops included) and pin the
// addresses they checked, stream the body to the caller, and be stalled-out
// or cancelled. Safe from any thread; libcurl's global set-up runs once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

struct HTTPClientResponse;

struct HTTPClientOptions {
  // A `timeout` of this value sets no limit on the whole exchange (long
  // downloads, which watch `stall_timeout` and `cancelled` instead).
  static constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

  // The whole exchange (redirect hops included), and the connection set-up
  // alone (proxy included). Values of 0 or less take the defaults below.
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

  // Above 0: the exchange fails with kTimeout ("stalled") once no byte of the
  // answer has arrived for this long (checked about once a second).
  std::chrono::milliseconds stall_timeout{0};

  // Called with the first URL and, when redirects are followed, with every
  // redirect target before it is requested (the client then follows GET and
  // HEAD redirects itself, hop by hop; other methods take a 3xx as the
  // answer). An error refuses the URL: the exchange fails with kBlocked and
  // that message. The numeric addresses it returns are the only ones the
  // URL's host is connected to (the name is not looked up again); an empty
  // list leaves the lookup to the client (numeric hosts need none).
  std::function<Result<std::vector<std::string>>(const std::string& url)> url_guard;

  // Streaming. `on_head` gets the final answer's status and headers before
  // any of its body; `on_body` gets the body in pieces instead of the
  // response (`max_response_bytes` then does not apply). Either returning
  // false ends the exchange with kAborted; the caller knows its own reason.
  std::function<bool(const HTTPClientResponse& head)> on_head;
  std::function<bool(std::string_view piece)> on_body;

  // Polled while the exchange runs, also while nothing arrives (about once a
  // second at least); true breaks it off with kCancelled.
  std::function<bool()> cancelled;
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
  kBlocked,      // the URL guard refused a URL (its message follows)
  kAborted,      // on_head or on_body ended the exchange
  kCancelled,    // "cancelled": the caller's cancel test held
};

// An http or https URL as libcurl reads it (the same parser that the request
// uses, so a guard sees what will be connected to).
struct HTTPURLParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case, IPv6 literals without brackets
  int port = 0;        // the URL's port, else 80 or 443
};
// Failure: kInvalidArgument "invalid url" for anything but an absolute http
// or https URL with a host.
Result<HTTPURLParts> ParseHTTPURL(std::string_view url);

// Sends the request and reads the whole answer. Any HTTP status is a
// success; failures are Status values whose message names the method and the
// URL ("POST \"https://host/path?q\": connection refused (...)"), so callers
// whose URLs carry secrets mask them before logging. Codes: kInvalidArgument
// for kBadRequest, kUnavailable for the others. With `on_body` set the
// response's body stays empty. `kind`, when given, receives
// the kind of the failure (kNone on success).
Result<HTTPClientResponse> SendHTTPRequest(const HTTPClientRequest& req,
                                           const HTTPClientOptions& options,
                                           HTTPErrorKind* kind = nullptr);

}  // namespace tq
