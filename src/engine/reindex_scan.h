// The scan of a reindex job: the document files of the job's directories as
// the job will index them, and the `directories` row of each directory. Used
// by the job runner only. Runs in the caller's thread; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/status.h"

namespace tq::engine {

// One collected file.
struct reindexFileItem {
  std::string Slug;
  std::string RelPath;  // relative to the section folder, "/" between folders
  std::string AbsPath;
  int64_t Mtime = 0;  // Unix seconds
  int64_t Size = 0;   // bytes
  int64_t DirID = 0;  // the `directories` id
};

// Told of each directory once its row is ensured, before its folder is walked.
using DirectoryScanned = std::function<void(const std::string& slug, int64_t dir_id)>;

// For each slug in order: resolves its folder under the document root
// (refused: "path escapes document root"; no folder: "directory not found:
// %s"), ensures its `directories` row ("running", display values from
// LoadDocConfig; the insert's error is returned) and walks the folder depth
// first in name order without following links: folders whose name begins
// with "." or at the depth limit (document.max_depth, else 4) are skipped;
// regular files are taken when their name does not begin with ".", their
// lower-case extension is an allowed document type and not blocked, and
// their size is within document.max_file_size (else 10 MiB). Names that
// cannot be part of an address (invalid UTF-8, control characters,
// backslashes) are passed over, and so is everything that cannot be read.
// A section folder that is itself a link passes the folder test but is not
// walked.
Result<std::vector<reindexFileItem>> collectReindexFiles(const Config& cfg, Database& db,
                                                         const std::vector<std::string>& slugs,
                                                         const DirectoryScanned& on_directory);

}  // namespace tq::engine
