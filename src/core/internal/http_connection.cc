/*
 * Runs each client connection as a phase machine on its shard's I/O thread and hands requests to a
 * bounded worker pool. Process scans and parses a head and streams in any body. Dispatch then
 * answers on a worker, or inline for a quick request, and posts SendAnswer back to the I/O thread.
 * AfterAnswer then returns to Process, so pipelined requests are answered one at a time, in order.
 * Each phase sets the connection's one deadline, which the shard's Sweep enforces every 250 ms.
 * WorkerPool lets only a limited number of its threads run jobs at once, and BlockingWait frees a
 * slot around remote waits.
 */
#include "core/internal/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>

#include "core/file_server.h"
#include "core/http_front.h"
#include "core/log.h"
#include "core/strutil.h"

namespace tq::http_internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kStartBuffer = 4 * 1024;
constexpr size_t kBodyBuffer = 64 * 1024;
constexpr size_t kStreamChunk = 64 * 1024;
// Deadlines are enforced only by the sweep, so a connection may outlive its deadline by up to
// about this much.
constexpr std::chrono::milliseconds kSweepEvery{250};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Date: ..." for the current second, formatted once per second per thread.
const std::string& DateLine() {
  // A per-thread cache, so no lock is needed; the returned reference changes when this thread
  // calls again in a later second.
  thread_local time_t last = 0;
  thread_local std::string line;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    line = "Date: " + FormatHTTPDate(now) + "\r\n";
  }
  return line;
}

// These framing headers are dropped from a handler's answer and written by AnswerHead itself; a
// handler's "Connection: close" still closes the connection.
bool ListenerOwnsHeader(std::string_view name) {
  return EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Connection") || EqualFoldAscii(name, "Date") ||
         EqualFoldAscii(name, "Keep-Alive");
}

// CR, LF and NUL become spaces, so a name or value from a handler cannot end its header line early
// or add new lines.
void AppendClean(std::string* out, std::string_view s) {
  const size_t start = out->size();
  out->append(s);
  for (size_t i = start; i < out->size(); ++i) {
    char& c = (*out)[i];
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
}

// Extra time for a transfer at the minimum rate: 1 MiB at 16 KiB/s gives 1048576*1000/16384 =
// 64000 ms. A zero rate gives no extra time.
std::chrono::milliseconds RateAllowance(uint64_t bytes, uint64_t per_second) {
  if (per_second == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(bytes * 1000 / per_second);
}

}  // namespace

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string AnswerHead(Response& res, bool* close) {
  if (res.status < 0) res.status = 200;
  const int status = res.status;
  // 1xx, 204 and 304 answers carry no body: the body and stream are dropped, and no Content-Length
  // is written.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (bodiless) {
    res.body.clear();
    res.stream.reset();
    res.stream_length = 0;
  }
  // For a HEAD request the length of the full body is still written; send_body_ decides whether
  // the body goes out.
  const int64_t length = res.stream ? res.stream_length : static_cast<int64_t>(res.body.size());
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head.push_back(' ');
  head += ReasonPhrase(status);
  head += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (ListenerOwnsHeader(name)) {
      // `close` is only ever set here, never cleared; the value is lowercased first, so "Close"
      // counts too.
      if (EqualFoldAscii(name, "Connection") && Contains(AsciiLower(value), "close")) *close = true;
      continue;
    }
    AppendClean(&head, name);
    head += ": ";
    AppendClean(&head, value);
    head += "\r\n";
  }
  head += DateLine();
  if (!bodiless) {
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n";
  }
  if (*close) head += "Connection: close\r\n";
  // The head always ends with this blank line, and Head inserts its header before these last two
  // bytes.
  head += "\r\n";
  return head;
}

namespace {

thread_local WorkerPool* t_worker_pool = nullptr;  // the pool whose worker this thread is

}  // namespace

// At least one job may run at a time; the threads start at once and wait in Loop.
WorkerPool::WorkerPool(size_t threads, size_t running) : running_(std::max<size_t>(1, running)) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

