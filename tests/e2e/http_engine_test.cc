// The HTTP listener of the real binary, spoken to with raw bytes over a
// socket where a client library would hide what happens: strict framing,
// refusals that close the connection, pipelining, body limits, any method,
// time-outs, compression, close-on-exec sockets and the port checks.
#include <arpa/inet.h>
#include <brotli/decode.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "admin/password.h"
#include "core/database.h"
#include "core/json.h"
#include "core/schema.h"
#include "harness.h"

namespace tq::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One parsed answer: the status code, the head (status line plus every header line, each ending in
// CRLF, without the blank line) and the body as raw bytes.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  // Matches a header name case-insensitively by lowercasing the head and searching for CRLF + name
  // + colon, so the status line can never match; the value is then cut from the unlowered head at
  // the same offsets. Only the first matching line counts, only leading blanks are trimmed, and a
  // missing header gives "".
  std::string Header(const std::string& name) const {
    std::string lower_head;
    for (char c : head) lower_head.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    std::string key = "\r\n";
    for (char c : name) key.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
    key += ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

// One raw client connection.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  // Loops until every byte is sent, because send may take only part of the data. MSG_NOSIGNAL
  // makes a write to a connection the server already closed fail with false instead of raising
  // SIGPIPE.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next answer (a HEAD answer has no body); nothing when the
  // connection ends or nothing comes within `ms`.
  std::optional<Answer> Next(bool head_only = false, int ms = 5000) {
    // Bytes after one answer stay in buf_, so pipelined answers that arrive in a single recv are
    // split one by one across calls.
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(ms)) return std::nullopt;
    }
    Answer a;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // The status code starts at offset 9, right after "HTTP/1.1 ": "HTTP/1.1 403 Forbidden" gives
    // 403. An interim "100 Continue" has no Content-Length, so it comes back with an empty body.
    a.status = std::atoi(a.head.c_str() + 9);
    std::string cl = a.Header("Content-Length");
    // Only Content-Length frames the body. A HEAD answer keeps its Content-Length header but has
    // no body, so head_only forces a length of 0 and the next answer stays in the buffer.
    size_t length = head_only || cl.empty() ? 0 : std::stoul(cl);
    while (buf_.size() < length) {
      if (!Fill(ms)) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // True when the server ends the connection within `ms` without sending
  // anything more.
  bool Closed(int ms = 5000) {
    // Unread bytes mean the server sent more than the test consumed, so this counts as not closed.
    // That is how a smuggled request that did get answered is caught.
    if (!buf_.empty()) return false;
    char c;
    pollfd p{fd_, POLLIN, 0};
    // A timeout counts as still open. A recv of 0 (orderly close) or a reset counts as closed; any
    // data byte read here does not.
    if (poll(&p, 1, ms) <= 0) return false;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // Waits at most ms for readable data, then appends one recv of up to 64 KiB to buf_. Returns
  // false on timeout, end of stream or error.
  bool Fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Window bits 15+16 accept only the gzip wrapper. Output is capped at 1 MiB and decoded in one
// Z_FINISH call; unless the whole stream ends inside that, the result is empty, so a bad or
// oversized body never equals the expected text.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

// Same 1 MiB cap as Gunzip; a failure or overflow gives "", which makes the comparison fail.
std::string Unbrotli(const std::string& in) {
  std::string out(1 << 20, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "";
  }
  out.resize(n);
  return out;
}

// 150 rules of 30 to 32 bytes each: 10×30 + 90×31 + 50×32 = 4690 bytes. That is large enough for
// the server to compress, unlike the 17-byte site.css.
std::string BigCSS() {
  std::string s;
  for (int i = 0; i < 150; ++i) s += ".c" + std::to_string(i) + "{color:#123;margin:0 auto}\n";
  return s;
}

// Sets environment variables for the servers started while it lives.
class ScopedEnv {
 public:
  // setenv overwrites any existing value and the destructor unsets the variable. name_ keeps only
  // the pointer, so the name must outlive the object; string literals are used.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// One server and one working folder are shared by every HttpEngine test, started once per suite.
// Tests must not depend on each other's connections or leave state the others read.
class HttpEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    port_ = FreePort();
    WriteConfig(*dir_, port_);
    // The static files and data/x.db give the tests known answers. The body "body{color:#123}\n"
    // is 17 bytes, and the tests compare against that length.
    dir_->Write("static/css/site.css", "body{color:#123}\n");
    dir_->Write("static/css/big.css", BigCSS());
    dir_->Write("data/x.db", "db");
    // Only template, language and install are linked from the source tree; static holds just the
    // files written above.
    for (const char* d : {"template", "language", "install"}) {
      std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/" + d,
                                                dir_->path() + "/" + d);
    }
    // The constructor waits for the port to accept connections; each test asserts ready() or
    // relies on it through its answers.
    server_ = new ServerProcess(dir_->path(), port_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static TempDir* dir_;
  static int port_;
  static ServerProcess* server_;
};

TempDir* HttpEngine::dir_ = nullptr;
int HttpEngine::port_ = 0;
ServerProcess* HttpEngine::server_ = nullptr;

// Each of these is answered with a refusal carrying the security headers,
// then the connection closes: whatever followed is never read as a request.
TEST_F(HttpEngine, RefusesAmbiguousRequestsAndCloses) {
  ASSERT_TRUE(server_->ready()) << server_->Log();
  const std::string kPost = "POST /api/search HTTP/1.1\r\nHost: x\r\n";
  const std::string kSmuggled = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } kCases[] = {
      {"CL and TE", kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE and CL", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two different CLs", kPost + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc", 400},
      {"hex CL", kPost + "Content-Length: 0x39\r\n\r\n", 400},
      {"signed CL", kPost + "Content-Length: +3\r\n\r\nabc", 400},
      {"two TEs", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"TE not chunked", kPost + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"blank before colon", kPost + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded header", "GET /data HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\n\r\n", 400},
      {"bad chunk size", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bare LF", "GET /data HTTP/1.1\nHost: x\n\n", 400},
      {"two Hosts", "GET /data HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2.0", "GET /data HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header block over 32 KiB", "GET /data HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33000, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : kCases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.connected()) << c.name;
    // The smuggled GET follows each case on the same connection. Closed() below then proves it was
    // never parsed or answered as a second request.
    conn.Send(c.bytes + kSmuggled);
    std::optional<Answer> a = conn.Next();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << "\n" << a->head;
    EXPECT_EQ(a->Header("X-Frame-Options"), "SAMEORIGIN") << c.name;
    EXPECT_EQ(a->Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(a->Header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.Closed()) << c.name;
  }
}

// About 18,900 bytes in all (2000 lines of 7 to 10 bytes), under the 32 KiB head limit. So the 431
// comes from the line count, and it arrives even though the head never ends.
TEST_F(HttpEngine, ManyHeaderLinesAreRefusedWithoutReadingThemAll) {
  Conn conn(port_);
  std::string head = "GET /data HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 2000; ++i) head += "X" + std::to_string(i) + ": v\r\n";
  conn.Send(head);  // and never ends
  std::optional<Answer> a = conn.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431);
  EXPECT_EQ(a->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_TRUE(conn.Closed());
}

// The GET's Content-Length body is a whole request. If that body were parsed as a request, the
// second answer would be 200 for site.css instead of 404 for none.css.
TEST_F(HttpEngine, GetBodyIsReadNeverTakenForARequest) {
  const std::string inner = "GET /static/css/site.css HTTP/1.1\r\nHost: x\r\n\r\n";
  Conn conn(port_);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner +
            "GET /static/none.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::optional<Answer> first = conn.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 403);
  std::optional<Answer> second = conn.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_TRUE(conn.Closed());
}

TEST_F(HttpEngine, AnyMethodReachesTheRouter) {
  const struct {
    const char* request;
    int status;
    const char* body;
  } kCases[] = {
      {"PROPFIND /data HTTP/1.1\r\nHost: x\r\n\r\n", 403, "Forbidden\n"},
      {"TRACE /static/none.css HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
      {"OPTIONS /data/x.db HTTP/1.1\r\nHost: x\r\n\r\n", 403, "Forbidden\n"},
      // No Content-Length and no body: an empty body, answered at once.
      {"POST /api/search HTTP/1.1\r\nHost: x\r\n\r\n", 503, nullptr},
      {"PUT /api/search HTTP/1.1\r\nHost: x\r\n\r\n", 503, nullptr},
      {"PATCH /api/search HTTP/1.1\r\nHost: x\r\n\r\n", 503, nullptr},
  };
  // Unknown methods such as PROPFIND and TRACE are routed like GET and get the router's usual 403
  // or 404 text. POST, PUT and PATCH without a length are answered at once instead of waiting for
  // a body.
  for (const auto& c : kCases) {
    Conn conn(port_);
    conn.Send(c.request);
    std::optional<Answer> a = conn.Next(false, 3000);
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    if (c.body != nullptr) {
      EXPECT_EQ(a->body, c.body) << c.request;
    }
    // The server keeps these connections alive and does not send a Connection header for that.
    EXPECT_TRUE(a->Header("Connection").empty()) << c.request;  // kept alive
  }
}

TEST_F(HttpEngine, PipelinedRequestsAreAnsweredInOrder) {
  Conn conn(port_);
  // Five requests in one write. The chunked body "2\r\nab\r\n0\r\n\r\n" must be consumed exactly,
  // or the last request would be misread.
  conn.Send(
      "GET /data HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /static/css/site.css HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /static/css/site.css HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/search HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
      "GET /a/../static/ HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> a = conn.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);
  a = conn.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "body{color:#123}\n");
  // The HEAD answer is read head-only: Content-Length 17 is declared, but no body follows.
  a = conn.Next(true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Header("Content-Length"), "17");
  a = conn.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
  a = conn.Next();
  ASSERT_TRUE(a);
  // The dot segment resolves to /static/ and is answered with a redirect there, not a folder
  // listing.
  EXPECT_EQ(a->status, 301);
  EXPECT_EQ(a->Header("Location"), "/static/");
}

TEST_F(HttpEngine, KeepAliveFollowsTheVersionAndConnectionHeader) {
  Conn old(port_);
  // HTTP/1.0 without Host is accepted. It is kept alive only when asked for with keep-alive, and
  // otherwise closes after the answer.
  old.Send("GET /data HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /data HTTP/1.0\r\n\r\n");
  std::optional<Answer> kept = old.Next();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Header("Connection"), "keep-alive");
  std::optional<Answer> last = old.Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(old.Closed());

  Conn closing(port_);
  // After Connection: close the second pipelined request must go unanswered, which Closed() checks
  // because buf_ must stay empty.
  closing.Send("GET /data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> a = closing.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_TRUE(closing.Closed());
}

TEST_F(HttpEngine, ExpectContinueThenTheAnswer) {
  Conn conn(port_);
  // The server must send the interim 100 before the body, and the test sends the 5 body bytes only
  // after reading it.
  conn.Send("POST /api/search HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::optional<Answer> cont = conn.Next();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  conn.Send("hello");
  std::optional<Answer> a = conn.Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
}

TEST_F(HttpEngine, BodiesOverTheLimitsAreRefusedBeforeTheyAreRead) {
  // Over the server-wide limit by its Content-Length: refused before a
  // single body byte is sent (no 100 Continue either).
  {
    Conn conn(port_);
    // 1610612736 bytes is 1.5 GiB, above the server-wide limit. Only the head is sent, and the 413
    // must come back in place of a 100 Continue.
    conn.Send("POST /api/search HTTP/1.1\r\nHost: x\r\nContent-Length: 1610612736\r\nExpect: 100-continue\r\n\r\n");
    std::optional<Answer> a = conn.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "413 Payload Too Large\n");
    EXPECT_EQ(a->Header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_TRUE(conn.Closed());
  }
  // The sign-in API's own cap, from Content-Length and while a chunked
  // body streams in; answered in the API's JSON form.
  const std::string kJSON413 = "{\"success\":false,\"error_code\":413,\"message\":\"request body too large\"}\n";
  {
    Conn conn(port_);
    conn.Send("POST /api/captcha HTTP/1.1\r\nHost: x\r\nContent-Length: 1610612736\r\n\r\n");
    std::optional<Answer> a = conn.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, kJSON413);
    EXPECT_TRUE(conn.Closed());
  }
  {
    Conn conn(port_);
    // 70000 bytes is over the sign-in endpoint's own cap but under the server-wide limit, so the
    // JSON form of the 413 shows the endpoint's check ran.
    conn.Send("POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n");
    std::optional<Answer> a = conn.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, kJSON413);
    EXPECT_TRUE(conn.Closed());
  }
  {
    Conn conn(port_);
    conn.Send("POST /api/admin/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk is 0x1000 = 4096 bytes, and 17 of them make 69632 bytes. The loop stops early
    // once Send fails, because the server may close mid-stream; the 413 is already buffered or on
    // its way either way.
    std::string chunk = "1000\r\n" + std::string(4096, 'a') + "\r\n";
    for (int i = 0; i < 17 && conn.Send(chunk); ++i) {
    }
    std::optional<Answer> a = conn.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, kJSON413);
    EXPECT_EQ(a->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a->Header("X-Frame-Options"), "SAMEORIGIN");
  }
}

// Each Accept-Encoding case is sent twice on one connection. br wins when offered, q=0 excludes
// br, and identity or no header means no Content-Encoding, while Vary is still sent.
TEST_F(HttpEngine, CompressesTextAnswersTheClientAccepts) {
  const std::string css = BigCSS();
  const struct {
    const char* accept;
    const char* encoding;
  } kCases[] = {
      {"gzip, deflate, br", "br"}, {"gzip", "gzip"}, {"br;q=0, gzip;q=0.5", "gzip"}, {"identity", ""}, {nullptr, ""},
  };
  for (const auto& c : kCases) {
    Conn conn(port_);
    std::string req = "GET /static/css/big.css HTTP/1.1\r\nHost: x\r\n";
    if (c.accept != nullptr) req += std::string("Accept-Encoding: ") + c.accept + "\r\n";
    conn.Send(req + "\r\n" + req + "\r\n");
    for (int round = 0; round < 2; ++round) {  // the second comes from the kept form
      std::optional<Answer> a = conn.Next();
      ASSERT_TRUE(a) << c.encoding;
      EXPECT_EQ(a->status, 200);
      EXPECT_EQ(a->Header("Content-Encoding"), c.encoding) << (c.accept ? c.accept : "none");
      EXPECT_EQ(a->Header("Vary"), "Accept-Encoding");
      EXPECT_FALSE(a->Header("Last-Modified").empty());
      std::string encoding = c.encoding;
      // The body is decoded according to the expected encoding, so a wrong Content-Encoding has
      // already failed above and also fails here, since decoding yields "".
      std::string body = encoding == "br" ? Unbrotli(a->body) : encoding == "gzip" ? Gunzip(a->body) : a->body;
      EXPECT_EQ(body, css) << encoding;
    }
  }
  // A range is never compressed; HEAD tells the compressed length.
  Conn conn(port_);
  // Five pipelined requests: a range, a full GET, a HEAD, the tiny file and a rendered page,
  // answered in that order.
  conn.Send("GET /static/css/big.css HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\nRange: bytes=0-9\r\n\r\n"
            "GET /static/css/big.css HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\n\r\n"
            "HEAD /static/css/big.css HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\n\r\n"
            "GET /static/css/site.css HTTP/1.1\r\nHost: x\r\nAccept-Encoding: br\r\n\r\n"
            "GET /install HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n");
  std::optional<Answer> range = conn.Next();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, css.substr(0, 10));
  EXPECT_TRUE(range->Header("Content-Encoding").empty());
  std::optional<Answer> get = conn.Next();
  std::optional<Answer> head = conn.Next(true);
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->Header("Content-Encoding"), "br");
  // HEAD must report the compressed length, so it equals the size of the br body just received for
  // the same file.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(get->body.size()));
  std::optional<Answer> tiny = conn.Next();
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->Header("Content-Encoding").empty());  // 17 bytes: not worth it
  // A page rendered from the linked templates is compressed too, not only static files.
  std::optional<Answer> page = conn.Next();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Encoding"), "br");
  EXPECT_NE(Unbrotli(page->body).find("<html"), std::string::npos);
}

TEST_F(HttpEngine, SlowAndIdleConnectionsHoldNoWorker) {
  std::vector<std::unique_ptr<Conn>> held;
  // Opens 400 connections. Every even one sends an unfinished head that ends inside a header
  // value, and every odd one sends nothing. The fresh request must still be served within 3 s.
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(held.back()->connected()) << i;
    if (i % 2 == 0) held.back()->Send("GET /data HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  Conn fresh(port_);
  fresh.Send("GET /static/css/site.css HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> a = fresh.Next(false, 3000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The slow ones can still finish their requests.
  held[0]->Send("1\r\n\r\n");
  std::optional<Answer> slow = held[0]->Next();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 403);
}

TEST_F(HttpEngine, SocketsAreCloseOnExec) {
  Conn conn(port_);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  // The request makes the accepted connection exist in the server before its descriptors are
  // inspected.
  ASSERT_TRUE(conn.Next());
  const std::string proc = "/proc/" + std::to_string(server_->pid());
  int sockets = 0;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Only descriptors whose /proc link target starts with "socket:" are checked.
    if (target.rfind("socket:", 0) != 0) continue;
    std::ifstream info(proc + "/fdinfo/" + e.path().filename().string());
    std::string key, flags;
    // fdinfo lists "key: value" pairs. The loop reads pairs until "flags:", whose value is octal,
    // and 02000000 is O_CLOEXEC on Linux.
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile (a connection of an earlier test)
    ++sockets;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << e.path() << " flags " << flags;
  }
  EXPECT_GE(sockets, 2);  // the listener and this connection
}

// Runs its own server, because the suite's server does not set max_request_size.
TEST(HttpLimits, ConfiguredRequestSizeIsEnforced) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config.json", "{\"server\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                               ",\"max_request_size\":2000}}");
  ServerProcess server(dir.path(), port);
  ASSERT_TRUE(server.ready()) << server.Log();
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } kCases[] = {
      {"at the limit", "POST /api/search HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'),
       503},
      {"one over", "POST /api/search HTTP/1.1\r\nHost: x\r\nContent-Length: 2001\r\n\r\n", 413},
      {"chunked over", "POST /api/search HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                           std::string(2000, 'a') + "\r\n1\r\na\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : kCases) {
    Conn conn(port);
    conn.Send(c.bytes);
    std::optional<Answer> a = conn.Next();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
  }
}

TEST(HttpTimeouts, SlowHeadsSlowBodiesAndIdleConnectionsAreDropped) {
  // idle 700 ms, head 1500 ms, body 1500 ms, write 5000 ms
  ScopedEnv env("TQ_TEST_HTTP_TIMEOUTS_MS", "700,1500,1500,5000");
  TempDir dir;
  int port = FreePort();
  WriteConfig(dir, port);
  dir.Write("data/x.db", "db");
  ServerProcess server(dir.path(), port, TQ_TEST_SERVER_BINARY);
  ASSERT_TRUE(server.ready()) << server.Log();

  // A head that trickles in is cut at its deadline, however steady the trickle.
  auto trickle = [](Conn& conn, const std::string& bytes) {
    auto start = Clock::now();
    for (char c : bytes) {
      if (!conn.Send(std::string(1, c))) break;
      if (conn.Closed(100)) return Clock::now() - start;
    }
    return Clock::duration::max();
  };
  {
    Conn conn(port);
    auto took = trickle(conn, "GET /data HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(60, 'a') + "\r\n\r\n");
    EXPECT_LT(took, std::chrono::seconds(4));
  }
  {
    Conn conn(port);
    conn.Send("POST /api/search HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n");
    // The same trickle on a 60-byte body (about 6 s if uncut) checks the body deadline once the
    // head is complete.
    auto took = trickle(conn, std::string(60, 'b'));
    EXPECT_LT(took, std::chrono::seconds(4));
  }
  // Idle: a connection that never sends, and one kept alive after an answer.
  {
    Conn quiet(port);
    // A connection that never sends, and one idle after an answer, are both closed within 4 s
    // under the 700 ms idle limit.
    EXPECT_TRUE(quiet.Closed(4000));
    Conn kept(port);
    kept.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<Answer> a = kept.Next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_TRUE(kept.Closed(4000));
  }
}

TEST(HttpListener, PortOutOfRangeIsFatal) {
  TempDir dir;
  dir.Write("config.json", "{\"server\":{\"host\":\"127.0.0.1\",\"port\":70000}}");
  // Port 0 tells the constructor not to wait for a port, since this server must exit. WaitExit
  // expects status 1 and the listen error in the log.
  ServerProcess server(dir.path(), 0);
  EXPECT_EQ(server.WaitExit(20), 1);
  EXPECT_NE(server.Log().find("listen tcp 127.0.0.1:70000: invalid port"), std::string::npos) << server.Log();
}

TEST(HttpListener, SecondServerOnThePortFails) {
  TempDir a, b;
  int port = FreePort();
  WriteConfig(a, port);
  WriteConfig(b, port);
  ServerProcess first(a.path(), port);
  ASSERT_TRUE(first.ready()) << first.Log();
  // Port 0 again: waiting on the port would succeed at once through the first server and wrongly
  // mark this one ready.
  ServerProcess second(b.path(), 0);
  EXPECT_EQ(second.WaitExit(20), 1);
  EXPECT_NE(second.Log().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
            std::string::npos)
      << second.Log();
  Conn conn(port);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> answer = conn.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);  // the first one still serves
}

// An administrator whose name holds non-ASCII characters, quotes, blanks,
// ",", ";", "\" and "%" signs in and stays signed in: the cookie comes back
// exactly as it was sent.
TEST(HttpHeaders, CookieValuesReachTheHandlerAsSent) {
  // The name mixes non-ASCII text, quotes, blanks, ",", ";", "\" and "%41"; each of these could be
  // changed if a cookie were split, unquoted or percent-decoded once too often.
  const std::string kName = "管理员 \"q\", a;b\\c%41";
  const std::string kPass = "correct-horse";
  TempDir dir;
  for (const char* d : {"template", "language", "install", "static"}) {
    std::filesystem::create_directory_symlink(std::string(TQ_SOURCE_DIR) + "/" + d, dir.path() + "/" + d);
  }
  dir.Write("data/.keep", "");
  // Builds the installed site by hand, as WriteInstalledSite does, because the administrator here
  // needs a custom name.
  auto db = initSQLite3FromPath("tq_", dir.path() + "/data/tolvanic.db", 1, 1);
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE(ApplyInstallSchema(db->get(), "sqlite3", std::string(TQ_SOURCE_DIR) + "/install").ok());
  ASSERT_TRUE((*db)->InsertPrepared("INSERT INTO tq_admins (username, password_hash, created_at, updated_at) "
                                    "VALUES (?, ?, 1, 1)",
                                    {kName, *admin::HashPassword(kPass)})
                  .ok());
  (void)(*db)->Close();
  dir.Write("cache/install.lock", "installed\n");
  dir.Write("docbase/guide/intro.md", "# Intro\n");
  int port = FreePort();
  std::string name_json = EncodeJSON(Json(kName));
  while (!name_json.empty() && name_json.back() == '\n') name_json.pop_back();
  WriteConfig(dir, port,
              "\"token\":{\"secret\":\"tq_e2e_secret\",\"expire\":3600},\"admin\":{\"username\":" +
                  name_json + "}");
  ServerProcess server(dir.path(), port, TQ_TEST_SERVER_BINARY);
  ASSERT_TRUE(server.ready()) << server.Log();

  // Raw bytes both ways: a client library would decode the cookie itself.
  Conn conn(port);
  conn.Send("GET /api/captcha HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> captcha = conn.Next();
  ASSERT_TRUE(captcha);
  // Reads the captcha key from the answer's data.key field. The login must use this key on the
  // same connection.
  std::string key = (*ParseJSON(captcha->body))["data"]["key"];
  Json body{{"username", kName}, {"password", kPass}, {"captcha", TQ_TEST_CAPTCHA_CODE}, {"captcha_key", key}};
  const std::string json = EncodeJSON(body);
  conn.Send("POST /api/admin/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(json.size()) + "\r\n\r\n" + json);
  std::optional<Answer> login = conn.Next();
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie;
  // Each "\r\nSet-Cookie: " prefix is 14 bytes. Only the name=value pair up to the first ";" is
  // kept, dropping the attributes, and the pairs are joined with "; " as a Cookie header.
  for (size_t at = login->head.find("\r\nSet-Cookie: "); at != std::string::npos;
       at = login->head.find("\r\nSet-Cookie: ", at + 1)) {
    size_t start = at + 14;
    if (!cookie.empty()) cookie += "; ";
    cookie += login->head.substr(start, login->head.find(';', start) - start);
  }
  // The cookie must carry the name's non-ASCII bytes percent-encoded.
  EXPECT_NE(cookie.find("%E7%AE%A1"), std::string::npos) << cookie;
  conn.Send("GET /admin HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
  std::optional<Answer> page = conn.Next();
  ASSERT_TRUE(page);
  // A 200 on /admin means the server decoded the cookie back to exactly the stored name and kept
  // the session.
  EXPECT_EQ(page->status, 200) << page->head << "\ncookie: " << cookie;
}

}  // namespace
}  // namespace tq::e2e
