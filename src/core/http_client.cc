// The libcurl client: one easy handle per call, answers gathered in memory.
#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/http_server.h"
#include "core/strutil.h"

namespace tq {
namespace {

// These are used when the options give zero or a negative duration: 30 s for the whole exchange
// across all hops, 10 s for each connect.
constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};

// curl_global_init must run before other libcurl use; call_once runs it once and makes concurrent
// first callers wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With these deleters, unique_ptr frees the libcurl objects on every early return.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using Clock = std::chrono::steady_clock;

// What the callbacks collect while one hop of the exchange runs.
struct Sink {
  // The caller's options are borrowed; they outlive the hop because curl_easy_perform runs inside
  // SendHTTPRequest.
  const HTTPClientOptions* options = nullptr;
  // The limit on collected body bytes. It is checked only when there is no on_body.
  size_t cap = 0;
  bool too_large = false;
  bool following = false;     // a 3xx answer of this hop is a hop, not the answer
  bool redirecting = false;   // this hop's answer is such a 3xx
  bool head_done = false;     // the final answer's headers are complete
  bool aborted = false;       // on_head or on_body said stop
  bool cancelled = false;
  bool stalled = false;
  // Updated by every header and body callback and whenever the download count moves; OnProgress
  // measures stalls from it.
  Clock::time_point last_byte;
  curl_off_t last_dlnow = 0;
  // The status and headers are reset at each status line, so only the last answer's fields remain.
  HTTPClientResponse res;
};

// The final answer's headers are complete: hand them to on_head once.
bool FinishHead(Sink* sink) {
  if (sink->head_done) return true;
  sink->head_done = true;
  if (sink->options->on_head && !sink->options->on_head(sink->res)) {
    sink->aborted = true;
    return false;
  }
  return true;
}

// Any return other than `len` makes libcurl stop the transfer with a write error; 0 is returned
// for a refusal, a cancellation or an oversized body. The body of a followed redirect is
// swallowed, but it still refreshes last_byte.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  sink->last_byte = Clock::now();
  if (sink->redirecting) return len;  // the body of a followed redirect is dropped
  if (!FinishHead(sink)) return 0;
  if (sink->options->cancelled && sink->options->cancelled()) {
    sink->cancelled = true;
    return 0;
  }
  if (sink->options->on_body) {
    if (!sink->options->on_body(std::string_view(data, len))) {
      sink->aborted = true;
      return 0;
    }
    return len;
  }
  // Example: 900 bytes held, a cap of 1000 and a chunk of 200 give 1100, which is over the cap, so
  // nothing is appended.
  if (sink->res.body.size() + len > sink->cap) {
    sink->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->res.body.append(data, len);
  return len;
}

// At most three digits after the first space are read: "HTTP/2 200" gives 200. A non-digit among
// them, or a line without a space, gives 0.
int StatusOfLine(std::string_view line) {
  // "HTTP/1.1 206 Partial Content", "HTTP/2 200"
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// libcurl passes every header line, CRLF included, for each answer it sees: 1xx answers, followed
// redirects and the final answer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  sink->last_byte = Clock::now();
  if (StartsWith(line, "HTTP/")) {
    sink->res.headers.clear();  // a new answer (1xx, or a followed redirect)
    sink->res.status = StatusOfLine(line);
    return len;
  }
  // A 1xx answer is skipped because the real answer follows. A 3xx counts as a hop only when
  // hop-by-hop following is on and a Location is present; otherwise it is the final answer and its
  // head is handed over.
  if (TrimSpace(line).empty()) {  // the end of one answer's headers
    const int st = sink->res.status;
    if (st >= 100 && st < 200) return len;
    sink->redirecting = sink->following && st >= 300 && st < 400 && !sink->res.Header("Location").empty();
    if (!sink->redirecting && !FinishHead(sink)) return 0;
    return len;
  }
  // Lines without a colon are dropped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  sink->res.headers.push_back({std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1)))});
  return len;
}

// A nonzero return makes libcurl abort the transfer. The cancelled and stalled flags let
// TranslateCurl tell why, since it checks them before the code. With a stall_timeout of 5000 ms
// and the last byte received at t, the transfer stops at the first callback at or after t+5000.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* sink = static_cast<Sink*>(user);
  const Clock::time_point now = Clock::now();
  if (dlnow != sink->last_dlnow) {
    sink->last_dlnow = dlnow;
    sink->last_byte = now;
  }
  if (sink->options->cancelled && sink->options->cancelled()) {
    sink->cancelled = true;
    return 1;
  }
  const auto stall = sink->options->stall_timeout;
  if (stall.count() > 0 && now - sink->last_byte >= stall) {
    sink->stalled = true;
    return 1;
  }
  return 0;
}