void WorkerPool::Submit(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    // Wakes a worker only when a run slot is free. Otherwise, a worker that finishes its job
    // rechecks the queue before sleeping and takes this job.
    wake = active_ < running_;
  }
  if (wake) ready_.notify_one();
}

void WorkerPool::EnterBlocking() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The waiting job stops counting as running, so a queued job may start in its place.
    --active_;
    wake = !jobs_.empty() && active_ < running_;
  }
  if (wake) ready_.notify_one();
}

void WorkerPool::LeaveBlocking() {
  // Back at work at once, even above the limit for a moment: the job holds
  // what it waited for.
  std::lock_guard<std::mutex> lock(mu_);
  ++active_;
}

void WorkerPool::Loop() {
  t_worker_pool = this;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The predicate is checked before sleeping, so a job queued while this worker was busy is
    // taken without a notify.
    ready_.wait(lock, [this] { return !jobs_.empty() && active_ < running_; });
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The job is counted as running before the lock is released, so Submit and EnterBlocking see
    // the slot as taken.
    ++active_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      LogLine(std::string("http: worker job failed: ") + e.what());
    } catch (...) {
      LogLine("http: worker job failed");
    }
    job = nullptr;  // what the job held goes before the next one is taken
    lock.lock();
    --active_;
  }
}

}  // namespace tq::http_internal

namespace tq {

// The pool is recorded at construction, so the destructor leaves the same pool it entered. On
// threads that are not pool workers, both the constructor and the destructor do nothing.
BlockingWait::BlockingWait() : pool_(http_internal::t_worker_pool) {
  if (pool_ != nullptr) static_cast<http_internal::WorkerPool*>(pool_)->EnterBlocking();
}

BlockingWait::~BlockingWait() {
  if (pool_ != nullptr) static_cast<http_internal::WorkerPool*>(pool_)->LeaveBlocking();
}

}  // namespace tq

namespace tq::http_internal {

// One client connection: reads requests one after another, hands each to the
// worker pool and writes the answers in order.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shard& shard, tcp::socket socket, std::string peer_addr, int peer_port)
      : shard_(shard),
        shared_(shard.shared_),
        socket_(std::move(socket)),
        peer_addr_(std::move(peer_addr)),
        peer_port_(peer_port) {}

  ~Connection() { shard_.connections_.erase(this); }

  void Start() {
    shard_.connections_.insert(this);
    error_code ec;
    socket_.non_blocking(true, ec);  // reads after a wait never block the I/O thread
    if (ec) return Close();
    Process();
  }

  Clock::time_point deadline() const { return deadline_; }

  // The phase's deadline passed: the connection is dropped without an answer.
  void OnDeadline() { Close(); }

 private:
  // kHandler keeps no deadline, so the sweep never cuts a handler's run short; kClosed makes every
  // pending callback return at once.
  enum class Phase { kIdle, kHead, kBody, kHandler, kWrite, kLinger, kClosed };

  std::string_view Buffered() const {
    return std::string_view(in_.data() + in_begin_, in_end_ - in_begin_);
  }

  // Once everything is consumed, both offsets go back to 0, so the next read starts at the
  // buffer's front and ReleaseBuffer may free it.
  void Consume(size_t n) {
    in_begin_ += n;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  }

  // Makes room for the next read; false when the buffer is full at its bound.
  bool MakeRoom(size_t bound) {
    // Unread bytes move to the front, and a full buffer doubles up to `bound`: 4, 8, 16, 32, 64,
    // then 68 KiB for the default head bound.
    if (in_begin_ > 0) {
      std::copy(in_.begin() + static_cast<ptrdiff_t>(in_begin_),
                in_.begin() + static_cast<ptrdiff_t>(in_end_), in_.begin());
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_.size() < kStartBuffer) in_.resize(kStartBuffer);
    if (in_end_ < in_.size()) return true;
    if (in_.size() >= bound) return false;
    in_.resize(std::min(in_.size() * 2, bound));
    return true;
  }

