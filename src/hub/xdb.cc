/*
 * Reads and checks xdb IP-geolocation files and answers address lookups on them. File holds one
 * read-only descriptor; LoadHeader decodes the header through NewHeader, VersionFromHeader picks
 * the address family whose widths fix the record layout, and Verify checks the header, the file
 * size and then every vector cell and reachable record through VerifyStructure. A lookup goes from
 * ParseIP to the vector cell of the address's first two bytes, then a binary search over that
 * cell's block of segment records, then a read of the region text. Searcher::read serves every
 * read, either by copying from the in-memory content or with pread on the file, and only the file
 * reads are counted.
 */
#include "hub/xdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/fsutil.h"

namespace tq::hub::xdb {
namespace {

// Little-endian decoding, as every header field, cell and record number is stored; for example,
// the bytes 01 02 00 00 give 513.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int CompareV4(const uint8_t* ip, const uint8_t* stored) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t s = stored[3 - i];
    if (ip[i] != s) return ip[i] < s ? -1 : 1;
  }
  return 0;
}

// Both sides are in network order, so plain byte order is address order; memcmp's sign is narrowed
// to -1, 0 or 1.
int CompareV6(const uint8_t* ip, const uint8_t* stored) {
  const int c = std::memcmp(ip, stored, 16);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Status Incomplete(size_t want) {
  return Error(fmt::format("incomplete read: readed bytes should be {}", want));
}

// One lseek and one read of exactly `size` bytes at `offset`.
Status ReadBlock(const File& file, off_t offset, size_t size, const char* seek_what, uint8_t* out) {
  if (lseek(file.fd(), offset, SEEK_SET) < 0) {
    return ErrnoStatus("seek", file.path(), errno).Wrap(seek_what);
  }
  ssize_t n = ::read(file.fd(), out, size);
  if (n < 0) return ErrnoStatus("read", file.path(), errno);
  // A short count, including the end of the file, is reported as an incomplete read of the wanted
  // size.
  if (static_cast<size_t>(n) != size) return Incomplete(size);
  return Status::OK();
}

// Reads [offset, offset + size) of the file with pread into `out`.
Status ReadAt(const File& file, uint64_t offset, size_t size, Bytes* out) {
  out->resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(file.fd(), out->data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interruption retries the same piece.
      if (errno == EINTR) continue;
      return ErrnoStatus("read", file.path(), errno);
    }
    // Zero bytes means the file ended before `size` bytes were read.
    if (n == 0) return Incomplete(size);
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

// The structure checks of Verify on a file of `size` bytes: every vector
// cell inside the file and on whole records, and every record those cells
// reach (each read once, however the cells overlap) with an ordered range and
// its region text inside the file.
Status VerifyStructure(const File& file, const Version& v, uint64_t size) {
  // kSegmentsStart is 256 + 524288 = 524544 bytes, the end of the header and the vector index.
  if (size < kSegmentsStart) {
    return Error(fmt::format("xdb file truncated: {} bytes, header and vector index need {}", size,
                             kSegmentsStart));
  }
  Result<std::shared_ptr<const Bytes>> index = LoadVectorIndex(file);
  if (!index.ok()) return index.status().Wrap("loading vector index");
  const uint8_t* cells = (*index)->data();
  const uint64_t seg = static_cast<uint64_t>(v.SegmentIndexSize);
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [start, end) of each block
  // All 65536 cells are checked; cell c is reported as row c / 256 and column c % 256.
  for (uint32_t cell = 0; cell < kVectorIndexCols * kVectorIndexCols; ++cell) {
    const uint32_t sptr = LE32(cells + cell * kVectorIndexSize);
    const uint32_t eptr = LE32(cells + cell * kVectorIndexSize + 4);
    // A zero pointer marks an empty cell, which Search answers with "" and which reaches no
    // record.
    if (sptr == 0 || eptr == 0) continue;
    // eptr is the start of the block's last record, so that record must end within the file; for
    // example, with IPv4 (14-byte records), sptr 524544 and eptr 524572 give 28 % 14 = 0 and three
    // records ending at 524586.
    if (sptr < kSegmentsStart || eptr < sptr || (eptr - sptr) % seg != 0 || eptr + seg > size) {
      return Error(fmt::format("vector index cell {}.{} out of range: start={} end={}, file size {}",
                               cell / kVectorIndexCols, cell % kVectorIndexCols, sptr, eptr, size));
    }
    spans.emplace_back(sptr, eptr + seg);
  }
  // Sorting by start lets one pass merge the blocks.
  std::sort(spans.begin(), spans.end());
  // Merge touching and overlapping blocks; overlapping ones must share the
  // record grid.
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& s : spans) {
    if (!merged.empty() && s.first <= merged.back().second) {
      // A block starting inside another must lie on its record grid, or the merged block would be
      // read with records cut in the wrong places; for example, from a start of 524544, a start of
      // 524551 is 7 bytes off a 14-byte grid and is refused.
      if ((s.first - merged.back().first) % seg != 0) {
        return Error(fmt::format("segment index at {} overlaps another block out of step", s.first));
      }
      // The larger end is kept because a block can lie wholly inside the earlier one.
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  const size_t width = static_cast<size_t>(v.Bytes);
  // Reading 4096 records at a time bounds the buffer (57344 bytes for IPv4), and each merged byte
  // is read only once.
  const uint64_t chunk = seg * 4096;
  Bytes buf;
  uint8_t start_net[16];
  for (const auto& [from, to] : merged) {
    for (uint64_t at = from; at < to; at += chunk) {
      // A merged block's length stays a multiple of the record width, so even the shorter last
      // chunk holds whole records.
      const uint64_t n = std::min(chunk, to - at);
      Status read = ReadAt(file, at, n, &buf);
      if (!read.ok()) return read.Wrap(fmt::format("read segment index at {}", at));
      for (uint64_t off = 0; off < n; off += seg) {
        const uint8_t* rec = buf.data() + off;
        // The stored start in network order, compared with the stored end.
        for (size_t i = 0; i < width; ++i) start_net[i] = v.Id == 4 ? rec[width - 1 - i] : rec[i];
        // Equal bounds pass, since a range may hold a single address.
        if (v.IPCompare(start_net, rec + width) > 0) {
          return Error(fmt::format("segment index at {}: start address above end address", at + off));
        }
        const uint16_t len = LE16(rec + 2 * width);
        const uint32_t ptr = LE32(rec + 2 * width + 2);
        // Records with an empty region are not checked, since Search returns "" for them without
        // reading; the 64-bit sum cannot wrap.
        if (len > 0 && static_cast<uint64_t>(ptr) + len > size) {
          return Error(fmt::format(
              "segment index at {}: region at {} with {} bytes past the end of the file ({} bytes)",
              at + off, ptr, len, size));
        }
      }
    }
  }
  return Status::OK();
}

}  // namespace

// Record widths are two bounds, a 2-byte length and a 4-byte pointer: 4 + 4 + 2 + 4 = 14 for IPv4
// and 16 + 16 + 2 + 4 = 38 for IPv6.
const Version IPv4{4, "IPv4", 4, 14, CompareV4};
const Version IPv6{6, "IPv6", 16, 38, CompareV6};

// O_CLOEXEC keeps the descriptor out of programs started by exec.
Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  return File(fd, path);
}

// The source's descriptor becomes -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// The self-move guard keeps Close from closing the descriptor being moved in.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Field offsets: 0 structure version, 2 index policy, 4 creation time, 8 and 12 the index
// pointers, 16 the address family and 18 the pointer width.
Result<Header> NewHeader(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 20) return Error("invalid input buffer");
  Header h;
  h.Version = LE16(data);
  h.IndexPolicy = static_cast<XdbIndexPolicy>(LE16(data + 2));
  h.CreatedAt = LE32(data + 4);
  h.StartIndexPtr = LE32(data + 8);
  h.EndIndexPtr = LE32(data + 12);
  if (h.Version == 3) {
    h.IPVersion = LE16(data + 16);
    h.RuntimePtrBytes = LE16(data + 18);
  } else {
    // A structure-2 file is IPv4 with 4-byte pointers, whatever bytes 16-19 hold.
    h.IPVersion = 4;
    h.RuntimePtrBytes = 4;
  }
  return h;
}

