/*
 * Tests the HTTP/1.1 request reader in its two stages. HeadScanner finds where the request head
 * ends in a buffer, skipping leading empty lines and refusing oversized heads. RequestParser
 * parses that head into a Request, then takes the body through repeated FeedBody calls. ReadOne
 * drives both stages on a buffer given all at once. It records the refusal status, the request,
 * how many bytes were used and whether the connection stays open.
 */
#include "core/internal/http_request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tq::http_internal {
namespace {

// What reading one request from `bytes` (all at once) gives.
struct Outcome {
  int status = 0;      // 0: read, else the refusal
  bool complete = false;
  Request req;
  size_t consumed = 0;  // bytes of the request, head and body
  bool keep_alive = false;
};

// Runs the stages in the order they need. Scan comes first, and only on kComplete is the head,
// which starts after skip() bytes of empty lines, handed to ParseHead. The body is then fed from
// the bytes after the head until it is done, refused, or a call takes nothing. cap is the body
// byte limit passed to every FeedBody. On kNeedMore, status stays 0 and complete stays false.
Outcome ReadOne(const std::string& bytes, uint64_t cap = 1 << 20, RequestLimits limits = {}) {
  Outcome out;
  HeadScanner scanner(limits);
  HeadScanner::State st = scanner.Scan(bytes);
  if (st == HeadScanner::State::kRefused) {
    out.status = scanner.status();
    return out;
  }
  if (st == HeadScanner::State::kNeedMore) return out;
  RequestParser parser(&out.req, limits);
  out.status = parser.ParseHead(std::string_view(bytes).substr(scanner.skip(), scanner.head_size()));
  if (out.status != 0) return out;
  out.consumed = scanner.skip() + scanner.head_size();
  std::string_view rest = std::string_view(bytes).substr(out.consumed);
  // FeedBody may take only part of rest per call, so the loop keeps feeding. If n is 0 while the
  // body is unfinished, more bytes would be needed, and none come in this helper.
  while (!parser.body_done() && !rest.empty()) {
    size_t n = parser.FeedBody(rest, cap, &out.status);
    if (out.status != 0) return out;
    if (n == 0) break;
    rest.remove_prefix(n);
    out.consumed += n;
  }
  out.complete = parser.body_done();
  out.keep_alive = parser.keep_alive();
  return out;
}

// Framing that could be read two ways is refused with 400. This includes Content-Length with
// Transfer-Encoding in either order, repeated or listed lengths, and hex or signed lengths. It
// also includes any Transfer-Encoding but a single chunked, a blank before the colon, folded
// lines, and bare LF. The 19-hex-digit chunk size is 76 bits, more than 64 bits hold. Only a wrong
// version gets 505.
TEST(RequestParser, RefusesAmbiguousFraming) {
  const std::string kHead = "POST /p HTTP/1.1\r\nHost: x\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } kCases[] = {
      {"CL and TE", kHead + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE and CL", kHead + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two CLs", kHead + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"CL list", kHead + "Content-Length: 3, 3\r\n\r\nabc", 400},
      {"hex CL", kHead + "Content-Length: 0x39\r\n\r\n", 400},
      {"signed CL", kHead + "Content-Length: +5\r\n\r\nabcde", 400},
      {"negative CL", kHead + "Content-Length: -1\r\n\r\n", 400},
      {"two TEs", kHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE list", kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE not chunked", kHead + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"blank before colon", kHead + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded line", kHead + "X-A: 1\r\n  more\r\n\r\n", 400},
      {"tab folded line", kHead + "X-A: 1\r\n\tmore\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"bare LF in fields", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", 400},
      {"bad chunk size", kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"huge chunk size", kHead + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400},
      {"blank in name", "GET / HTTP/1.1\r\nHost: x\r\nX A: y\r\n\r\n", 400},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a") + '\0' + "b\r\n\r\n", 400},
      {"relative target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"no version", "GET /\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ReadOne(c.bytes).status, c.status) << c.name;
  }
}

// The limits are a 1024-byte head, 10 header fields and a 256-byte request line. Host plus ten X-
// fields is eleven fields, one too many, which gives 431. Host plus nine is exactly ten and
// passes.
TEST(RequestParser, BoundsTheHead) {
  RequestLimits limits;
  limits.max_head_bytes = 1024;
  limits.max_header_fields = 10;
  limits.max_request_line = 256;
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(ReadOne(many + "\r\n", 0, limits).status, 431);
  // The 1100-byte value alone is longer than the whole 1024-byte head limit.
  EXPECT_EQ(ReadOne("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100, 'a') + "\r\n\r\n", 0, limits).status,
            431);
  // Refused as soon as the bound is passed, without waiting for the end.
  EXPECT_EQ(ReadOne("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1100, 'a'), 0, limits).status, 431);
  // The 300-byte target passes the 256-byte request line limit before the line ends, so the answer
  // is 414, not 431.
  EXPECT_EQ(ReadOne("GET /" + std::string(300, 'a'), 0, limits).status, 414);
  std::string nine = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 9; ++i) nine += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(ReadOne(nine + "\r\n", 0, limits).status, 0);
}

// An unusual method is accepted. target keeps its escapes, while path is percent-decoded with the
// query dropped. Header names match in any case. Values keep quotes, backslashes, semicolons and
// escapes but lose the blanks around them. An empty value still counts as a present header.
TEST(RequestParser, KeepsHeaderValuesAndMethodsAsSent) {
  Outcome o = ReadOne(
      "PROPFIND /a%20b/c?x=%41&y HTTP/1.1\r\nHost: h\r\n"
      "Cookie: tq_uname=%E7%AE%A1 \"q\", a;b\\c\r\nX-Empty:\r\nx-mixed-CASE:  v  \r\n\r\n");
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.req.method, "PROPFIND");
  EXPECT_EQ(o.req.target, "/a%20b/c?x=%41&y");
  EXPECT_EQ(o.req.path, "/a b/c");
  EXPECT_EQ(o.req.get_header_value("cookie"), "tq_uname=%E7%AE%A1 \"q\", a;b\\c");
  EXPECT_TRUE(o.req.has_header("X-Empty"));
  EXPECT_EQ(o.req.get_header_value("X-Mixed-Case"), "v");
  EXPECT_TRUE(o.keep_alive);

  // HTTP/1.0 without a Host header is accepted. With no Connection header it does not keep the
  // connection alive.
  Outcome trace = ReadOne("TRACE / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(trace.status, 0);
  EXPECT_EQ(trace.req.method, "TRACE");
  EXPECT_FALSE(trace.keep_alive);

  // The absolute form names the host itself.
  Outcome abs = ReadOne("GET http://docs.example.com/p?q=1 HTTP/1.1\r\nHost: other\r\n\r\n");
  // An absolute-form target is cut to path and query. Its host replaces the Host header sent,
  // leaving exactly one Host value.
  ASSERT_EQ(abs.status, 0);
  EXPECT_EQ(abs.req.target, "/p?q=1");
  EXPECT_EQ(abs.req.get_header_value("Host"), "docs.example.com");
  EXPECT_EQ(abs.req.get_header_value_count("Host"), 1u);
}

// Besides body contents, the cases below check where consumed stops, since bytes after the body
// belong to the next request.
TEST(RequestParser, BodiesPlainChunkedAndAbsent) {
  // No Content-Length and no Transfer-Encoding: an empty body, done at once.
  Outcome none = ReadOne("POST /p HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(none.status, 0);
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(none.req.body, "");

  // A GET with a Content-Length has its body read, never a second request.
  const std::string inner = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  // This GET's body is itself a full request. Content-Length makes it body, and NEXT is left
  // unread.
  Outcome get = ReadOne("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
                        "\r\n\r\n" + inner + "NEXT");
  ASSERT_EQ(get.status, 0);
  EXPECT_TRUE(get.complete);
  EXPECT_EQ(get.req.body, inner);

  // Chunk sizes are hex (A is 10), extensions after the semicolon are ignored, and the chunked
  // keyword matches in any case. The three bytes GET after the final empty line are not consumed,
  // which the consumed + 3 check shows.
  Outcome chunked = ReadOne(
      "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\nGET");
  ASSERT_EQ(chunked.status, 0);
  EXPECT_TRUE(chunked.complete);
  EXPECT_EQ(chunked.req.body, "abc0123456789");
  EXPECT_FALSE(chunked.req.has_header("X-Trailer"));  // trailers are dropped
  EXPECT_EQ(chunked.consumed + 3, std::string("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                              "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\nGET")
                                      .size());
}

// 50 chunks of 65536 bytes (hex 10000) make 3,276,800 bytes. That is under the 4 MiB cap, so it is
// read whole, but over the 3 MiB cap of 3,145,728, so it is refused with 413.
TEST(RequestParser, LargeChunkedBodyArrivesWhole) {
  std::string body;
  std::string bytes = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 50; ++i) {
    std::string chunk(65536, static_cast<char>('a' + i % 26));
    body += chunk;
    bytes += "10000\r\n" + chunk + "\r\n";
  }
  bytes += "0\r\n\r\n";
  Outcome o = ReadOne(bytes, 4 << 20);
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.req.body.size(), body.size());
  EXPECT_TRUE(o.req.body == body);
  EXPECT_EQ(ReadOne(bytes, 3 << 20).status, 413);
}

// The cap is inclusive: a 10-byte body passes with cap 10 and fails with cap 9. For a chunked body
// the decoded total counts. Two 5-byte chunks each fit under 9, but their total of 10 does not.
TEST(RequestParser, StopsAtTheCap) {
  EXPECT_EQ(ReadOne("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 9).status, 413);
  EXPECT_EQ(ReadOne("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 10).status, 0);
  EXPECT_EQ(ReadOne("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n",
                    9)
                .status,
            413);
}

// Scan is called again on the same buffer after bytes are appended, and reports kNeedMore until
// the blank line arrives. The four leading bytes are two empty lines, reported by skip().
// head_size() runs from the request line through the blank line, leaving rest outside.
TEST(HeadScanner, SkipsEmptyLinesAndResumes) {
  RequestLimits limits;
  HeadScanner s(limits);
  std::string buf = "\r\n\r\nGET / HT";
  EXPECT_EQ(s.Scan(buf), HeadScanner::State::kNeedMore);
  buf += "TP/1.1\r\nHost: x\r\n";
  EXPECT_EQ(s.Scan(buf), HeadScanner::State::kNeedMore);
  buf += "\r\nrest";
  ASSERT_EQ(s.Scan(buf), HeadScanner::State::kComplete);
  EXPECT_EQ(s.skip(), 4u);
  EXPECT_EQ(buf.substr(s.skip(), s.head_size()), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

}  // namespace
}  // namespace tq::http_internal