  void Read() {
    if (phase_ == Phase::kIdle && in_end_ == 0) {
      // Between requests the connection holds no buffer: it waits until the
      // client sends, then reads what arrived.
      ReleaseBuffer();
      socket_.async_wait(tcp::socket::wait_read,
                         [self = shared_from_this()](const error_code& ec) { self->OnReadable(ec); });
      return;
    }
    // A head may buffer twice its limit plus 4 KiB, and a body 64 KiB; a buffer that is full at
    // its bound is refused with 431 or 400.
    const size_t bound = phase_ == Phase::kBody ? kBodyBuffer : shared_.limits.max_head_bytes * 2 + kStartBuffer;
    if (!MakeRoom(bound)) return Refuse(phase_ == Phase::kBody ? 400 : 431);
    socket_.async_read_some(
        asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  // The idle connection's socket has something to read (or an error).
  void OnReadable(const error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    // The buffer was released while idle; this gives it 4 KiB again, and since in_end_ is 0 the
    // read fills it from the front.
    MakeRoom(kStartBuffer);
    error_code rec;
    const size_t n = socket_.read_some(asio::buffer(in_.data(), in_.size()), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) return Read();
    OnRead(rec, n);
  }

  // Frees the input buffer when it holds nothing unread.
  void ReleaseBuffer() {
    if (in_end_ == 0) std::string().swap(in_);
  }

  void OnRead(const error_code& ec, size_t n) {
    if (phase_ == Phase::kClosed) return;
    if (ec) return Close();
    // While lingering, whatever arrives is dropped and another read is issued, until an error, end
    // of stream or the linger deadline closes the connection.
    if (phase_ == Phase::kLinger) {
      in_begin_ = in_end_ = 0;
      return LingerRead();
    }
    in_end_ += n;
    Process();
  }

  void Process() {
    const HttpTimeouts& t = shared_.options.timeouts;
    for (;;) {
      if (phase_ == Phase::kIdle || phase_ == Phase::kHead) {
        std::string_view data = Buffered();
        if (data.empty()) {
          phase_ = Phase::kIdle;
          deadline_ = Clock::now() + t.idle;
          return Read();
        }
        if (phase_ == Phase::kIdle) {
          phase_ = Phase::kHead;
          // The head deadline counts from the head's first byte, so a head sent slowly in pieces
          // must still be complete by then.
          deadline_ = Clock::now() + t.head;
          scanner_.emplace(shared_.limits);
        }
        HeadScanner::State st = scanner_->Scan(data);
        if (st == HeadScanner::State::kNeedMore) return Read();
        if (st == HeadScanner::State::kRefused) return Refuse(scanner_->status());
        if (!StartRequest()) return;
        continue;
      }
      if (phase_ == Phase::kBody) {
        std::string_view data = Buffered();
        if (!data.empty()) {
          int status = 0;
          // A 413 from FeedBody goes through TooLarge, so a cap's own answer can be used; any
          // other nonzero status is refused as it is.
          size_t n = parser_->FeedBody(data, body_limit_, &status);
          Consume(n);
          if (status == 413) return TooLarge();
          if (status != 0) return Refuse(status);
          if (parser_->body_done()) return Dispatch(nullptr, false);
          // A chunked body has no known length, so its deadline grows with the bytes received so
          // far.
          if (parser_->chunked()) SetBodyDeadline(req_->body.size());
        }
        return Read();
      }
      return;
    }
  }

  // Parses the head the scanner found; false when the connection moved on
  // (a refusal, a dispatch, a 100 Continue being written).
  bool StartRequest() {
    std::string_view data = Buffered();
    const size_t skip = scanner_->skip();
    const size_t size = scanner_->head_size();
    scanner_.reset();
    req_ = std::make_unique<Request>();
    req_->remote_addr = peer_addr_;
    req_->remote_port = peer_port_;
    parser_ = std::make_unique<RequestParser>(req_.get(), shared_.limits);
    int status = parser_->ParseHead(data.substr(skip, size));
    Consume(skip + size);
    if (status != 0) {
      Refuse(status);
      return false;
    }
    keep_alive_ = parser_->keep_alive();
    // The body limit is the smaller of the server-wide size and the endpoint's cap; for example,
    // 64 MiB and a 1 MiB cap give 1 MiB.
    cap_ = shared_.options.body_caps.Find(req_->method, req_->path);
    body_limit_ = shared_.options.max_request_size;
    if (cap_ != nullptr && cap_->max_bytes < body_limit_) body_limit_ = cap_->max_bytes;
    std::optional<uint64_t> length = parser_->content_length();
    // A declared length above the limit is refused before any body byte is read.
    if (length && *length > body_limit_) {
      TooLarge();
      return false;
    }
    if (parser_->body_done()) {
      Dispatch(nullptr, false);
      return false;
    }
    phase_ = Phase::kBody;
    body_start_ = Clock::now();
    SetBodyDeadline(length.value_or(0));
    // 100 Continue is sent only when the client asked for it, speaks HTTP/1.1 and has not already
    // started sending the body; the body is read after the write completes.
    if (parser_->expects_continue() && req_->version == "HTTP/1.1" && Buffered().empty()) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& ec, size_t) {
                          if (self->phase_ == Phase::kClosed) return;
                          if (ec) return self->Close();
                          self->Process();
                        });
      return false;
    }
    return true;
  }

  void SetBodyDeadline(uint64_t bytes) {
    const HttpTimeouts& t = shared_.options.timeouts;
    // Measured from body_start_, not from each read: a declared 1 MiB body gets 30 s plus 64 s in
    // all.
    deadline_ = body_start_ + t.body + RateAllowance(bytes, t.body_min_rate);
  }

  // Hands the request to the worker pool; `special` answers in place of the
  // handler (a cap's refusal) and closes the connection after.
  void Dispatch(const Handler* special, bool close) {
    phase_ = Phase::kHandler;
    // Bytes of a pipelined next request stay buffered; only an empty buffer is freed.
    ReleaseBuffer();
    deadline_ = Clock::time_point::max();
    // The connection closes after this answer when the caller asks for it or when the request did
    // not keep the connection alive.
    close_after_ = close || !keep_alive_;
    if (special == nullptr && shared_.options.quick && shared_.options.quick(*req_)) {
      std::function<void()> deferred;
      Answer(nullptr, &deferred);
      if (!deferred) return SendAnswer();
      // A static file's compressed form is made on a worker, then the
      // answer goes out with it.
      shared_.pool->Submit([self = shared_from_this(), deferred = std::move(deferred)]() mutable {
        try {
          deferred();
          CompressAnswer(*self->req_, self->res_, self->shared_.cache);
          // The head is rebuilt after compression so that it matches the compressed answer.
          self->head_out_ = self->Head(self->res_);
        } catch (const std::exception& e) {
          // A failure is logged, and the answer prepared so far is still sent.
          LogLine(std::string("http: compression failed: ") + e.what());
        }
        Connection* c = self.get();
        // SendAnswer is posted to the socket's executor, so every write happens on the
        // connection's I/O thread.
        asio::post(c->socket_.get_executor(), [self = std::move(self)] { self->SendAnswer(); });
      });
      return;
    }
    shared_.pool->Submit([self = shared_from_this(), special]() mutable {
      self->Answer(special, nullptr);
      Connection* c = self.get();
      asio::post(c->socket_.get_executor(), [self = std::move(self)] { self->SendAnswer(); });
    });
  }

  // Runs the handler and prepares the answer: on a worker, or on the I/O
  // thread for a quick request (then `defer` takes the compression work
  // that would block).
  void Answer(const Handler* special, std::function<void()>* defer) {
    const Request& req = *req_;
    Response res;
    try {
      // Headers are set before the handler runs; the 500 path starts over from an empty answer and
      // sets them again.
      ApplySecurityHeaders(req, res);
      if (special != nullptr) {
        (*special)(req, res);
      } else if (!RequestPathAcceptable(req)) {
        WritePlainError(res, 400, "400 Bad Request");
      } else {
        shared_.handler(req, res);
      }
      // An error status with no body of any kind goes through WritePlainError; a bare 404, for
      // example, gets the text "404 Not Found".
      if (res.status >= 400 && res.body.empty() && !res.stream && !res.shared_body) {
        WritePlainError(res, res.status,
                        std::to_string(res.status) + " " + ReasonPhrase(res.status));
      }
      CompressAnswer(req, res, shared_.cache, defer);
    } catch (const std::exception& e) {
      LogLine(std::string("http: handler failed: ") + e.what());
      res = Response();
      ApplySecurityHeaders(req, res);
      WritePlainError(res, 500, "500 Internal Server Error");
    } catch (...) {
      LogLine("http: handler failed");
      res = Response();
      ApplySecurityHeaders(req, res);
      WritePlainError(res, 500, "500 Internal Server Error");
    }
    send_body_ = req.method != "HEAD";
    head_out_ = Head(res);
    res_ = std::move(res);
  }

  // The answer head; an HTTP/1.0 client is told when the connection stays.
  std::string Head(Response& res) {
    std::string head = AnswerHead(res, &close_after_);
    // An HTTP/1.0 client keeps the connection only when told to, so the header goes just before
    // the final blank line.
    if (!close_after_ && req_ && req_->version == "HTTP/1.0") {
      head.insert(head.size() - 2, "Connection: keep-alive\r\n");
    }
    return head;
  }

  // The listener's own refusal, answered on the I/O thread; the connection
  // closes after it.
  void Refuse(int status) {
    Request none;
    Response res;
    // With no parsed request yet, the headers are set from an empty Request.
    ApplySecurityHeaders(req_ ? *req_ : none, res);
    WritePlainError(res, status, std::to_string(status) + " " + ReasonPhrase(status));
    close_after_ = true;
    send_body_ = !(req_ && req_->method == "HEAD");
    head_out_ = AnswerHead(res, &close_after_);
    res_ = std::move(res);
    SendAnswer();
  }

  void TooLarge() {
    // The partial body is freed at once. The cap's too_large handler, when set, answers on a
    // worker and closes the connection; otherwise the answer is a 413.
    if (req_) std::string().swap(req_->body);
    if (cap_ != nullptr && cap_->too_large) return Dispatch(&cap_->too_large, true);
    Refuse(413);
  }

  void SendAnswer() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kWrite;
    const HttpTimeouts& t = shared_.options.timeouts;
    if (send_body_ && res_.stream) {
      stream_left_ = res_.stream_length;
      out_.assign(head_out_);  // into the buffer kept from the last answer
      return FillAndWrite();
    }
    const bool body = send_body_ && !res_.body.empty();
    // The write deadline plus the rate allowance for the body: a 1 MiB body gets 30 s + 64 s.
    deadline_ = Clock::now() + t.write + RateAllowance(body ? res_.body.size() : 0, t.body_min_rate);
    std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_out_), body ? asio::buffer(res_.body) : asio::const_buffer()};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->Close();
                        self->AfterAnswer();
                      });
  }

  // Writes the next piece of a streamed body after whatever `out_` holds.
  void FillAndWrite() {
    const size_t prefix = out_.size();
    // Each piece is at most 64 KiB, so a 200 KiB stream goes out as 64, 64, 64 and 8 KiB, the head
    // going with the first piece.
    const size_t want = static_cast<size_t>(std::min<int64_t>(stream_left_, kStreamChunk));
    out_.resize(prefix + want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = res_.stream->Read(out_.data() + prefix + got, want - got);
      // Content-Length has already promised stream_length bytes, so a stream that ends early
      // closes the connection mid-answer.
      if (n <= 0) {
        LogLine("http: streamed body ended early");
        return Close();
      }
      got += static_cast<size_t>(n);
    }
    stream_left_ -= static_cast<int64_t>(want);
    // Each piece resets the write deadline, so only a stall without progress times out.
    deadline_ = Clock::now() + shared_.options.timeouts.write;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        if (ec) return self->Close();
                        self->out_.clear();
                        if (self->stream_left_ > 0) return self->FillAndWrite();
                        self->AfterAnswer();
                      });
  }

  void AfterAnswer() {
    res_ = Response();
    head_out_.clear();
    // The stream buffer is kept between answers unless it has grown past 128 KiB.
    if (out_.capacity() > kStreamChunk * 2) std::string().swap(out_);
    req_.reset();
    parser_.reset();
    cap_ = nullptr;
    if (close_after_) return Linger();
    phase_ = Phase::kIdle;
    // Back to Process, which starts the next pipelined request if its bytes are already buffered.
    Process();
  }

  // Ends the connection: no more writes, then whatever the client still
  // sends is read and dropped for a short while, so that it sees the answer
  // instead of a reset.
  void Linger() {
    error_code ec;
    // Only the sending side closes, so the client reads the answer and then sees end of stream.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    phase_ = Phase::kLinger;
    deadline_ = Clock::now() + shared_.options.timeouts.linger;
    in_begin_ = in_end_ = 0;
    LingerRead();
  }

  void LingerRead() {
    if (in_.size() < kStartBuffer) in_.resize(kStartBuffer);
    socket_.async_read_some(
        asio::buffer(in_.data(), in_.size()),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    // No deadline once closed, so Sweep skips the connection; pending callbacks find kClosed and
    // return.
    deadline_ = Clock::time_point::max();
    error_code ec;
    socket_.close(ec);
  }

  Shard& shard_;
  const ServerShared& shared_;
  tcp::socket socket_;
  const std::string peer_addr_;
  const int peer_port_;

  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string in_;  // received bytes: [in_begin_, in_end_) not yet consumed
  size_t in_begin_ = 0;
  size_t in_end_ = 0;

  std::optional<HeadScanner> scanner_;
  std::unique_ptr<Request> req_;
  std::unique_ptr<RequestParser> parser_;
  const BodyCap* cap_ = nullptr;
  uint64_t body_limit_ = 0;
  Clock::time_point body_start_;
  bool keep_alive_ = true;

  // The answer, prepared by a worker, written by the I/O thread.
  bool close_after_ = false;
  bool send_body_ = true;
  Response res_;
  std::string head_out_;
  std::string out_;  // the pieces of a streamed body
  int64_t stream_left_ = 0;
};

