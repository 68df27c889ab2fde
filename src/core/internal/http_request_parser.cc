/*
 * Finds the end of a request head, parses it strictly, and decodes the body, all on Beast's
 * basic_parser through the Impl subclass's callbacks. HeadScanner runs first over the raw buffer.
 * ParseHead then feeds exactly the head bytes, and FeedBody feeds body bytes afterwards, with the
 * byte cap set on each call. A callback that refuses stores its HTTP status in status_ and sets an
 * error code to stop the parse. ParseHead and FeedBody then turn that into a status, or fall back
 * to 400 (431 for Beast's header limit).
 */
#include "core/internal/http_request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/strutil.h"

namespace tq::http_internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// An empty value is rejected, so an empty Content-Length is refused.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

HeadScanner::State HeadScanner::Scan(std::string_view data) {
  if (lines_ == 0 && pos_ == 0) {
    // Empty lines before the request line are ignored.
    while (skip_ + 1 < data.size() && data[skip_] == '\r' && data[skip_ + 1] == '\n') skip_ += 2;
    // Skipped empty lines count against the head bound: with a 32 KiB limit, 16385 leading CRLF
    // pairs (32770 bytes) are refused with 400.
    if (skip_ > limits_.max_head_bytes) return Refuse(400);
    // A lone trailing CR may begin another empty line, so more bytes are awaited before the
    // request line is fixed.
    if (skip_ == data.size() || (skip_ + 1 == data.size() && data[skip_] == '\r')) {
      return State::kNeedMore;
    }
    pos_ = skip_;
  }
  for (;;) {
    // Each line is looked for only inside its window, so the outcome never
    // depends on how the bytes were cut into reads.
    size_t window_end = skip_ + limits_.max_head_bytes;
    int over = 431;
    // For the request line the window narrows to max_request_line plus its CRLF, when that ends
    // earlier. With skip 0, pos 0 and the default limits, window_end becomes 8194 and an overrun
    // is answered 414.
    if (lines_ == 0 && pos_ + limits_.max_request_line + 2 < window_end) {
      window_end = pos_ + limits_.max_request_line + 2;
      over = 414;
    }
    size_t nl = data.substr(0, std::min(data.size(), window_end)).find('\n', pos_);
    if (nl == std::string_view::npos) {
      if (data.size() >= window_end) return Refuse(over);
      return State::kNeedMore;
    }
    // Checking nl == pos_ first keeps data[nl - 1] from reading before the line when it starts
    // with LF.
    if (nl == pos_ || data[nl - 1] != '\r') return Refuse(400);  // a bare LF
    if (lines_ > 0) {
      if (nl - 1 == pos_) {
        // Counted from skip_, so leading empty lines are excluded: with skip 2 and the final LF at
        // 40, head_size_ is 39.
        head_size_ = nl + 1 - skip_;
        return State::kComplete;
      }
      // A line that begins with a blank continues the one before (obsolete
      // folding): refused, so that no two readers can disagree on it.
      if (data[pos_] == ' ' || data[pos_] == '\t') return Refuse(400);
      // lines_ here equals the number of this header line, so the 101st header line is refused
      // under the default bound of 100.
      if (lines_ > limits_.max_header_fields) return Refuse(431);
    }
    ++lines_;
    pos_ = nl + 1;
  }
}

class RequestParser::Impl final : public bhttp::basic_parser<true> {
 public:
  Impl(Request* req, const RequestLimits& limits) : req_(req), limits_(limits) {}

  Request* req_;
  const RequestLimits limits_;
  // Read by ParseHead and FeedBody to pick the status once put reports an error.
  int status_ = 0;            // the refusal chosen by a callback
  size_t fields_ = 0;         // header and trailer lines
  bool header_done_ = false;
  bool transfer_encoding_ = false;
  std::string content_length_;
  int hosts_ = 0;
  bool expect_continue_ = false;
  std::string absolute_host_;  // the authority of an absolute-form target
  // Set by FeedBody before each put; compared with received_, which counts every body byte so far.
  uint64_t cap_ = 0;
  bool over_cap_ = false;

