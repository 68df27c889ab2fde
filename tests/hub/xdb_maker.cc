/*
 * Builds an xdb image in memory for tests: each range is parsed, split into segments that stay
 * inside one 16-bit prefix, and laid out after a zero-filled 256-byte header and a 256*256*8-byte
 * vector index, followed by each distinct region text once and then one fixed-size record per
 * segment. While records are appended, the vector cell of each segment's prefix gets the pointer
 * of its first and last record, and the header is written last because it needs the first and last
 * record offsets. LayoutOf reads those header fields back to find the records, the With* helpers
 * copy an image and overwrite one field, and WriteXdbFile puts the bytes on disk.
 */
#include "xdb_maker.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace tq::hub::testing {
namespace {

constexpr uint32_t kHeader = 256;
// One 8-byte cell (start pointer, end pointer) per two-byte prefix: 65536 cells, 524288 bytes.
constexpr uint32_t kVector = 256 * 256 * 8;

using Addr = std::array<uint8_t, 16>;

// For family 4 inet_pton fills only the first four bytes, leaving the rest zero; text it rejects
// throws invalid_argument.
Addr Parse(const std::string& text, int family) {
  Addr a{};
  if (inet_pton(family == 4 ? AF_INET : AF_INET6, text.c_str(), a.data()) != 1) {
    throw std::invalid_argument("xdb maker: bad address " + text);
  }
  return a;
}

// Writes v little-endian into existing bytes; the caller must have sized the string.
void Put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xff);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void Append32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One stored address: IPv4 as a little-endian number, IPv6 in network order.
void AppendAddr(std::string* s, const Addr& a, int width) {
  if (width == 4) {
    for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(a[i]));
  } else {
    s->append(reinterpret_cast<const char*>(a.data()), 16);
  }
}

// A piece of an input range that lies within a single 16-bit prefix, carrying the range's region.
struct Segment {
  Addr first;
  Addr last;
  std::string region;
};

}  // namespace

std::string MakeXdb(const std::vector<XdbRange>& ranges, const XdbOptions& o) {
  const int width = o.ip_version == 4 ? 4 : 16;
  // Record = start address + end address + 2-byte region length + 4-byte region pointer: 4+4+2+4 =
  // 14 for IPv4, 16+16+2+4 = 38 for IPv6.
  const uint32_t rec_size = o.ip_version == 4 ? 14 : 38;
  // Split every range at each 16-bit prefix so that a block holds only its own prefix.
  std::vector<Segment> segs;
  for (const XdbRange& r : ranges) {
    Addr s = Parse(r.first, o.ip_version);
    const Addr e = Parse(r.last, o.ip_version);
    while (s[0] != e[0] || s[1] != e[1]) {
      Addr end = s;
      for (int i = 2; i < width; ++i) end[i] = 0xff;
      segs.push_back({s, end, r.region});
      uint32_t prefix = (static_cast<uint32_t>(s[0]) << 8 | s[1]) + 1;
      s = Addr{};
      s[0] = static_cast<uint8_t>(prefix >> 8);
      s[1] = static_cast<uint8_t>(prefix & 0xff);
    }
    segs.push_back({s, e, r.region});
  }

  // Zero-filled, so a prefix with no segment keeps start pointer 0, which marks an empty cell; 0
  // cannot be a record pointer because records follow the header and index.
  std::string out(kHeader + kVector, '\0');
  std::map<std::string, uint32_t> region_ptr;
  for (const Segment& g : segs) {
    // Each distinct non-empty region is stored once; later segments reuse its recorded offset, and
    // empty regions get no bytes.
    if (g.region.empty() || region_ptr.count(g.region)) continue;
    region_ptr[g.region] = static_cast<uint32_t>(out.size());
    out += g.region;
  }
  const uint32_t first_record = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& g = segs[i];
    // Records are written back to back, so segment i sits at first_record + i * rec_size, known
    // before it is appended.
    const uint32_t ptr = first_record + static_cast<uint32_t>(i) * rec_size;
    AppendAddr(&out, g.first, width);
    AppendAddr(&out, g.last, width);
    const uint16_t len = static_cast<uint16_t>(g.region.size());
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    Append32(&out, g.region.empty() ? 0 : region_ptr[g.region]);
    // The cell is picked from the segment's first two bytes; the prefix split guarantees the whole
    // segment belongs to that cell.
    const size_t cell = kHeader + (static_cast<size_t>(g.first[0]) * 256 + g.first[1]) * 8;
    uint32_t start = 0;
    std::memcpy(&start, out.data() + cell, 4);
    // The start pointer is set only while the cell is still 0, so it keeps the prefix's first
    // record, while the end pointer is overwritten each time and ends on the last one; this relies
    // on the ranges being sorted.
    if (start == 0) Put32(&out, cell, ptr);
    Put32(&out, cell + 4, ptr);
  }
  const uint32_t last_record =
      segs.empty() ? first_record : first_record + static_cast<uint32_t>(segs.size() - 1) * rec_size;
  // Header layout: structure at 0, index policy 1 at 2, creation time at 4, first and last record
  // pointers at 8 and 12; IP version and pointer width at 16 and 18 are written only for structure
  // 3, so a structure-2 header leaves them zero.
  Put16(&out, 0, static_cast<uint16_t>(o.structure));
  Put16(&out, 2, 1);
  Put32(&out, 4, o.created_at);
  Put32(&out, 8, first_record);
  Put32(&out, 12, last_record);
  if (o.structure == 3) {
    Put16(&out, 16, static_cast<uint16_t>(o.ip_version));
    Put16(&out, 18, static_cast<uint16_t>(o.ptr_bytes));
  }
  return out;
}