Shard::Shard(const ServerShared& shared) : shared_(shared) {}

void Shard::Run() {
  // The work guard keeps run() from returning while the shard has no connections.
  auto guard = asio::make_work_guard(ctx_);
  Sweep();
  for (;;) {
    try {
      ctx_.run();
      return;
    } catch (const std::exception& e) {
      LogLine(std::string("http: i/o loop failed: ") + e.what());
    } catch (...) {
      LogLine("http: i/o loop failed");
    }
  }
}

void Shard::Sweep() {
  const Clock::time_point now = Clock::now();
  std::vector<std::shared_ptr<Connection>> due;
  for (Connection* c : connections_) {
    if (c->deadline() <= now) {
      // The connection set is only read while it is walked; a connection already being destroyed
      // fails the lock and is skipped.
      if (std::shared_ptr<Connection> held = c->weak_from_this().lock()) due.push_back(std::move(held));
    }
  }
  for (const auto& c : due) c->OnDeadline();
  sweep_timer_.expires_after(kSweepEvery);
  sweep_timer_.async_wait([this](const error_code& ec) {
    if (!ec) Sweep();
  });
}

void Shard::Adopt(int fd, const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = -1;
  tcp protocol = tcp::v4();
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    protocol = tcp::v6();
  }
  // Called from the accepting thread; the socket and the Connection are created on this shard's
  // own thread by posting to its context.
  asio::post(ctx_, [this, fd, protocol, addr = std::string(host), port]() mutable {
    tcp::socket socket(ctx_);
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    std::make_shared<Connection>(*this, std::move(socket), std::move(addr), port)->Start();
  });
}

}  // namespace tq::http_internal
