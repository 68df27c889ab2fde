// The compressed forms of answers made per request, remembered by the bytes
// they were made from. A page that many visitors see alike (same document,
// language and counts) is compressed once; the next answer whose body is the
// same, byte for byte, takes the kept form instead of compressing again. A
// body that differs in any byte is compressed afresh and replaces the kept one,
// so an answer is always exactly what compressing its own body gives.
//
// Entries are keyed by the request path, the coding and the body's size, hold
// the body itself for the comparison, and are bounded in number of bytes (the
// least recently used go first). Safe from any thread: the lookup copies a
// shared, immutable entry under the lock and compares outside it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/bounded_cache.h"

namespace tq {

class CompressedBodyMemo {
 public:
  // Bodies outside [min_body, max_body] bytes are never kept.
  CompressedBodyMemo(size_t max_bytes, size_t min_body, size_t max_body)
      : min_body_(min_body), max_body_(max_body), entries_(max_bytes) {}
  CompressedBodyMemo(const CompressedBodyMemo&) = delete;
  CompressedBodyMemo& operator=(const CompressedBodyMemo&) = delete;

  // The kept compressed form of `body` for `path` and coding `coding` (a
  // small number naming it), or null when none is kept for these exact bytes.
  std::shared_ptr<const std::string> Find(std::string_view path, int coding,
                                          std::string_view body) const;

  // Keeps `packed` as the compressed form of `body`; ignored when the body's
  // size is outside the bounds or the entry alone would exceed the total.
  void Keep(std::string_view path, int coding, std::string_view body,
            std::shared_ptr<const std::string> packed);

  // True when a body of this size may be kept (callers skip the work of a
  // lookup otherwise).
  bool Keeps(size_t body_size) const { return body_size >= min_body_ && body_size <= max_body_; }

  size_t bytes() const { return entries_.bytes(); }

 private:
  struct Entry {
    std::string body;
    std::shared_ptr<const std::string> packed;
  };
  static std::string Key(std::string_view path, int coding, size_t size);

  const size_t min_body_;
  const size_t max_body_;
  mutable BoundedCache<Entry> entries_;
};

// The memo the answers of every handler share: 4 MiB of bodies from 4 KiB to
// 1 MiB.
CompressedBodyMemo& DynamicBodyMemo();

}  // namespace tq