// Record size is 38 only for a structure-3 header naming IPv6; the count is (last - first) / size
// + 1, so records at F, F+14 and F+28 give 3, and it is 0 when the file ends at or before
// first_record.
XdbLayout LayoutOf(const std::string& xdb) {
  XdbLayout l;
  std::memcpy(&l.first_record, xdb.data() + 8, 4);
  uint32_t last = 0;
  std::memcpy(&last, xdb.data() + 12, 4);
  uint16_t version = 0, ipv = 0;
  std::memcpy(&version, xdb.data(), 2);
  std::memcpy(&ipv, xdb.data() + 16, 2);
  l.record_size = (version == 3 && ipv == 6) ? 38 : 14;
  l.records = xdb.size() > l.first_record ? (last - l.first_record) / l.record_size + 1 : 0;
  return l;
}

// A size at or beyond the file's length returns the whole copy.
std::string Truncated(const std::string& xdb, size_t size) { return xdb.substr(0, size); }

std::string WithHeaderField(const std::string& xdb, size_t offset, uint16_t value) {
  std::string out = xdb;
  Put16(&out, offset, value);
  return out;
}

std::string WithVectorCell(const std::string& xdb, int b0, int b1, uint32_t start_ptr, uint32_t end_ptr) {
  std::string out = xdb;
  const size_t cell = kHeader + (static_cast<size_t>(b0) * 256 + static_cast<size_t>(b1)) * 8;
  Put32(&out, cell, start_ptr);
  Put32(&out, cell + 4, end_ptr);
  return out;
}

// The region length sits right after the two addresses and the pointer after it: offsets 8 and 10
// in an IPv4 record, 32 and 34 in an IPv6 record.
std::string WithRecordRegion(const std::string& xdb, uint32_t record, uint32_t region_ptr,
                             uint16_t region_len) {
  std::string out = xdb;
  const XdbLayout l = LayoutOf(xdb);
  const size_t at = l.first_record + static_cast<size_t>(record) * l.record_size;
  const size_t width = l.record_size == 14 ? 4 : 16;
  Put16(&out, at + 2 * width, region_len);
  Put32(&out, at + 2 * width + 2, region_ptr);
  return out;
}

bool WriteXdbFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // A failure to create directories is ignored here; it shows up as the stream failing to open,
  // which makes the function return false.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace tq::hub::testing
