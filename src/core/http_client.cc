// The libcurl client: one easy handle per call, answers gathered in memory.
#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/strutil.h"

namespace tq {
namespace {

constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks collect while the exchange runs.
struct Sink {
  size_t cap = 0;
  bool too_large = false;
  HTTPClientResponse res;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->res.body.size() + len > sink->cap) {
    sink->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->res.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (StartsWith(line, "HTTP/")) {
    sink->res.headers.clear();  // a new answer (1xx, or a followed redirect)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  sink->res.headers.push_back({std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1)))});
  return len;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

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
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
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

std::string HTTPClientResponse::Header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return "";
}

Result<HTTPClientResponse> SendHTTPRequest(const HTTPClientRequest& req,
                                           const HTTPClientOptions& options,
                                           HTTPErrorKind* kind) {
  if (kind != nullptr) *kind = HTTPErrorKind::kNone;
  auto fail = [&](HTTPErrorKind k, const std::string& text) -> Status {
    if (kind != nullptr) *kind = k;
    std::string msg = fmt::format("{} \"{}\": {}", req.method, req.url, text);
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
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(HTTPErrorKind::kTransport, "curl_easy_init failed");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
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

  Sink sink;
  sink.cap = options.max_response_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto timeout = options.timeout.count() > 0 ? options.timeout : kDefaultTimeout;
  const auto connect =
      options.connect_timeout.count() > 0 ? options.connect_timeout : kDefaultConnectTimeout;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (options.follow_redirects) {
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
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    Failure f = TranslateCurl(rc, errbuf, os_errno, sink);
    return fail(f.kind, f.text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  sink.res.status = static_cast<int>(status);
  return std::move(sink.res);
}

}  // namespace tq
