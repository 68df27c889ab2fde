/*
 * Computes per-section file statistics under the document root. ScanTopDirectoryStats checks a
 * slug, resolves its folder and walks it depth-first with Walk, which lists each folder through
 * ListFolder and sorts every file into DirFSStat counters with CountFile. ScanAllTopDirectoryStats
 * repeats this for each top-level folder, and FormatBytes renders sizes for display. Links below
 * the section folder are never followed, and the walk depth is bounded by the configured maximum
 * depth.
 */
#include "engine/dir_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "engine/doc_types.h"
#include "engine/indexer.h"

namespace tq::engine {
namespace {

struct Entry {
  std::string name;
  struct stat st;
  bool stat_ok;
};

// The entries of a folder in name order; false when it cannot be read.
bool ListFolder(const std::string& path, std::vector<Entry>* out) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so the walk never
  // enters a linked folder.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::move(name), {}, false};
    // Entries are stat'ed relative to the open folder without following links, so a link is seen
    // as itself rather than its target; an entry whose stat fails is kept and then skipped by
    // Walk.
    entry.stat_ok = ::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
    out->push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out->begin(), out->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

void CountFile(std::string_view name, int64_t size, DirFSStat* s) {
  ++s->FileCount;
  s->TotalSize += size;
  const std::string ext = AsciiLower(PathExt(name));
  if (IsBlockedDocExt(ext)) {
    ++s->SkippedCount;
  } else if (ext == ".md" || ext == ".markdown") {
    ++s->MdCount;
    ++s->DocCount;
  } else if (IsAllowedDocExt(ext)) {
    ++s->DocCount;
  } else if (IsAllowedMediaExt(ext)) {
    ++s->MediaCount;
  } else {
    ++s->OtherCount;
  }
}

// Counts the entries of the folder at `path`, whose entries lie at `depth`.
void Walk(const std::string& path, int64_t depth, int64_t limit, DirFSStat* s) {
  std::vector<Entry> entries;
  if (!ListFolder(path, &entries)) return;
  for (const Entry& e : entries) {
    if (!e.stat_ok || e.name[0] == '.') continue;
    // With limit 4 the section's own entries are at depth 1. A folder at depth 4 is still counted
    // as a subdirectory, but its own entries, at depth 5, are all skipped.
    if (depth > limit) continue;
    if (S_ISDIR(e.st.st_mode)) {
      const std::string sub = path + "/" + e.name;
      // A folder that cannot be read is not counted.
      if (::access(sub.c_str(), R_OK | X_OK) != 0) continue;
      ++s->SubdirCount;
      Walk(sub, depth + 1, limit, s);
      continue;
    }
    // A link also lands here and is counted as a file with its own lstat size.
    CountFile(e.name, static_cast<int64_t>(e.st.st_size), s);
  }
}

}  // namespace

Json ToJSON(const DirFSStat& s) {
  Json j = Json::object();
  j["slug"] = s.Slug;
  j["subdir_count"] = s.SubdirCount;
  j["file_count"] = s.FileCount;
  j["doc_count"] = s.DocCount;
  j["md_count"] = s.MdCount;
  j["media_count"] = s.MediaCount;
  j["other_count"] = s.OtherCount;
  j["skipped_count"] = s.SkippedCount;
  j["total_size"] = s.TotalSize;
  return j;
}

Result<std::optional<DirFSStat>> ScanTopDirectoryStats(std::string_view root,
                                                       std::string_view slug_in) {
  const std::string slug = TrimSpaceCopy(slug_in);
  if (slug.empty() || Contains(slug, "/") || Contains(slug, "\\") || Contains(slug, "..") ||
      slug[0] == '.') {
    return Status(Code::kInvalidArgument, kPathEscapesRoot);
  }
  Result<std::string> folder = ResolveUnderRoot(root, slug);
  if (!folder.ok()) return folder.status();
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0) return ErrnoStatus("stat", *folder, errno);
  // A slug that names a file yields no statistics rather than an error.
  if (!S_ISDIR(st.st_mode)) return std::optional<DirFSStat>();

  int64_t limit = 4;
  std::shared_ptr<const Config> cfg = GetConfig();
  // When no config is published or MaxDepth is not positive, the limit stays at 4.
  if (cfg != nullptr && cfg->Document.MaxDepth > 0) limit = cfg->Document.MaxDepth;
  DirFSStat out;
  out.Slug = slug;
  // The section folder itself is not counted; as a link it is not walked.
  struct stat lst {};
  if (::lstat(folder->c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) Walk(*folder, 1, limit, &out);
  return std::optional<DirFSStat>(std::move(out));
}

Result<std::vector<DirFSStat>> ScanAllTopDirectoryStats(std::string_view root) {
  Result<std::vector<std::string>> slugs = ListTopDirectories(root);
  if (!slugs.ok()) return slugs.status();
  std::vector<DirFSStat> out;
  for (const std::string& slug : *slugs) {
    Result<std::optional<DirFSStat>> s = ScanTopDirectoryStats(root, slug);
    // Slugs that fail or do not name folders are left out, and their errors are not reported.
    if (s.ok() && s->has_value()) out.push_back(std::move(**s));
  }
  return out;
}

std::string FormatBytes(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at TB. 1048575 bytes gives 1023.999 KB, which stays in KB and prints as "1024.0 KB".
  while (unit < 3 && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

}  // namespace tq::engine
