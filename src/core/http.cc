/*
 * Implements the request and response helpers declared in core/http.h: case-blind header lookup
 * over a multimap, the body forms (in-memory, shared, streamed), reading the target's path, query
 * and cookies, and working out the client's address. Each body setter clears the other body forms,
 * stores its own and replaces Content-Type. getClientIP reads the published configuration on every
 * call and consults forwarding headers only when it allows them; otherwise, and when those headers
 * are blank, it falls back to PeerHost on the peer address.
 */
#include "core/http.h"

#include "core/config.h"
#include "core/http_compress.h"
#include "core/strutil.h"

namespace tq {
namespace {

// Only A to Z are folded; every other byte, UTF-8 included, compares as it is.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks the name's equal range, counting `id` down once per value: with values "a" and "b" and id
// 1, the first step misses, id becomes 0 and "b" is returned. An id past the last value leaves the
// loop and gives "". Equal keys keep insertion order in a multimap, so the order is the order the
// values were added.
std::string NthValue(const Headers& headers, std::string_view name, size_t id) {
  auto range = headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it, --id) {
    if (id == 0) return it->second;
  }
  return "";
}

}  // namespace

// Bytes are compared after folding and as unsigned, so bytes above 0x7F sort after ASCII. When one
// name is a prefix of the other, the shorter sorts first: "Accept" comes before "Accept-Encoding".
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char x = LowerAscii(a[i]);
    char y = LowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool Request::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::get_header_value(std::string_view name, size_t id) const {
  return NthValue(headers, name, id);
}

// The count uses the same comparator, so "cookie" and "Cookie" values are counted together.
size_t Request::get_header_value_count(std::string_view name) const { return headers.count(name); }

bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Response::get_header_value(std::string_view name, size_t id) const {
  return NthValue(headers, name, id);
}

size_t Response::get_header_value_count(std::string_view name) const { return headers.count(name); }

// Erasing the whole equal range drops every earlier value of the name, whatever its case; the new
// entry keeps the spelling passed in.
void SetHeader(Response& res, const char* name, std::string_view value) {
  auto range = res.headers.equal_range(std::string_view(name));
  res.headers.erase(range.first, range.second);
  res.headers.emplace(name, std::string(value));
}

// The stream and shared body are reset so that they no longer replace `body` when the answer is
// sent.
void SetBody(Response& res, std::string body, std::string_view content_type) {
  res.body = std::move(body);
  res.stream.reset();
  res.stream_length = 0;
  res.shared_body.reset();
  SetHeader(res, "Content-Type", content_type);
}

void SetSharedBody(Response& res, std::shared_ptr<const SharedBody> body,
                   std::string_view content_type) {
  res.body.clear();
  res.stream.reset();
  res.stream_length = 0;
  res.shared_body = std::move(body);
  SetHeader(res, "Content-Type", content_type);
}

// The reference points into either the shared body or `res`, so it lives only as long as that
// object and its body. For a streamed answer it is the cleared `body`, that is, empty.
const std::string& BodyOf(const Response& res) {
  return res.shared_body != nullptr ? res.shared_body->bytes() : res.body;
}

// No Content-Length is set here; the listener takes the size from `stream_length`.
void SetStreamedBody(Response& res, std::shared_ptr<BodyStream> stream, int64_t length,
                     std::string_view content_type) {
  res.body.clear();
  res.shared_body.reset();
  res.stream = std::move(stream);
  res.stream_length = length;
  SetHeader(res, "Content-Type", content_type);
}

void WritePlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  std::string body(text);
  body.push_back('\n');
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  SetBody(res, std::move(body), "text/plain; charset=utf-8");
}

void NotFound(const Request&, Response& res) { WritePlainError(res, 404, "404 page not found"); }

// Only status and Location are set; a body set earlier stays.
void Redirect(Response& res, int status, std::string_view location) {
  res.status = status;
  SetHeader(res, "Location", location);
}

std::string HeaderValue(const Request& req, const char* name) {
  return req.get_header_value(name);
}

// The target is not decoded, so escapes stay: "/a%20b?x=1" gives "/a%20b".
std::string_view RawRequestPath(const Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

// A fragment after the "?" is cut before parsing: "?q=1#top" parses "q=1". A target without "?"
// gives an empty map and ParseQuery is not called.
QueryValues RequestQuery(const Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view raw = t.substr(q + 1);
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) raw = raw.substr(0, hash);
  return ParseQuery(raw);
}

// The whole query is parsed again on each call. A key with an empty value list gives "", the same
// as an absent key.
std::string QueryFirst(const Request& req, std::string_view key) {
  QueryValues values = RequestQuery(req);
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

// emplace on a multimap places the value after the earlier values of that name, so several
// Set-Cookie lines keep their order.
void AddHeader(Response& res, const char* name, std::string_view value) {
  res.headers.emplace(name, std::string(value));
}

// Every Cookie header is split at ';' and each part is trimmed. Names are compared exactly, with
// case. The first match across the headers, in order, wins. Parts without '=' are skipped.
// Surrounding quotes are removed: a="x y" gives x y, while a lone quote is kept because it is
// shorter than two bytes.
std::optional<std::string> FindCookie(const Request& req, std::string_view name) {
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view header = it->second;
    while (!header.empty()) {
      size_t semi = header.find(';');
      std::string_view part = TrimSpace(header.substr(0, semi));
      // With no ';' left, the rest becomes empty, so the loop ends after this part.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

std::string CookieValue(const Request& req, std::string_view name) {
  return FindCookie(req, name).value_or("");
}

// The whole value is compared case-blind: "HTTPS" counts, but "https, http" does not.
bool RequestIsHTTPS(const Request& req) {
  return EqualFoldAscii(HeaderValue(req, "X-Forwarded-Proto"), "https");
}

namespace {

std::string FirstHeaderItem(std::string_view header) {
  std::string_view v = TrimSpace(header);
  size_t comma = v.find(',');
  if (comma != std::string_view::npos) v = v.substr(0, comma);
  return std::string(TrimSpace(v));
}

}  // namespace

std::string PeerHost(std::string_view peer) {
  std::string_view p = TrimSpace(peer);
  if (p.empty()) return "";
  // "[::1]:8080" gives "::1". Without a closing bracket, the trimmed text is returned whole.
  if (p.front() == '[') {
    size_t close = p.find(']');
    if (close != std::string_view::npos) return std::string(p.substr(1, close - 1));
    return std::string(p);
  }
  size_t colon = p.find(':');
  // One colon: "host:port". Several: a bare IPv6 address.
  if (colon != std::string_view::npos && p.find(':', colon + 1) == std::string_view::npos) {
    return std::string(p.substr(0, colon));
  }
  return std::string(p);
}

// When GetConfig gives null, the forwarding headers are ignored. Only the first value of each
// header name is read.
std::string getClientIP(const Request& req) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr && cfg->App.TrustForwardedHost) {
    std::string ip = FirstHeaderItem(HeaderValue(req, "X-Forwarded-For"));
    if (!ip.empty()) return ip;
    ip = FirstHeaderItem(HeaderValue(req, "X-Real-IP"));
    if (!ip.empty()) return ip;
  }
  return PeerHost(req.remote_addr);
}

}  // namespace tq