Result<Header> LoadHeader(const File& file) {
  // All 256 header bytes are read, but only the first 20 are decoded.
  uint8_t buf[kHeaderInfoLength];
  Status s = ReadBlock(file, 0, sizeof buf, "seek to the header", buf);
  if (!s.ok()) return s;
  return NewHeader(buf, sizeof buf);
}

Result<std::shared_ptr<const Bytes>> LoadVectorIndex(const File& file) {
  auto buf = std::make_shared<Bytes>(kVectorIndexLength);
  Status s = ReadBlock(file, kHeaderInfoLength, kVectorIndexLength, "seek to vector index", buf->data());
  if (!s.ok()) return s;
  return std::shared_ptr<const Bytes>(std::move(buf));
}

// The size is taken from fstat and the whole file is read in one call, so a file that changes size
// in between fails as incomplete.
Result<std::shared_ptr<const Bytes>> LoadContent(const File& file) {
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return ErrnoStatus("stat", file.path(), errno).Wrap("stat");
  const size_t size = static_cast<size_t>(st.st_size);
  auto buf = std::make_shared<Bytes>(size);
  Status s = ReadBlock(file, 0, size, "seek to get xdb file length", buf->data());
  if (!s.ok()) return s;
  return std::shared_ptr<const Bytes>(std::move(buf));
}

