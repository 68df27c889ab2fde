// Compressed answers: the encoding a client accepts (Accept-Encoding with its
// q-values), gzip (zlib) and brotli, the text types worth compressing, and a
// bounded cache of the compressed forms of whole files, keyed by path, size
// and modification time, so that a static file is compressed once, not per
// request. Every function and the cache are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/bounded_cache.h"
#include "core/http.h"

namespace tq {

enum class ContentCoding { kIdentity, kGzip, kBrotli };

// "gzip", "br" ("" for identity).
std::string_view ContentCodingName(ContentCoding c);

// The coding to answer with: brotli or gzip, whichever has the higher q-value
// (brotli on a tie), "*" standing for codings not named, q=0 refusing one;
// identity when neither is acceptable or the header is absent.
ContentCoding ChooseContentCoding(std::string_view accept_encoding);

// True for the text types: text/*, JSON, JavaScript, XML and their "+json" /
// "+xml" kin (SVG), by the media type before any parameter, any case.
bool IsCompressibleType(std::string_view content_type);

// Levels: answers made per request take fast ones, kept static files the
// smallest. Measured with bench/compress_bench on a 106 KB document page:
// brotli 1 reaches 7.1% in about 0.11 ms on one core (3: 6.0% in 0.25 ms;
// 4: 5.4% in 0.4 ms; 11: 4.6% in 220 ms), gzip 3 9.0% in 0.27 ms (6: 8.6%
// in 0.79 ms). Brotli 1 stays smaller than gzip 9 at a tenth of its time;
// beyond it the compression would cost more than the rest of the page.
inline constexpr int kGzipLevelDynamic = 3;
inline constexpr int kBrotliQualityDynamic = 1;
inline constexpr int kGzipLevelStatic = 9;
inline constexpr int kBrotliQualityStatic = 11;

// Bodies shorter than this are sent as they are.
inline constexpr size_t kMinCompressBytes = 256;
// Files above this are streamed uncompressed instead of being kept.
inline constexpr int64_t kMaxKeptFileBytes = 4 * 1024 * 1024;

// The compressed form of `data`; nothing for identity or when the library
// fails. `level` is the zlib level (1-9) or the brotli quality (0-11).
std::optional<std::string> CompressBytes(std::string_view data, ContentCoding coding, int level);

// The compressed forms of whole files, at most `max_bytes` of them (the least
// recently used go first). A file whose compressed form is not smaller is
// remembered as such.
class CompressedFileCache {
 public:
  explicit CompressedFileCache(size_t max_bytes) : entries_(max_bytes) {}
  CompressedFileCache(const CompressedFileCache&) = delete;
  CompressedFileCache& operator=(const CompressedFileCache&) = delete;

  // The compressed form of the file, reading and compressing it on the first
  // call. Null when it is not worth it, the file cannot be read or changed
  // while it was read, or another thread is compressing it right now (the
  // answer then goes out uncompressed).
  std::shared_ptr<const std::string> Get(const BodyStream::FileIdentity& file,
                                         ContentCoding coding);

  // The kept form when it is known (null inside: not worth it); nothing when
  // it has not been made yet. Never reads or compresses.
  std::optional<std::shared_ptr<const std::string>> Find(const BodyStream::FileIdentity& file,
                                                         ContentCoding coding);

  size_t bytes() const { return entries_.bytes(); }

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;  // null: not worth compressing
  };
  static std::string Key(const BodyStream::FileIdentity& file, ContentCoding coding);

  BoundedCache<Entry> entries_;
  // Held while a form is looked up to be made and while a made one is kept,
  // so that one thread at a time makes each form.
  std::mutex pending_mu_;
  std::unordered_set<std::string> pending_;  // guarded by pending_mu_
};

// A body shared by many answers (a kept page), with its compressed forms at
// the per-request levels, each made by the first answer that asks for it and
// kept with the bytes. Immutable bytes; Packed is safe from any thread.
class SharedBody {
 public:
  explicit SharedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;

  const std::string& bytes() const { return bytes_; }

  // The compressed form for gzip or brotli; null for identity, or when the
  // library fails or the form is not smaller than the bytes.
  std::shared_ptr<const std::string> Packed(ContentCoding coding) const;

 private:
  const std::string bytes_;
  mutable std::mutex mu_;
  mutable bool made_[2] = {false, false};                 // guarded by mu_
  mutable std::shared_ptr<const std::string> packed_[2];  // guarded by mu_
};

// Compresses the answer in place when the client accepts a coding and the
// answer is a text type of at least kMinCompressBytes that is not a range
// (206 or Content-Range), not already encoded, and not a 1xx/204/304. A
// streamed whole file is taken from `cache` (null: sent uncompressed); other
// streams go out as they are. Text answers get "Vary: Accept-Encoding"; a
// strong ETag becomes weak when the body is compressed. With `defer` given,
// a kept form not made yet is not made now: `*defer` receives the work that
// makes it (for a worker thread) and this answer goes out uncompressed. An
// in-memory body the same, byte for byte, as one compressed before for the
// same path takes its kept form (core/body_memo.h). A shared body takes its
// own kept form, or becomes a copy of its bytes in `body` when it goes out
// as it is.
void CompressAnswer(const Request& req, Response& res, CompressedFileCache* cache,
                    std::function<void()>* defer = nullptr);

}  // namespace tq
