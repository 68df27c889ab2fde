/*
 * Compresses HTTP answers in place: it picks gzip or brotli from Accept-Encoding, checks the
 * status, headers, type and size, then swaps in the compressed body. Streamed whole files get
 * their forms from CompressedFileCache, which rereads the file, checks its size and mtime, and
 * compresses it at the static levels, or defers that work. Shared bodies use their own lazily made
 * forms, and plain bodies go through the dynamic body memo at the per-request levels. The zlib and
 * brotli encoders allocate through WorkAlloc and WorkFree, drawing from pooled workspaces. A
 * WorkLease takes a workspace from the pool and gives it back when the lease is destroyed.
 */
#include "core/http_compress.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/body_memo.h"
#include "core/strutil.h"

namespace tq {
namespace {

// A body held in memory that several answers share.
class SharedStringStream final : public BodyStream {
 public:
  // Each stream keeps its own offset, so many answers can read one shared string at the same time
  // without copying it.
  explicit SharedStringStream(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  // Returns 0 once the offset reaches the end, which the reader takes as end of body.
  ssize_t Read(char* buf, size_t size) override {
    size_t n = std::min(size, data_->size() - offset_);
    std::memcpy(buf, data_->data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t offset_ = 0;
};

// The q-value of one Accept-Encoding item's parameters; -1 when malformed.
double QValue(std::string_view params) {
  // Parameters are split on ';' and only q counts, so a later q replaces an earlier one. For
  // example, "q=0.5" gives 0.5, "q=" gives -1, and no q at all gives 1.0.
  double q = 1.0;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q, and empty pieces, are skipped.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = TrimSpace(p.substr(2));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1') || v.size() > 5) return -1;
    // The second character must be a dot, so "01" or "1x" are malformed, while "0." is accepted as
    // 0.
    if (v.size() > 1 && (v[1] != '.')) return -1;
    double frac = 0;
    double scale = 0.1;
    for (size_t i = 2; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return -1;
      frac += (v[i] - '0') * scale;
      scale /= 10;
    }
    // For "0.25", the fraction is 2*0.1 + 5*0.01 = 0.25 and q is 0.25.
    q = (v[0] - '0') + frac;
    // Only a leading 1 with a nonzero fraction ends up here: "1.5" gives -1, while "1.000" stays
    // 1.
    if (q > 1.0) return -1;
  }
  return q;
}

// Fails unless the open file is a regular file whose size and nanosecond mtime still match the
// identity. This keeps a file replaced since its identity was taken from being compressed under
// the old key.
bool ReadWholeFile(const BodyStream::FileIdentity& file, std::string* out) {
  int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == file.size &&
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec ==
                file.mtime_ns;
  if (ok) {
    out->resize(static_cast<size_t>(file.size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t n = pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
      // A read interrupted by a signal is retried. EOF or an error stops the loop, and a short
      // total fails the whole call.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out->size();
  }
  close(fd);
  return ok;
}

// The encoders' work memory is kept between answers in a few workspaces
// that every thread shares, one per core: allocating and zeroing fresh pages
// for every answer costs more than compressing it, and keeping them per
// thread would hold a set for every handler thread. A compression takes an
// idle workspace; when all are taken it works in a spare one of its own,
// freed after it, rather than wait. A workspace keeps up to kKeptWorkBytes.
constexpr size_t kKeptWorkBytes = 4 * 1024 * 1024;
// Freed blocks smaller than this go back to malloc instead of the free list. An output buffer
// above kKeptOutBytes is dropped when its workspace returns to the pool.
constexpr size_t kKeptMinBlock = 16 * 1024;
constexpr size_t kKeptOutBytes = 1024 * 1024;

// free holds malloc'd blocks, each starting with its capacity header. bytes is the sum of their
// capacities and is bounded by kKeptWorkBytes in WorkFree.
struct Workspace {
  std::vector<std::pair<size_t, void*>> free;  // blocks with their capacities
  size_t bytes = 0;
  std::string out;  // the output of the last compression, reused
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() {
    for (auto& [size, p] : free) std::free(p);
  }
};

class WorkspacePool {
 public:
  // hardware_concurrency may report 0, so at least two workspaces are allowed.
  WorkspacePool() : limit_(std::max(2u, std::thread::hardware_concurrency())) {}

  // An idle workspace, or nothing when all are taken.
  Workspace* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Workspace* w = idle_.back();
      idle_.pop_back();
      return w;
    }
    // New workspaces are made lazily up to the limit. all_ owns them for the pool's lifetime,
    // while idle_ only points at those not leased.
    if (all_.size() < limit_) return all_.emplace_back(std::make_unique<Workspace>()).get();
    return nullptr;
  }

  void Give(Workspace* w) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.push_back(w);
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Workspace>> all_;
  std::vector<Workspace*> idle_;
};

WorkspacePool& Workspaces() {
  static WorkspacePool* pool = new WorkspacePool();  // outlives every thread
  return *pool;
}

// One compression's workspace: a kept one, or its own spare.
class WorkLease {
 public:
  // kept_ is null when the pool is exhausted; get() then hands out spare_, whose blocks are freed
  // with the lease.
  WorkLease() : kept_(Workspaces().Take()) {}
  ~WorkLease() {
    if (kept_ == nullptr) return;
    // Swapping with an empty string releases the capacity, so a pooled workspace does not hold a
    // huge output buffer indefinitely.
    if (kept_->out.capacity() > kKeptOutBytes) std::string().swap(kept_->out);
    Workspaces().Give(kept_);
  }
  WorkLease(const WorkLease&) = delete;
  WorkLease& operator=(const WorkLease&) = delete;
  Workspace* get() { return kept_ != nullptr ? kept_ : &spare_; }

 private:
  Workspace* kept_;
  Workspace spare_;
};

// Blocks carry their capacity in front of them.
constexpr size_t kHeader = 16;

// Returns the pointer just past a kHeader-byte prefix that records the block's capacity; WorkFree
// reads it back.
void* WorkAlloc(Workspace* w, size_t size) {
  // The smallest kept block that holds `size` without wasting half of itself.
  size_t best = w->free.size();
  for (size_t i = 0; i < w->free.size(); ++i) {
    const size_t cap = w->free[i].first;
    // A block fits when size <= cap <= 2*size. For a 40000-byte request, a 65536-byte block
    // qualifies but a 100000-byte one does not.
    if (cap >= size && cap / 2 <= size && (best == w->free.size() || cap < w->free[best].first)) best = i;
  }
  if (best < w->free.size()) {
    auto [cap, p] = w->free[best];
    w->free[best] = w->free.back();
    w->free.pop_back();
    w->bytes -= cap;
    return static_cast<char*>(p) + kHeader;
  }
  // A fresh block records the requested size as its capacity; null is passed back to the encoder
  // as allocation failure.
  void* p = std::malloc(size + kHeader);
  if (p == nullptr) return nullptr;
  std::memcpy(p, &size, sizeof size);
  return static_cast<char*>(p) + kHeader;
}

// The capacity is read from the header. Blocks of at least 16 KiB are kept while the total stays
// within 4 MiB: with 3.9 MiB already kept, a freed 256 KiB block goes back to malloc.
void WorkFree(Workspace* w, void* address) {
  if (address == nullptr) return;
  void* p = static_cast<char*>(address) - kHeader;
  size_t cap = 0;
  std::memcpy(&cap, p, sizeof cap);
  if (cap >= kKeptMinBlock && w->bytes + cap <= kKeptWorkBytes) {
    w->free.emplace_back(cap, p);
    w->bytes += cap;
    return;
  }
  std::free(p);
}

// These adapters give brotli and zlib their allocator signatures, with the workspace passed as the
// opaque pointer. ZAlloc multiplies in size_t, not uInt.
void* BrotliAlloc(void* w, size_t size) { return WorkAlloc(static_cast<Workspace*>(w), size); }
void BrotliFree(void* w, void* address) { WorkFree(static_cast<Workspace*>(w), address); }
voidpf ZAlloc(voidpf w, uInt items, uInt size) {
  return WorkAlloc(static_cast<Workspace*>(w), static_cast<size_t>(items) * size);
}
void ZFree(voidpf w, voidpf address) { WorkFree(static_cast<Workspace*>(w), address); }

// The smallest window of 2^bits bytes (within [lo, hi]) that holds `size`
// bytes after `slack`; a larger one only costs the encoder memory.
int WindowBits(size_t size, int lo, int hi, size_t slack) {
  // For 3000 bytes with lo 10 and slack 262: 1024-262=762 and 2048-262=1786 are too small, while
  // 4096-262=3834 fits, so the result is 12. An empty input gives lo.
  int bits = lo;
  while (bits < hi && (size_t{1} << bits) - slack < size) ++bits;
  return bits;
}

std::optional<std::string> Gzip(std::string_view data, int level) {
  WorkLease lease;
  Workspace* w = lease.get();
  z_stream z{};
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  z.opaque = w;
  // A window and a hash no larger than the input need: the same matches in
  // less memory. (zlib takes 9 as 8 on its own, hence 10 at the least.)
  const int window_bits = WindowBits(data.size(), 10, 15, 262);
  // mem_level follows the window: 15 gives 8, 12 gives 5, and 10 gives 3.
  const int mem_level = std::clamp(window_bits - 7, 1, 8);
  // Adding 16 to the window bits asks zlib for a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits + 16, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string& out = w->out;
  size_t bound = deflateBound(&z, static_cast<uLong>(data.size()));
  // The output buffer is sized to deflateBound, so one deflate call with Z_FINISH can finish.
  // Anything other than Z_STREAM_END is treated as failure. The buffer only grows, so a reused
  // workspace keeps its earlier capacity.
  if (out.size() < bound) out.resize(bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The output length is taken before deflateEnd releases the stream.
  size_t n = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  // The bytes are copied out because `out` belongs to a workspace that goes back to the pool when
  // the lease ends.
  return std::string(out.data(), n);
}

std::optional<std::string> Brotli(std::string_view data, int quality) {
  WorkLease lease;
  Workspace* w = lease.get();
  // The smallest window that holds the input keeps the encoder's memory small.
  const int lgwin = WindowBits(data.size(), BROTLI_MIN_WINDOW_BITS, BROTLI_MAX_WINDOW_BITS, 16);
  // Every allocation of the encoder goes through the leased workspace.
  BrotliEncoderState* s = BrotliEncoderCreateInstance(BrotliAlloc, BrotliFree, w);
  if (s == nullptr) return std::nullopt;
  BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(lgwin));
  BrotliEncoderSetParameter(s, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  // The size hint is capped at 1 GiB so it fits the 32-bit parameter.
  BrotliEncoderSetParameter(s, BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<size_t>(data.size(), 1u << 30)));
  std::string& out = w->out;
  size_t bound = BrotliEncoderMaxCompressedSize(data.size());
  // A zero bound is taken as unknown, and the input size plus 1 KiB is used instead.
  if (bound == 0) bound = data.size() + 1024;
  if (out.size() < bound) out.resize(bound);
  size_t avail_in = data.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_out = out.size();
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
  bool ok = true;
  // The output buffer is never refilled, so running out of space before the encoder finishes
  // counts as failure.
  while (ok && !BrotliEncoderIsFinished(s)) {
    ok = BrotliEncoderCompressStream(s, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr) &&
         avail_out > 0;
  }
  // Filling the buffer exactly on the last step leaves avail_out at 0 while the encoder is
  // finished; this keeps that result.
  ok = ok || BrotliEncoderIsFinished(s);
  BrotliEncoderDestroyInstance(s);
  if (!ok) return std::nullopt;
  // The used length is the buffer size minus what is left unwritten.
  return std::string(out.data(), out.size() - avail_out);
}

// Skips adding when any Vary value is "*" or already lists accept-encoding in any case, as in
// "Origin, Accept-Encoding".
void AddVary(Response& res) {
  auto range = res.headers.equal_range(std::string_view("Vary"));
  for (auto it = range.first; it != range.second; ++it) {
    if (TrimSpace(it->second) == "*" || EqualFoldAscii(TrimSpace(it->second), "Accept-Encoding") ||
        Contains(AsciiLower(it->second), "accept-encoding")) {
      return;
    }
  }
  AddHeader(res, "Vary", "Accept-Encoding");
}

// A strong validator names the exact bytes; the compressed bytes differ.
void WeakenETag(Response& res) {
  // Only the first ETag is prefixed with "W/", and one that is already weak is left alone.
  auto it = res.headers.find(std::string_view("ETag"));
  if (it != res.headers.end() && !StartsWith(it->second, "W/")) it->second = "W/" + it->second;
}

}  // namespace

std::string_view ContentCodingName(ContentCoding c) {
  switch (c) {
    case ContentCoding::kGzip: return "gzip";
    case ContentCoding::kBrotli: return "br";
    case ContentCoding::kIdentity: break;
  }
  return "";
}

// Items are split on commas, and a later item for the same coding replaces an earlier one. For
// "gzip;q=0.8, *;q=0.5", gzip gets 0.8 and br falls back to star's 0.5, so gzip wins. An empty
// header gives identity.
ContentCoding ChooseContentCoding(std::string_view accept_encoding) {
  double br = -1, gzip = -1, star = -1;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = TrimSpace(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1.0 : QValue(item.substr(semi + 1));
    // A malformed q-value counts as a refusal.
    if (q < 0) q = 0;
    if (EqualFoldAscii(coding, "br")) {
      br = q;
    } else if (EqualFoldAscii(coding, "gzip") || EqualFoldAscii(coding, "x-gzip")) {
      gzip = q;
    } else if (coding == "*") {
      star = q;
    }
  }
  // Codings not named take star's value, or 0 when there is no star. So "br;q=0, *" refuses brotli
  // but accepts gzip at 1.
  if (br < 0) br = star < 0 ? 0 : star;
  if (gzip < 0) gzip = star < 0 ? 0 : star;
  if (br <= 0 && gzip <= 0) return ContentCoding::kIdentity;
  // A tie goes to brotli.
  return br >= gzip ? ContentCoding::kBrotli : ContentCoding::kGzip;
}

bool IsCompressibleType(std::string_view content_type) {
  // Only the media type before any ';' counts, so "image/svg+xml; charset=utf-8" matches the
  // "+xml" suffix.
  std::string_view t = TrimSpace(content_type.substr(0, content_type.find(';')));
  auto starts = [t](std::string_view p) { return t.size() >= p.size() && EqualFoldAscii(t.substr(0, p.size()), p); };
  auto ends = [t](std::string_view p) {
    return t.size() >= p.size() && EqualFoldAscii(t.substr(t.size() - p.size()), p);
  };
  if (starts("text/")) return true;
  static const char* const kTypes[] = {"application/json", "application/javascript",
                                       "application/x-javascript", "application/xml",
                                       "application/x-ndjson"};
  for (const char* k : kTypes) {
    if (EqualFoldAscii(t, k)) return true;
  }
  return ends("+json") || ends("+xml");
}

std::optional<std::string> CompressBytes(std::string_view data, ContentCoding coding, int level) {
  switch (coding) {
    case ContentCoding::kGzip: return Gzip(data, level);
    case ContentCoding::kBrotli: return Brotli(data, level);
    case ContentCoding::kIdentity: break;
  }
  return std::nullopt;
}

namespace {

// The compressed form of `data` at `gzip_level` or `brotli_quality`, when the
// library makes one and it is smaller than `data`.
std::optional<std::string> PackIfSmaller(std::string_view data, ContentCoding coding, int gzip_level,
                                         int brotli_quality) {
  // When the compressed form is not smaller, nothing is returned: a 300-byte body that packs to
  // 310 bytes is sent as it is.
  const int level = coding == ContentCoding::kGzip ? gzip_level : brotli_quality;
  std::optional<std::string> packed = CompressBytes(data, coding, level);
  if (!packed || packed->size() >= data.size()) return std::nullopt;
  return packed;
}

}  // namespace

// The key is the path, a NUL, then size:mtime:coding. A file whose size or mtime changes gets a
// new key and is compressed afresh, and its old entry ages out.
std::string CompressedFileCache::Key(const BodyStream::FileIdentity& file, ContentCoding coding) {
  std::string key = file.path;
  key.push_back('\0');
  key += std::to_string(file.size) + ":" + std::to_string(file.mtime_ns) + ":" +
         std::string(ContentCodingName(coding));
  return key;
}

std::optional<std::shared_ptr<const std::string>> CompressedFileCache::Find(
    const BodyStream::FileIdentity& file, ContentCoding coding) {
  // A stored entry with null data returns an engaged optional holding null, meaning "known not
  // worth it", which differs from "not made yet".
  std::shared_ptr<const Entry> entry = entries_.Find(Key(file, coding));
  if (entry == nullptr) return std::nullopt;
  return entry->data;
}

// Only one thread makes each key: the cache check and the claim in pending_ happen under one lock.
// The read and compression run outside the lock, so other files proceed meanwhile.
std::shared_ptr<const std::string> CompressedFileCache::Get(const BodyStream::FileIdentity& file,
                                                            ContentCoding coding) {
  if (coding == ContentCoding::kIdentity || file.size > kMaxKeptFileBytes) return nullptr;
  const std::string key = Key(file, coding);
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    if (std::shared_ptr<const Entry> entry = entries_.Find(key)) return entry->data;
    // A key already being made returns null at once instead of waiting.
    if (!pending_.insert(key).second) return nullptr;
  }
  std::string raw;
  bool read = ReadWholeFile(file, &raw);
  std::shared_ptr<const std::string> data;
  if (read) {
    if (std::optional<std::string> packed = PackIfSmaller(raw, coding, kGzipLevelStatic,
                                                          kBrotliQualityStatic)) {
      data = std::make_shared<const std::string>(std::move(*packed));
    }
  }
  std::lock_guard<std::mutex> lock(pending_mu_);
  pending_.erase(key);
  // A form that did not shrink is stored as a null entry, so it is not recompressed. A failed read
  // stores nothing, so a later call tries again.
  if (read) {
    // A 100-byte key with a 20000-byte form costs 100 + 64 + 20000 = 20164 bytes.
    const size_t cost = key.size() + 64 + (data ? data->size() : 0);
    entries_.Keep(key, std::make_shared<const Entry>(Entry{data}), cost);
  }
  return data;
}

// Index 0 is gzip and 1 is brotli. Compression runs under mu_, so concurrent callers wait for the
// first one, and a single mutex serves both codings.
std::shared_ptr<const std::string> SharedBody::Packed(ContentCoding coding) const {
  if (coding == ContentCoding::kIdentity) return nullptr;
  const int i = coding == ContentCoding::kGzip ? 0 : 1;
  std::lock_guard<std::mutex> lock(mu_);
  if (!made_[i]) {
    if (std::optional<std::string> packed =
            PackIfSmaller(bytes_, coding, kGzipLevelDynamic, kBrotliQualityDynamic)) {
      packed_[i] = std::make_shared<const std::string>(std::move(*packed));
    }
    // made_ is set even when no smaller form came out, so a failed or unhelpful compression is not
    // repeated.
    made_[i] = true;
  }
  return packed_[i];
}

namespace {

// Takes the compressed form of a shared body when the client accepts one
// and it is smaller; true when it did.
bool PackSharedBody(Response& res, ContentCoding coding) {
  // The packed bytes are copied into body. shared_body is cleared so that CompressAnswer does not
  // copy the raw bytes over them.
  std::shared_ptr<const std::string> packed = res.shared_body->Packed(coding);
  if (packed == nullptr) return false;
  res.body = *packed;
  res.shared_body.reset();
  return true;
}

void CompressAnswerIn(const Request& req, Response& res, CompressedFileCache* cache,
                      std::function<void()>* defer);

}  // namespace

void CompressAnswer(const Request& req, Response& res, CompressedFileCache* cache,
                    std::function<void()>* defer) {
  CompressAnswerIn(req, res, cache, defer);
  // A shared body that goes out as it is: a copy of its bytes.
  if (res.shared_body != nullptr) {
    // This also covers answers that CompressAnswerIn left untouched, such as wrong types or
    // refused codings; a streamed answer keeps its stream.
    if (!res.stream) res.body = res.shared_body->bytes();
    res.shared_body.reset();
  }
}

namespace {

void CompressAnswerIn(const Request& req, Response& res, CompressedFileCache* cache,
                      std::function<void()>* defer) {
  // A negative status is taken as 200. 1xx, 204, 206 and 304 answers are never compressed.
  const int status = res.status < 0 ? 200 : res.status;
  if (status < 200 || status == 204 || status == 206 || status == 304) return;
  if (res.has_header("Content-Encoding") || res.has_header("Content-Range")) return;
  auto type = res.headers.find(std::string_view("Content-Type"));
  if (type == res.headers.end() || !IsCompressibleType(type->second)) return;
  // Vary is added before the size and Accept-Encoding checks. A cache then knows the answer
  // depends on that header even when this request gets the plain form.
  AddVary(res);
  const int64_t size = res.stream ? res.stream_length : static_cast<int64_t>(BodyOf(res).size());
  if (size < static_cast<int64_t>(kMinCompressBytes)) return;
  auto range = req.headers.equal_range(std::string_view("Accept-Encoding"));
  if (range.first == range.second) return;
  ContentCoding coding;
  // Several Accept-Encoding headers are joined with commas. The trailing comma only yields an
  // empty item, which is ignored.
  if (std::next(range.first) == range.second) {
    coding = ChooseContentCoding(range.first->second);
  } else {
    std::string accept;
    for (auto it = range.first; it != range.second; ++it) accept += it->second + ",";
    coding = ChooseContentCoding(accept);
  }
  if (coding == ContentCoding::kIdentity) return;
  // Among streams, only whole files with a cache can be compressed; any other stream goes out
  // unchanged.
  if (res.stream) {
    const BodyStream::FileIdentity* file = res.stream->WholeFile();
    if (file == nullptr || cache == nullptr || file->size > kMaxKeptFileBytes) return;
    std::shared_ptr<const std::string> packed;
    if (defer != nullptr) {
      std::optional<std::shared_ptr<const std::string>> kept = cache->Find(*file, coding);
      // On a miss, the deferred task holds the cache pointer and a copy of the identity, so the
      // cache must outlive it. This answer stays uncompressed.
      if (!kept) {
        *defer = [cache, f = *file, coding] { (void)cache->Get(f, coding); };
        return;
      }
      packed = std::move(*kept);
    } else {
      packed = cache->Get(*file, coding);
    }
    // Null means not worth it, unreadable, or busy in another thread, so the file streams
    // uncompressed.
    if (packed == nullptr) return;
    // The file stream is replaced by one over the kept compressed bytes, with its length updated
    // to match.
    res.stream_length = static_cast<int64_t>(packed->size());
    res.stream = std::make_shared<SharedStringStream>(std::move(packed));
  } else if (res.shared_body != nullptr) {
    if (!PackSharedBody(res, coding)) return;
  } else {
    // Only bodies the memo's size test accepts are looked up and stored, keyed by path, coding and
    // the exact body bytes.
    CompressedBodyMemo& memo = DynamicBodyMemo();
    const bool keep = memo.Keeps(res.body.size());
    const int code = static_cast<int>(coding);
    std::shared_ptr<const std::string> kept =
        keep ? memo.Find(req.path, code, res.body) : nullptr;
    if (kept != nullptr) {
      // A new string: the page's buffer is freed now, not once the answer is sent.
      res.body = std::string(*kept);
    } else {
      std::optional<std::string> packed =
          PackIfSmaller(res.body, coding, kGzipLevelDynamic, kBrotliQualityDynamic);
      if (!packed) return;
      // The memo gets its own copy of the packed bytes before they are moved into the body.
      if (keep) memo.Keep(req.path, code, res.body, std::make_shared<const std::string>(*packed));
      res.body = std::move(*packed);
    }
  }
  // Every failure path returns earlier, so these headers are set only after the body really
  // changed.
  SetHeader(res, "Content-Encoding", ContentCodingName(coding));
  WeakenETag(res);
}

}  // namespace

}  // namespace tq
