// Update package files in the working folder: which names are package
// names ("<product id>-X.Y.Z.zip" and the same with ".part" while it
// downloads), the safe base name of a name from the hub or a request, the
// join under the folder, versions read from names and compared, the folder
// listing for the software-upgrade page, and SHA-256 checks. The two name
// patterns are built once on first use; otherwise no state. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq::hub {

// One row of the listing.
struct otaFileEntry {
  std::string filename;
  std::string version;
  std::string edition = "free";
  int64_t size_bytes = 0;
  int64_t modified_at = 0;
  bool is_partial = false;
  std::string verify_state = "unknown";
  std::string expected_sha;  // left out of the JSON when empty
};
// {"filename","version","edition","size_bytes","modified_at","is_partial",
// "verify_state"[,"expected_sha"]} in this order.
Json ToJSON(const otaFileEntry& e);

// "\" counts as "/"; what follows the last "/", trimmed.
std::string filepathBaseSafe(std::string_view path);

// Builds the two patterns from ProductID (once; later calls do nothing).
void initOTAFilePatterns();
// The base name is not empty, holds no "..", and is a package or partial name.
bool otaAllowedBasename(std::string_view name);
// True when the base name matches the partial-file pattern.
bool otaIsPartialName(std::string_view name);

// The folder joined with the base name of `name`, in clean form, when the
// name is allowed and stays directly in the folder. Failure: "invalid argument".
Result<std::string> otaSafeJoin(const std::string& folder, std::string_view name);

// The version part of a package or partial name of this product, else "".
std::string parseOTAVersionFromName(std::string_view name);

// The numbers of a version ("v3.54.1-beta" gives 3, 54, 1; "" gives 0).
std::vector<int64_t> otaSemVerParts(std::string_view version);
// -1, 0 or 1; missing numbers count as 0.
int otaSemVerCompare(std::string_view a, std::string_view b);

// The package and partial files of the folder: newest version first, a
// complete package before a partial file of its version, then the newer
// modification time; an empty folder gives an empty list. Failure: the
// folder cannot be read.
Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& folder);

// The SHA-256 of the whole file as 64 lower-case hex digits. Failure: the
// file cannot be opened (kNotFound when missing) or read.
Result<std::string> otaFileSHA256(const std::string& path);

// (matches, hex): with `expected`, whether the digest equals it (any case);
// without, whether the file could be hashed. An unreadable file gives
// (false, "").
std::pair<bool, std::string> verifyOTAFileSHA256(const std::string& path, std::string_view expected);

}  // namespace tq::hub