// Accepts only an HTTP token: no control byte, blank, DEL, non-ASCII byte or separator. "GET"
// passes; "GE T" and "" fail.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// The view has an explicit length of 3 so that the NUL is part of the set; a bare literal would
// end at it.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The scheme of an absolute URL in lower case, "" when it has none.
std::string SchemeOf(std::string_view url) {
  size_t p = url.find("://");
  return p == std::string_view::npos ? std::string() : AsciiLower(url.substr(0, p));
}

struct Failure {
  HTTPErrorKind kind;
  std::string text;
};

// The one translation of libcurl's results into our words. The leading
// phrase of each text is stable; curl's own detail follows in parentheses.
Failure TranslateCurl(CURLcode code, const char* errbuf, long os_errno, const Sink& sink) {
  std::string detail = errbuf != nullptr && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  auto with = [&detail](HTTPErrorKind kind, std::string phrase) {
    return Failure{kind, phrase + " (" + detail + ")"};
  };
  if (sink.cancelled) return Failure{HTTPErrorKind::kCancelled, "cancelled"};
  if (sink.stalled) {
    return Failure{HTTPErrorKind::kTimeout,
                   fmt::format("stalled: nothing received for {} ms", sink.options->stall_timeout.count())};
  }
  if (sink.aborted) return Failure{HTTPErrorKind::kAborted, "aborted by the receiver"};
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      // CURLE_FILESIZE_EXCEEDED comes from CURLOPT_MAXFILESIZE_LARGE, which libcurl enforces
      // itself; a write error counts as too large only when OnBody set the flag.
      if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return Failure{HTTPErrorKind::kTooLarge,
                       fmt::format("response body larger than {} bytes", sink.cap)};
      }
      return with(HTTPErrorKind::kTransport, "write error");
    case CURLE_COULDNT_RESOLVE_HOST:
      return with(HTTPErrorKind::kResolve, "no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return with(HTTPErrorKind::kProxy, "proxy: no such host");
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return with(HTTPErrorKind::kConnect, "connection refused");
      return with(HTTPErrorKind::kConnect, "could not connect");
    case CURLE_OPERATION_TIMEDOUT:
      return with(HTTPErrorKind::kTimeout, "timeout");
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
      return with(HTTPErrorKind::kProxy, "proxy error");
#endif
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return with(HTTPErrorKind::kTLS, "tls error");
    case CURLE_TOO_MANY_REDIRECTS:
      return with(HTTPErrorKind::kTransport, "too many redirects");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return with(HTTPErrorKind::kBadRequest, "invalid url");
    case CURLE_GOT_NOTHING:
      return with(HTTPErrorKind::kTransport, "empty reply");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_errno == ECONNRESET) return with(HTTPErrorKind::kTransport, "connection reset");
      return with(HTTPErrorKind::kTransport, "transport error");
    default:
      return with(HTTPErrorKind::kTransport, "transport error");
  }
}

}  // namespace

// Linear scan, first case-blind match. An absent header and an empty one both give "".
std::string HTTPClientResponse::Header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