Status Verify(const File& file) {
  Result<Header> header = LoadHeader(file);
  if (!header.ok()) return header.status().Wrap("loading header");
  if (header->Version != 2 && header->Version != 3) {
    return Error(fmt::format("invalid version: {}", header->Version));
  }
  // Structure 2 always has 4-byte pointers; for example, width 4 gives a limit of 2^32 - 1 =
  // 4294967295 bytes.
  const int width = header->Version == 2 ? 4 : header->RuntimePtrBytes;
  struct stat st {};
  if (fstat(file.fd(), &st) != 0) return ErrnoStatus("stat", file.path(), errno).Wrap("file stat");
  const int64_t limit = width >= 8 ? -1 : static_cast<int64_t>((uint64_t{1} << (8 * width)) - 1);
  if (static_cast<int64_t>(st.st_size) > limit) {
    return Error(fmt::format("xdb file exceeds the maximum supported bytes: {}", limit));
  }
  Result<const Version*> version = VersionFromHeader(*header);
  if (!version.ok()) return version.status();
  // The structure walk only runs once the header and the size have passed.
  return VerifyStructure(file, **version, static_cast<uint64_t>(st.st_size));
}

Result<const Version*> VersionFromHeader(const Header& header) {
  // Structure 2 means IPv4 whatever IPVersion holds.
  if (header.Version == 2) return &IPv4;
  if (header.Version == 3) {
    if (header.IPVersion == 4) return &IPv4;
    if (header.IPVersion == 6) return &IPv6;
    return Error(fmt::format("invalid version `{}`", header.IPVersion));
  }
  return Error(fmt::format("invalid version `{}`", header.Version));
}

namespace {

// Four decimal numbers 0-255 without leading zeros, separated by dots.
bool ParseIPv4(std::string_view s, uint8_t out[4]) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

}  // namespace

Result<IPBytes> ParseIP(std::string_view text) {
  IPBytes ip;
  if (ParseIPv4(text, ip.bytes.data())) {
    ip.size = 4;
    return ip;
  }
  // inet_pton needs a NUL-terminated string, so the text is copied into the 64-byte buffer; the
  // length below 64 leaves room for the terminator.
  if (!text.empty() && text.size() < 64 && text.find(':') != std::string_view::npos) {
    char buf[64];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    uint8_t v6[16];
    // The strlen check refuses text with an embedded NUL byte, which would otherwise be parsed
    // only up to that byte.
    if (std::strlen(buf) == text.size() && inet_pton(AF_INET6, buf, v6) == 1) {
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, kMapped, 12) == 0) {
        std::memcpy(ip.bytes.data(), v6 + 12, 4);
        ip.size = 4;
      } else {
        std::memcpy(ip.bytes.data(), v6, 16);
        ip.size = 16;
      }
      return ip;
    }
  }
  return Error(fmt::format("invalid ip address: {}", text));
}

Searcher::Searcher(const Version& version, std::string path, int fd,
                   std::shared_ptr<const Bytes> vector_index, std::shared_ptr<const Bytes> content)
    : version_(version),
      path_(std::move(path)),
      fd_(fd),
      vector_index_(std::move(vector_index)),
      content_(std::move(content)) {}

Searcher::~Searcher() { Close(); }