 private:
  // bad_field only makes put stop; the status that matters is the one kept in status_.
  void Refuse(int status, error_code& ec) {
    status_ = status;
    ec = bhttp::error::bad_field;
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code& ec) override {
    req_->method = std::string(View(method));
    // Beast encodes the version as major*10+minor, so only 1.0 and 1.1 pass.
    if (version != 10 && version != 11) {
      status_ = 505;
      ec = bhttp::error::bad_version;
      return;
    }
    req_->version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::string_view t = View(target);
    if (!t.empty() && t[0] == '/') {
      req_->target = std::string(t);
    } else if (t == "*" && req_->method == "OPTIONS") {
      req_->target = "*";
    } else if (StartsWithFold(t, "http://") || StartsWithFold(t, "https://")) {
      // The absolute form: its authority stands in for the Host header.
      std::string_view rest = t.substr(t.find("//") + 2);
      size_t end = rest.find_first_of("/?");
      absolute_host_ = std::string(rest.substr(0, end));
      if (absolute_host_.empty()) return Refuse(400, ec);
      std::string origin(end == std::string_view::npos ? "" : rest.substr(end));
      if (origin.empty() || origin[0] == '?') origin.insert(0, "/");
      req_->target = std::move(origin);
    } else {
      return Refuse(400, ec);
    }
    std::string_view raw = req_->target;
    // The path is the target up to the first '?', percent-decoded.
    raw = raw.substr(0, raw.find('?'));
    std::optional<std::string> decoded = Unescape(raw, false);
    // A bad escape keeps the raw path; the listener's path check refuses it.
    req_->path = decoded ? std::move(*decoded) : std::string(raw);
  }

  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    // Header and trailer fields share one count, so trailers cannot go past the bound that headers
    // left.
    if (++fields_ > limits_.max_header_fields) {
      status_ = 431;
      ec = bhttp::error::header_limit;
      return;
    }
    if (header_done_) return;  // trailer fields are checked by the parser and dropped
    std::string_view v = View(value);
    switch (f) {
      case bhttp::field::content_length:
        // Digits only, and one value however often it is repeated.
        if (!AllDigits(v) || v.size() > 18) return Refuse(400, ec);
        // Repeats are accepted only when they are byte-for-byte the same as the first value.
        if (!content_length_.empty() && content_length_ != v) return Refuse(400, ec);
        content_length_ = std::string(v);
        break;
      case bhttp::field::transfer_encoding:
        // Only "chunked" alone is understood; anything else could frame the
        // body differently for another reader.
        if (transfer_encoding_ || !EqualFoldAscii(v, "chunked")) return Refuse(400, ec);
        transfer_encoding_ = true;
        break;
      case bhttp::field::host:
        if (++hosts_ > 1) return Refuse(400, ec);
        break;
      case bhttp::field::expect:
        if (EqualFoldAscii(v, "100-continue")) expect_continue_ = true;
        break;
      default:
        break;
    }
    req_->headers.emplace(std::string(View(name)), std::string(v));
  }

  void on_header_impl(error_code& ec) override {
    header_done_ = true;
    // An absolute-form authority replaces any Host header; without one, HTTP/1.1 needs exactly one
    // Host, while HTTP/1.0 may have none.
    if (!absolute_host_.empty()) {
      req_->headers.erase("Host");
      req_->headers.emplace("Host", absolute_host_);
    } else if (hosts_ == 0 && req_->version == "HTTP/1.1") {
      return Refuse(400, ec);
    }
  }

  // A body of known length is read into one buffer of that length; a
  // chunked one past kBlock goes into blocks joined at its end, so that no
  // body ever holds a half-copied twice-sized buffer.
  static constexpr size_t kBlock = 1 << 20;

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Reserves only a declared length within the cap; if allocation fails, the body grows as bytes
    // arrive.
    if (length && *length <= cap_) {
      try {
        req_->body.reserve(static_cast<size_t>(*length));
      } catch (const std::bad_alloc&) {
        // Grown as it comes instead.
      }
    }
  }

  size_t Append(beast::string_view body, error_code& ec) {
    // Going past the cap sets over_cap_ so FeedBody answers 413, and reports 0 bytes consumed.
    if (received_ + body.size() > cap_) {
      over_cap_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    received_ += body.size();
    // Known-length bodies, and chunked bodies up to kBlock, append directly. With 900 KiB already
    // held, a 200 KiB chunk goes to a new block, and the blocks follow the held bytes at the
    // finish.
    if (blocks_.empty() && (!chunked() || req_->body.size() + body.size() <= kBlock)) {
      req_->body.append(body.data(), body.size());
      return body.size();
    }
    std::string_view rest(body.data(), body.size());
    while (!rest.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      std::string& b = blocks_.back();
      size_t n = std::min(rest.size(), kBlock - b.size());
      b.append(rest.data(), n);
      rest.remove_prefix(n);
    }
    return body.size();
  }

  void on_finish_impl(error_code&) override {
    if (blocks_.empty()) return;
    // One reserve of the full size, then each block is appended and freed by swapping with an
    // empty string.
    req_->body.reserve(static_cast<size_t>(received_));
    for (std::string& b : blocks_) {
      req_->body.append(b);
      std::string().swap(b);
    }
    blocks_.clear();
  }

  uint64_t received_ = 0;
  std::vector<std::string> blocks_;

  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Append(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Append(body, ec);
  }

};

