// The reader of IP-geolocation databases in the xdb format: a 256-byte
// header, a 256 x 256 vector index of 8-byte cells narrowing an address to a
// block of segment records by its first two bytes, sorted segment records
// (address range, region length, region pointer) and the region texts.
// Header decoding, the file checks, the loaders, the two address families,
// address parsing and the searcher. Loaded buffers and the family records are
// immutable and shared freely; a Searcher with a file serves one search at a
// time, an in-memory one any number.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tq::hub::xdb {

inline constexpr uint32_t kHeaderInfoLength = 256;
inline constexpr uint32_t kVectorIndexCols = 256;
inline constexpr uint32_t kVectorIndexSize = 8;
inline constexpr uint32_t kVectorIndexLength = 256 * 256 * kVectorIndexSize;  // 524288
inline constexpr uint32_t kSegmentsStart = kHeaderInfoLength + kVectorIndexLength;

using Bytes = std::vector<uint8_t>;

// How the file's index was built; carried as read, never interpreted.
enum class XdbIndexPolicy : int {};

// The decoded header (the first 20 of its 256 bytes).
struct Header {
  uint16_t Version = 0;  // 2 (IPv4 only) or 3 (IPv4 or IPv6)
  XdbIndexPolicy IndexPolicy{};
  uint32_t CreatedAt = 0;
  uint32_t StartIndexPtr = 0;
  uint32_t EndIndexPtr = 0;
  int IPVersion = 0;        // 4 or 6 in a structure-3 file
  int RuntimePtrBytes = 0;  // declared pointer width of a structure-3 file
};

// An address as raw bytes: 4 for IPv4, 16 for IPv6 (any other size is
// refused by the searches).
struct IPBytes {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};

// An address family: its id, name, address width and segment record width,
// and the order of an address against a stored range bound (negative, 0 or
// positive as the address is below, equal to or above it).
struct Version {
  int Id;
  const char* Name;
  int Bytes;
  int SegmentIndexSize;
  int (*IPCompare)(const uint8_t* ip, const uint8_t* stored);
};
// IPv4 bounds are stored as little-endian numbers, IPv6 bounds in network order.
extern const Version IPv4;
extern const Version IPv6;

// An open database file, read only; closed on destruction. Move-only.
class File {
 public:
  // Open failures give "open <path>: <reason>".
  static Result<File> Open(const std::string& path);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Decodes the first 20 bytes; fewer give "invalid input buffer".
Result<Header> NewHeader(const uint8_t* data, size_t size);
// Reads the 256 header bytes at offset 0 and decodes them.
Result<Header> LoadHeader(const File& file);
// Reads the 524288 vector index bytes at offset 256.
Result<std::shared_ptr<const Bytes>> LoadVectorIndex(const File& file);
// Reads the whole file (its size from the file status).
Result<std::shared_ptr<const Bytes>> LoadContent(const File& file);

// The file checks: a readable header of structure 2 or 3, a size within what
// the declared pointer width addresses; then the structure itself: header and
// vector index present, every vector cell inside the file and on whole
// records, every record's range ordered and its region text inside the file.
// A damaged or truncated file is refused with the first fault found.
Status Verify(const File& file);

// The family of a header: structure 2 is IPv4; structure 3 by IPVersion 4 or
// 6; anything else "invalid version `N`".
Result<const Version*> VersionFromHeader(const Header& header);

// Dotted-decimal IPv4 (no leading zeros) gives 4 bytes; standard IPv6 text
// gives 16 bytes, or the last 4 of an IPv4-mapped address. Otherwise
// "invalid ip address: <text>".
Result<IPBytes> ParseIP(std::string_view text);

// One lookup handle on one file: file only, file with the vector index in
// memory, or the whole file in memory (no file handle).
class Searcher {
 public:
  // With `content` an in-memory searcher that opens nothing (a given vector
  // index is then unused); otherwise the file is opened read only (an open
  // failure is returned as it is) and `vector_index`, possibly null, is kept.
  static Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version,
                                                       const std::string& path,
                                                       std::shared_ptr<const Bytes> vector_index,
                                                       std::shared_ptr<const Bytes> content);
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;
  ~Searcher();

  // The region text of an address; "" with no error when no range covers it.
  // Errors: "parse ip <text>: ...", "invalid ip address(<family> expected)",
  // and the read errors of damaged data. A failed search leaves the searcher
  // usable.
  Result<std::string> Search(std::string_view ip_text);
  Result<std::string> Search(const IPBytes& ip);

  // Closes the file, if any.
  void Close();

  const Version& version() const { return version_; }
  bool InMemory() const { return content_ != nullptr; }
  // File reads made by the last search (unreliable on a shared in-memory searcher).
  int ioCount() const { return io_count_.load(std::memory_order_relaxed); }

 private:
  Searcher(const Version& version, std::string path, int fd, std::shared_ptr<const Bytes> vector_index,
           std::shared_ptr<const Bytes> content);
  Status read(uint32_t offset, uint8_t* out, size_t size, int* io_count);

  const Version& version_;
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<const Bytes> vector_index_;
  std::shared_ptr<const Bytes> content_;
  std::atomic<int> io_count_{0};
};

}  // namespace tq::hub::xdb