Result<std::unique_ptr<Searcher>> Searcher::NewSearcher(const Version& version, const std::string& path,
                                                        std::shared_ptr<const Bytes> vector_index,
                                                        std::shared_ptr<const Bytes> content) {
  // With content given, the vector index argument is dropped and no file is opened.
  if (content != nullptr) {
    return std::unique_ptr<Searcher>(new Searcher(version, path, -1, nullptr, std::move(content)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  return std::unique_ptr<Searcher>(new Searcher(version, path, fd, std::move(vector_index), nullptr));
}

void Searcher::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Searcher::read(uint32_t offset, uint8_t* out, size_t size, int* io_count) {
  if (content_ != nullptr) {
    // The check is written as a subtraction so that offset + size cannot wrap; an offset at or
    // past the end is refused.
    if (offset >= content_->size() || content_->size() - offset < size) return Incomplete(size);
    std::memcpy(out, content_->data() + offset, size);
    return Status::OK();
  }
  if (fd_ < 0) return Error(fmt::format("handle read: {}: file already closed", path_));
  // Only file reads are counted, including those that then fail.
  ++*io_count;
  ssize_t n;
  do {
    n = pread(fd_, out, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoStatus("read", path_, errno).Wrap("handle read");
  if (static_cast<size_t>(n) != size) return Incomplete(size);
  return Status::OK();
}

Result<std::string> Searcher::Search(std::string_view ip_text) {
  Result<IPBytes> ip = ParseIP(ip_text);
  if (!ip.ok()) return ip.status().Wrap(fmt::format("parse ip {}", ip_text));
  return Search(*ip);
}

Result<std::string> Searcher::Search(const IPBytes& ip) {
  // The address width must match the family, so an IPv4 searcher refuses a 16-byte address.
  if (ip.size != static_cast<size_t>(version_.Bytes)) {
    return Error(fmt::format("invalid ip address({} expected)", version_.Name));
  }
  // An in-memory searcher reads no file: its count stays 0 and is never
  // written, so concurrent searches share no written memory.
  int io = 0;
  // Finish publishes the count on every return path, errors included, and only for a searcher that
  // reads a file.
  struct Finish {
    std::atomic<int>* count;
    int& io;
    ~Finish() {
      if (count != nullptr) count->store(io, std::memory_order_relaxed);
    }
  } finish{content_ == nullptr ? &io_count_ : nullptr, io};

  // The byte offset of the cell is (b0 * 256 + b1) * 8; for example, 1.2.x.x gives 2064, which is
  // file offset 2320.
  const uint32_t idx = static_cast<uint32_t>(ip.bytes[0]) * kVectorIndexCols * kVectorIndexSize +
                       static_cast<uint32_t>(ip.bytes[1]) * kVectorIndexSize;
  uint8_t cell[8];
  // When the in-memory vector index is absent or too short, the cell is read from the file or
  // content instead.
  if (vector_index_ != nullptr && vector_index_->size() >= idx + 8) {
    std::memcpy(cell, vector_index_->data() + idx, 8);
  } else {
    Status s = read(kHeaderInfoLength + idx, cell, 8, &io);
    if (!s.ok()) return s.Wrap(fmt::format("read vector index block at {}", kHeaderInfoLength + idx));
  }
  const uint32_t sptr = LE32(cell);
  const uint32_t eptr = LE32(cell + 4);
  if (sptr == 0 || eptr == 0) return std::string();

  const uint32_t seg = static_cast<uint32_t>(version_.SegmentIndexSize);
  const int width = version_.Bytes;
  // 38 bytes holds the widest record, an IPv6 one.
  uint8_t rec[38];
  int64_t low = 0;
  // high is the index of the last record, since eptr points at its start; for example, sptr
  // 524544, eptr 524572 and 14-byte records give indices 0 to 2.
  int64_t high = static_cast<int64_t>((eptr - sptr) / seg);
  uint16_t region_len = 0;
  uint32_t region_ptr = 0;
  bool found = false;
  while (low <= high) {
    const int64_t mid = (low + high) / 2;
    const uint32_t p = sptr + static_cast<uint32_t>(mid) * seg;
    Status s = read(p, rec, seg, &io);
    if (!s.ok()) return s.Wrap(fmt::format("read segment index at {}", p));
    // Below the range's start the search goes to the lower half, above its end to the upper half,
    // and anything else lies inside the range.
    if (version_.IPCompare(ip.bytes.data(), rec) < 0) {
      high = mid - 1;
    } else if (version_.IPCompare(ip.bytes.data(), rec + width) > 0) {
      low = mid + 1;
    } else {
      region_len = LE16(rec + 2 * width);
      region_ptr = LE32(rec + 2 * width + 2);
      found = true;
      break;
    }
  }
  // No covering range and an empty region both give "" with no error.
  if (!found || region_len == 0) return std::string();
  std::string region(region_len, '\0');
  Status s = read(region_ptr, reinterpret_cast<uint8_t*>(region.data()), region_len, &io);
  if (!s.ok()) return s.Wrap(fmt::format("read region at {}", region_ptr));
  return region;
}

}  // namespace tq::hub::xdb