Result<HTTPURLParts> ParseHTTPURL(std::string_view url) {
  const Status bad(Code::kInvalidArgument, "invalid url");
  if (HasLineBreakOrNul(url)) return bad;
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return bad;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return bad;
  auto part = [&u](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), what, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string v(out);
    curl_free(out);
    return v;
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME, 0);
  std::optional<std::string> host = part(CURLUPART_HOST, 0);
  std::optional<std::string> port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return bad;
  HTTPURLParts p;
  p.scheme = AsciiLower(*scheme);
  if (p.scheme != "http" && p.scheme != "https") return bad;
  p.host = AsciiLower(*host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  size_t zone = p.host.find('%');  // an IPv6 zone is not part of the address
  if (zone != std::string::npos && p.host.find(':') != std::string::npos) p.host.resize(zone);
  p.port = std::atoi(port->c_str());
  if (p.port <= 0 || p.port > 65535) return bad;
  return p;
}

// The method, URL, proxy scheme and headers are checked before any libcurl work; then the exchange
// runs one hop per loop pass. `fail` names the URL of the failing hop, sets `*kind`, and maps
// kBadRequest to kInvalidArgument and every other kind to kUnavailable.
Result<HTTPClientResponse> SendHTTPRequest(const HTTPClientRequest& req,
                                           const HTTPClientOptions& options,
                                           HTTPErrorKind* kind) {
  if (kind != nullptr) *kind = HTTPErrorKind::kNone;
  std::string current_url = req.url;
  auto fail = [&](HTTPErrorKind k, const std::string& text) -> Status {
    if (kind != nullptr) *kind = k;
    std::string msg = fmt::format("{} \"{}\": {}", req.method, current_url, text);
    return Status(k == HTTPErrorKind::kBadRequest ? Code::kInvalidArgument : Code::kUnavailable,
                  std::move(msg));
  };

  if (!IsToken(req.method)) return fail(HTTPErrorKind::kBadRequest, "invalid method");
  const std::string scheme = SchemeOf(req.url);
  if ((scheme != "http" && scheme != "https") || HasLineBreakOrNul(req.url)) {
    return fail(HTTPErrorKind::kBadRequest, "invalid url");
  }
  if (!options.proxy_url.empty()) {
    const std::string ps = SchemeOf(options.proxy_url);
    if (ps != "http" && ps != "https" && ps != "socks5" && ps != "socks5h") {
      return fail(HTTPErrorKind::kBadRequest, "unsupported proxy url");
    }
  }

  GlobalInit();
  // The header list is built once and reused for every hop.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Appending to a non-empty list returns the same head, so the old pointer is released before
  // reset to keep the kept list from being freed. On failure, libcurl leaves the old list in place
  // and it stays owned.
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const HTTPHeader& h : req.headers) {
    if (!IsToken(h.name) || HasLineBreakOrNul(h.value)) {
      return fail(HTTPErrorKind::kBadRequest, "invalid header");
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return fail(HTTPErrorKind::kTransport, "out of memory");
    }
  }
  // No "Expect: 100-continue" wait before larger bodies.
  if (!add_header("Expect:")) return fail(HTTPErrorKind::kTransport, "out of memory");

  // kNoTimeout removes the deadline altogether. The deadline covers all hops: with a 30 s timeout
  // and a first hop taking 12 s, the next hop gets about 18000 ms.
  const bool no_limit = options.timeout == HTTPClientOptions::kNoTimeout;
  const auto timeout = options.timeout.count() > 0 ? options.timeout : kDefaultTimeout;
  const auto connect =
      options.connect_timeout.count() > 0 ? options.connect_timeout : kDefaultConnectTimeout;
  const Clock::time_point deadline = no_limit ? Clock::time_point::max() : Clock::now() + timeout;
  // With a guard, GET and HEAD redirects are followed here, one checked hop
  // at a time; without one libcurl follows them when asked.
  const bool hop_by_hop = options.url_guard && options.follow_redirects &&
                          (req.method == "GET" || req.method == "HEAD");

  // `hop` counts the redirects followed so far. Each hop uses a fresh easy handle and, through
  // FORBID_REUSE and FRESH_CONNECT, a fresh connection, so one hop's pins apply to that hop alone.
  for (int hop = 0;; ++hop) {
    std::unique_ptr<curl_slist, SlistDeleter> pins;
    if (options.url_guard) {
      Result<std::vector<std::string>> addrs = options.url_guard(current_url);
      if (!addrs.ok()) return fail(HTTPErrorKind::kBlocked, addrs.status().message());
      if (!addrs->empty()) {
        Result<HTTPURLParts> parts = ParseHTTPURL(current_url);
        if (!parts.ok()) return fail(HTTPErrorKind::kBadRequest, "invalid url");
        std::string entry = fmt::format("{}:{}:", parts->host, parts->port);
        for (size_t i = 0; i < addrs->size(); ++i) {
          const std::string& a = (*addrs)[i];
          if (i > 0) entry += ",";
          entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        pins.reset(curl_slist_append(nullptr, entry.c_str()));
        if (!pins) return fail(HTTPErrorKind::kTransport, "out of memory");
      }
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(HTTPErrorKind::kTransport, "curl_easy_init failed");
    CURL* c = easy.get();
    // The Sink lives on the stack for this hop; the callbacks use its address only during
    // curl_easy_perform.
    Sink sink;
    sink.options = &options;
    sink.cap = options.max_response_bytes;
    sink.following = hop_by_hop;
    sink.last_byte = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};

    // libcurl reads 0 as no limit. A deadline already passed fails before any connection is made.
    long hop_timeout_ms = 0;  // 0: no limit
    if (!no_limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(HTTPErrorKind::kTimeout, "timeout");
      hop_timeout_ms = static_cast<long>(left.count());
    }
    curl_easy_setopt(c, CURLOPT_URL, current_url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, hop_timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // With on_body, the receiver bounds the body itself and the cap is not applied.
    if (!options.on_body) {
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    // Progress callbacks are off by default and are turned on only when cancellation or stall
    // detection needs them.
    if (options.cancelled || options.stall_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    }
    if (options.follow_redirects && !hop_by_hop) {
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!options.proxy_url.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXY, options.proxy_url.c_str());
    } else if (!options.use_env_proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, "");  // also ignores the environment
    }

    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // Any method other than GET and HEAD is sent as a POST with the body, and CUSTOMREQUEST
      // swaps in the method word, so a PUT carries its body. POSTFIELDS keeps a pointer into
      // req.body, which outlives the call.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc;
    {
      BlockingWait waiting;  // a handler waiting on a remote server lets another run
      rc = curl_easy_perform(c);
    }
    if (rc != CURLE_OK) {
      // The OS errno tells a refused connection or a reset apart from other connect and transport
      // failures.
      long os_errno = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
      Failure f = TranslateCurl(rc, errbuf, os_errno, sink);
      return fail(f.kind, f.text);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    sink.res.status = static_cast<int>(status);
    // With FOLLOWLOCATION off, libcurl still gives the resolved Location as REDIRECT_URL. With
    // max_redirects 3, hops 0 to 2 may redirect and a redirect at hop 3 fails. The next URL goes
    // through the guard at the top of the loop.
    if (sink.redirecting) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr || *next == '\0') return fail(HTTPErrorKind::kTransport, "redirect without a target");
      if (hop >= options.max_redirects) {
        return fail(HTTPErrorKind::kTransport, fmt::format("too many redirects (more than {})", options.max_redirects));
      }
      const std::string next_url = next;
      const std::string next_scheme = SchemeOf(next_url);
      if (next_scheme != "http" && next_scheme != "https") {
        return fail(HTTPErrorKind::kBlocked, "redirect to a scheme other than http or https");
      }
      current_url = next_url;
      continue;
    }
    // Usually this does nothing, because OnHeader already handed the head over at its blank line;
    // head_done keeps on_head from running twice.
    if (!FinishHead(&sink)) {  // an answer without a body
      return fail(HTTPErrorKind::kAborted, "aborted by the receiver");
    }
    // The status is the one libcurl reports, which replaces the value parsed from the status line.
    return std::move(sink.res);
  }
}

}  // namespace tq
