// Reading one HTTP/1.x request from the bytes of a connection, without any
// I/O: finding the end of the head under its limits, parsing the head
// strictly (on Beast's parser, with the framing checks that keep one request
// from being read as two), and decoding the body, plain or chunked, under a
// byte cap. One parser per request; not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/http.h"

namespace tq::http_internal {

struct RequestLimits {
  size_t max_head_bytes = 32 * 1024;   // request line and header fields, blank line included
  size_t max_header_fields = 100;      // header lines (and trailer lines of a chunked body)
  size_t max_request_line = 8 * 1024;  // beyond: 414
};

// Looks for the end of a request head at the start of the buffered bytes,
// resuming where the last call stopped. Empty lines before the request line
// are skipped. Refusals: 400 for a line not ended by CRLF or a folded header
// line, 414 for an overlong request line, 431 for a head over its byte or
// line bound.
class HeadScanner {
 public:
  enum class State { kNeedMore, kComplete, kRefused };

  explicit HeadScanner(const RequestLimits& limits) : limits_(limits) {}

  // `data` holds every byte of the connection not yet consumed, starting at
  // the same place as in the last call (it may only have grown).
  State Scan(std::string_view data);

  size_t skip() const { return skip_; }            // leading empty-line bytes to drop
  size_t head_size() const { return head_size_; }  // kComplete: bytes of the head after skip()
  int status() const { return status_; }           // kRefused: the answer's status
  bool started() const { return pos_ > 0; }        // any byte of a request seen

 private:
  State Refuse(int status) {
    status_ = status;
    return State::kRefused;
  }

  const RequestLimits limits_;
  size_t skip_ = 0;
  size_t pos_ = 0;       // where the next unscanned line begins (from the buffer start)
  size_t lines_ = 0;     // lines of the head seen so far, the request line included
  size_t head_size_ = 0;
  int status_ = 0;
};

// One request: the head, then its body.
class RequestParser {
 public:
  RequestParser(Request* req, const RequestLimits& limits);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses a complete head (as HeadScanner found it) into the request.
  // Returns 0, or the status to refuse the request with (400, 431, 505).
  int ParseHead(std::string_view head);

  // Known after ParseHead.
  bool chunked() const;
  std::optional<uint64_t> content_length() const;
  bool keep_alive() const;
  bool expects_continue() const { return expect_continue_; }
  bool body_done() const;

  // Decodes body bytes that follow the head, appending them to the request
  // body. Returns the bytes consumed (fewer than given when more input is
  // needed first). `*status` becomes 400 on bad framing (a bad chunk size,
  // a bad trailer) and 413 as soon as the body passes `cap` bytes;
  // otherwise it is left 0.
  size_t FeedBody(std::string_view data, uint64_t cap, int* status);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  bool expect_continue_ = false;
};

}  // namespace tq::http_internal
