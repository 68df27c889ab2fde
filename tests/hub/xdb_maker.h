// Test-only writer of xdb databases: from a list of address ranges and
// region texts it lays out the header, the vector index, the region texts and
// the segment records (ranges split at every 16-bit prefix), for IPv4
// (structure 2 or 3) and IPv6; plus helpers that damage a made file (cut it,
// change its header, point a vector cell or a record's region elsewhere).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq::hub::testing {

// One range: first and last address (inclusive, text form) and the region
// text ("" stores a record with region length 0).
struct XdbRange {
  std::string first;
  std::string last;
  std::string region;
};

struct XdbOptions {
  int ip_version = 4;     // 4 or 6
  int structure = 3;      // header Version: 2 (IPv4 only) or 3
  int ptr_bytes = 4;      // RuntimePtrBytes of a structure-3 header
  uint32_t created_at = 1700000000;
};

// The xdb bytes of the ranges (sorted, not overlapping, all of one family).
std::string MakeXdb(const std::vector<XdbRange>& ranges, const XdbOptions& options = {});

// The layout facts of a made file.
struct XdbLayout {
  uint32_t first_record = 0;  // pointer to the first segment record
  uint32_t record_size = 0;   // 14 or 38
  uint32_t records = 0;
};
XdbLayout LayoutOf(const std::string& xdb);

// Damaged copies.
std::string Truncated(const std::string& xdb, size_t size);
std::string WithHeaderField(const std::string& xdb, size_t offset, uint16_t value);
std::string WithVectorCell(const std::string& xdb, int b0, int b1, uint32_t start_ptr, uint32_t end_ptr);
std::string WithRecordRegion(const std::string& xdb, uint32_t record, uint32_t region_ptr,
                             uint16_t region_len);

// Writes the bytes to a file (parents created); false on failure.
bool WriteXdbFile(const std::string& path, const std::string& bytes);

}  // namespace tq::hub::testing
