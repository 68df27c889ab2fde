// File status as the caches of the public site compare it, and the test that
// keeps symbolic links from leading out of the document root. Pure functions
// over the file system; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::site::internal {

// What a cached entry was derived from: the identity, size, type and change
// times of one file as a status query (following links) reported them.
struct FileSig {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;
  bool operator==(const FileSig&) const = default;
};

FileSig SigOf(const struct stat& st);

// Status of `path` (links followed); false when it cannot be queried.
bool StatSig(const std::string& path, FileSig* out);

// Which folder a path names now (links followed): whether it names one, and
// its identity. Two reads are the same folder when they compare equal.
struct FolderId {
  bool present = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

FolderId FolderIdOf(const std::string& path);

// The wall clock in nanoseconds.
int64_t NowNs();

// True when the file's last change lies far enough before `observed_ns` that
// a later change must show in its status. File systems stamp changes with a
// coarse clock, so a change right after a read can leave the status as it
// was; an entry read from a file that changed this recently is used once
// and read again on the next use.
bool SigSettled(const FileSig& sig, int64_t observed_ns);
// Tests: the settling time in nanoseconds (below 0: the default two seconds).
void TestSetSettleWindow(int64_t ns);

// The canonical absolute form of `path` (every link resolved), or "" when
// it cannot be resolved.
std::string RealPath(const std::string& path);

// True when `path` resolves (links followed) to `real_root` or a file below
// it. `real_root` is RealPath of the root.
bool ResolvesUnder(const std::string& real_root, const std::string& path);

}  // namespace tq::site::internal
