// Directory file statistics: how many folders and files each section folder
// holds, by kind (documents, Markdown, media, other, blocked), and their
// total size, counted straight from disk for the admin console; and the
// display form of byte sizes. Reads the file system and the published
// configuration; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq::engine {

// The counts of one section folder. Every counted file adds one to FileCount
// and to exactly one of DocCount, MediaCount, OtherCount and SkippedCount; a
// Markdown file also to MdCount.
struct DirFSStat {
  std::string Slug;          // slug
  int64_t SubdirCount = 0;   // subdir_count
  int64_t FileCount = 0;     // file_count
  int64_t DocCount = 0;      // doc_count
  int64_t MdCount = 0;       // md_count
  int64_t MediaCount = 0;    // media_count
  int64_t OtherCount = 0;    // other_count
  int64_t SkippedCount = 0;  // skipped_count
  int64_t TotalSize = 0;     // total_size
  bool operator==(const DirFSStat&) const = default;
};

Json ToJSON(const DirFSStat& s);

// The counts of section `slug` (trimmed) under `root`. The walk follows no
// symbolic link, passes over names beginning with "." and what it cannot
// read, counts folders down to max_depth levels (4 when not above 0 or no
// configuration is published) and files in the levels above that. No record
// and no error when the path is no folder. Failures: "path escapes document
// root" for a slug that is empty, holds "/", "\" or "..", or begins with
// "."; the error of examining the folder.
Result<std::optional<DirFSStat>> ScanTopDirectoryStats(std::string_view root, std::string_view slug);

// The records of every section of ListTopDirectories in its order; sections
// whose scan fails or gives no record are left out. Failure: the listing's.
Result<std::vector<DirFSStat>> ScanAllTopDirectoryStats(std::string_view root);

// "%d B" below 1024, else "%.1f %s" in the largest of KB, MB, GB and TB
// (powers of 1024) that the count reaches; a negative count counts as 0.
std::string FormatBytes(int64_t bytes);

}  // namespace tq::engine
