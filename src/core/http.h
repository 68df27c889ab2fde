// The HTTP types every handler uses (our own request and response records),
// the streamed-body interface and the helpers shared by all handlers, the one
// plain-text error form included. Handlers run on the listener's worker
// threads; the records are plain values owned by one request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/urlutil.h"

namespace tq {

// Orders header names without regard to ASCII case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name (any case), each value exactly as sent or set; the
// values of one name keep their order.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// One request as the listener read it.
struct Request {
  std::string method;       // the method token as sent ("GET", "PROPFIND", ...)
  std::string target;       // the request target as sent (path and query)
  std::string path;         // the target's path, percent-decoded
  std::string version = "HTTP/1.1";
  Headers headers;          // values exactly as sent, without surrounding blanks
  std::string body;         // the whole body (empty when none was sent)
  std::string remote_addr;  // the peer's address ("127.0.0.1", "::1")
  int remote_port = -1;

  bool has_header(std::string_view name) const;
  // The `id`-th value of the header (0: the first), "" when absent.
  std::string get_header_value(std::string_view name, size_t id = 0) const;
  size_t get_header_value_count(std::string_view name) const;
};

// A body produced piece by piece while the answer is written (a file or
// ranges of one). Read is called from one thread at a time, on the
// listener's I/O thread, so it must not block for long.
class BodyStream {
 public:
  // A whole regular file: what lets the listener keep its compressed forms.
  struct FileIdentity {
    std::string path;
    int64_t size = 0;
    int64_t mtime_ns = 0;
  };

  virtual ~BodyStream() = default;
  // Copies the next bytes (at most `size`) into `buf`: their count, 0 at the
  // end, -1 when reading fails (the connection is then closed).
  virtual ssize_t Read(char* buf, size_t size) = 0;
  // The file when the stream is one whole regular file, else nullptr.
  virtual const FileIdentity* WholeFile() const { return nullptr; }
};

// A body kept by a cache and shared, unchanged, by the answers made from it,
// with its compressed forms (core/http_compress.h).
class SharedBody;

// One answer. A handler sets status, headers and body; the listener adds
// Content-Length, Date and Connection itself.
struct Response {
  int status = -1;  // -1: not set by the handler (sent as 200)
  Headers headers;
  std::string body;
  // When set, the body comes from the stream (`stream_length` bytes) and
  // `body` is not sent.
  std::shared_ptr<BodyStream> stream;
  int64_t stream_length = 0;
  // When set, the body is these shared bytes and `body` is empty: the
  // listener sends their compressed form, made once for all the answers
  // that share them, or a copy of them.
  std::shared_ptr<const SharedBody> shared_body;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name, size_t id = 0) const;
  size_t get_header_value_count(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Sets a response header, replacing every earlier value of that name.
void SetHeader(Response& res, const char* name, std::string_view value);

// Sets the body and its content type (replacing an earlier content type).
void SetBody(Response& res, std::string body, std::string_view content_type);

// Sets a shared body and its content type; any body set earlier is dropped.
void SetSharedBody(Response& res, std::shared_ptr<const SharedBody> body,
                   std::string_view content_type);

// The in-memory body of the answer: the shared one when set, else `body`.
const std::string& BodyOf(const Response& res);

// Sets a streamed body of `length` bytes and its content type; an in-memory
// body set earlier is dropped.
void SetStreamedBody(Response& res, std::shared_ptr<BodyStream> stream, int64_t length,
                     std::string_view content_type);

// The plain-text error form: `text` and a newline, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff". Used for "Forbidden", "Method Not Allowed",
// "404 page not found" and the like.
void WritePlainError(Response& res, int status, std::string_view text);

// 404 "404 page not found".
void NotFound(const Request& req, Response& res);

// A redirect with the given status and Location.
void Redirect(Response& res, int status, std::string_view location);

// The value of a request header ("" when absent).
std::string HeaderValue(const Request& req, const char* name);

// The request path as sent, before decoding, without the query.
std::string_view RawRequestPath(const Request& req);

// The value of the first cookie named `name`, or nothing when absent.
std::optional<std::string> FindCookie(const Request& req, std::string_view name);

// The value of the first cookie named `name` ("" when absent).
std::string CookieValue(const Request& req, std::string_view name);

// The request's query as parsed from its target (the body is never read).
QueryValues RequestQuery(const Request& req);

// The first value of a query key in the request target ("" when absent).
std::string QueryFirst(const Request& req, std::string_view key);

// Adds a header value, keeping earlier values of that name ("Set-Cookie").
void AddHeader(Response& res, const char* name, std::string_view value);

// The host part of a peer address ("1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1",
// a bare IPv6 address as it is).
std::string PeerHost(std::string_view peer);

// The client's address: with `trust_forwarded_host` of the published
// configuration on, the first item of "X-Forwarded-For", else of "X-Real-IP";
// otherwise (and when those are blank) the host part of the peer address.
std::string getClientIP(const Request& req);

// True when the request came over TLS or carries "X-Forwarded-Proto: https"
// (any case). The server speaks plain HTTP, so only the header counts.
bool RequestIsHTTPS(const Request& req);

}  // namespace tq
