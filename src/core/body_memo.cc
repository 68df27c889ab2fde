/*
 * Keeps each compressed body under its coding, body size and path, and stores the source bytes
 * beside it so that Find can confirm an exact match before reusing it.
 */
#include "core/body_memo.h"

#include <cstring>

#include "fmt/format.h"

namespace tq {

std::string CompressedBodyMemo::Key(std::string_view path, int coding, size_t size) {
  // For coding 1, a 5000-byte body and "/a", the key is "1\n5000\n/a".
  return fmt::format("{}\n{}\n{}", coding, size, path);
}

std::shared_ptr<const std::string> CompressedBodyMemo::Find(std::string_view path, int coding,
                                                            std::string_view body) const {
  if (!Keeps(body.size())) return nullptr;
  std::shared_ptr<const Entry> entry = entries_.Find(Key(path, coding, body.size()));
  // Two bodies of the same key whose bytes differ count as a miss, and Keep then replaces the
  // entry.
  if (entry == nullptr || entry->body.size() != body.size() ||
      std::memcmp(entry->body.data(), body.data(), body.size()) != 0) {
    return nullptr;
  }
  return entry->packed;
}

void CompressedBodyMemo::Keep(std::string_view path, int coding, std::string_view body,
                              std::shared_ptr<const std::string> packed) {
  if (!Keeps(body.size()) || packed == nullptr) return;
  auto entry = std::make_shared<Entry>();
  entry->body.assign(body);
  entry->packed = std::move(packed);
  // The cost counts both strings plus a fixed 128 bytes per entry.
  const size_t cost = entry->body.size() + entry->packed->size() + 128;
  entries_.Keep(Key(path, coding, body.size()), std::move(entry), cost);
}

CompressedBodyMemo& DynamicBodyMemo() {
  static auto* memo = new CompressedBodyMemo(4u << 20, 4u << 10, 1u << 20);
  return *memo;
}

}  // namespace tq