RequestParser::RequestParser(Request* req, const RequestLimits& limits)
    : impl_(std::make_unique<Impl>(req, limits)) {
  // The scanner already bounds the head to max_head_bytes; Beast's own limit sits a few bytes
  // above it.
  impl_->header_limit(static_cast<std::uint32_t>(limits.max_head_bytes + 4));
  // No Beast body limit; the cap is enforced per call in Append.
  impl_->body_limit(boost::none);
}

RequestParser::~RequestParser() = default;

int RequestParser::ParseHead(std::string_view head) {
  // A well-formed version other than 1.x is answered 505.
  std::string_view line = head.substr(0, head.find("\r\n"));
  // rfind gives npos when the line has no space, and npos + 1 wraps to 0, so the whole line is
  // taken. "GET / HTTP/2.0" yields "HTTP/2.0" and 505.
  std::string_view version = line.substr(line.rfind(' ') + 1);
  if (version.size() == 8 && StartsWith(version, "HTTP/") && version[5] >= '0' && version[5] <= '9' &&
      version[5] != '1' && version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    return 505;
  }
  error_code ec;
  size_t n = impl_->put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec) {
    if (impl_->status_ != 0) return impl_->status_;
    return ec == bhttp::error::header_limit ? 431 : 400;
  }
  // The head must be consumed in full, with the header complete.
  if (!impl_->is_header_done() || n != head.size()) return 400;
  // Only meaningful while a body is still expected; a request whose head ends it needs no 100
  // Continue.
  expect_continue_ = impl_->expect_continue_ && !impl_->is_done();
  // Eager mode lets later puts decode as much of the body as the buffer holds.
  impl_->eager(true);
  return 0;
}

bool RequestParser::chunked() const { return impl_->chunked(); }

std::optional<uint64_t> RequestParser::content_length() const {
  boost::optional<std::uint64_t> n = impl_->content_length();
  if (!n) return std::nullopt;
  return *n;
}

bool RequestParser::keep_alive() const { return impl_->keep_alive(); }

bool RequestParser::body_done() const { return impl_->is_done(); }

size_t RequestParser::FeedBody(std::string_view data, uint64_t cap, int* status) {
  // Nothing is consumed and `*status` is untouched once the body is done or no bytes are given.
  if (impl_->is_done() || data.empty()) return 0;
  impl_->cap_ = cap;
  error_code ec;
  size_t n = impl_->put(boost::asio::buffer(data.data(), data.size()), ec);
  // need_more is no failure: the caller keeps the unconsumed bytes and calls again with more.
  if (ec == bhttp::error::need_more) return n;
  if (ec) {
    // The cap is checked first, so an overrun is answered 413 rather than Beast's generic error.
    if (impl_->over_cap_) {
      *status = 413;
    } else {
      *status = impl_->status_ != 0 ? impl_->status_ : 400;
    }
  }
  return n;
}

}  // namespace tq::http_internal
