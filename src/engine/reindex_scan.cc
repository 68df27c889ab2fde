/*
 * Builds the list of files a reindex job will index, in slug order and then in sorted name order
 * within each folder. For each slug it resolves the folder under the document root, creates or
 * refreshes the folder's `directories` row marked "running", and passes the row id to the caller's
 * callback. It then walks the folder depth-first, keeping regular files that pass the extension,
 * depth, name and size rules taken from the config. The first slug that fails stops the scan and
 * returns its error; rows already marked stay as they are.
 */
#include "engine/reindex_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "core/paths.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/doc_types.h"
#include "engine/index_generation.h"
#include "engine/indexer.h"

namespace tq::engine {
namespace {

// Used whenever the configured MaxDepth is zero or negative; kDefaultMaxFileSize likewise replaces
// a MaxFileSize that is not positive.
constexpr int64_t kDefaultMaxDepth = 4;
constexpr int64_t kDefaultMaxFileSize = 10485760;  // 10 MiB

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

struct ScanRules {
  std::set<std::string> allowed;
  std::set<std::string> blocked;
  int64_t max_depth = kDefaultMaxDepth;
  int64_t max_size = kDefaultMaxFileSize;
};

// Allowed extensions always come from AllowedDocExts. A non-empty configured blocked list replaces
// the built-in one rather than adding to it.
ScanRules RulesOf(const Config& cfg) {
  ScanRules r;
  for (const std::string& e : AllowedDocExts()) r.allowed.insert(AsciiLower(e));
  if (!cfg.Document.BlockedExtensions.empty()) {
    for (const std::string& e : cfg.Document.BlockedExtensions) r.blocked.insert(AsciiLower(e));
  } else {
    for (const std::string& e : BlockedExts()) r.blocked.insert(e);
  }
  if (cfg.Document.MaxDepth > 0) r.max_depth = cfg.Document.MaxDepth;
  if (cfg.Document.MaxFileSize > 0) r.max_size = cfg.Document.MaxFileSize;
  return r;
}

// A name that cannot be a piece of a document address: invalid UTF-8, a
// control character or a backslash (which resolvers read as a separator).
bool IsOddName(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return true;
  }
  return !utf8::Valid(name);
}

// The stat is of the entry itself, so a link shows as a link, not as its target.
struct DirEntry {
  std::string name;
  struct stat st;
};

// The entries of a folder (not followed when it is a link) in name order,
// each examined without following links; unreadable entries are left out.
std::vector<DirEntry> ReadFolder(const std::string& abs_dir) {
  std::vector<DirEntry> out;
  // O_NOFOLLOW makes the open fail on a linked folder, which then yields an empty list. Once
  // fdopendir succeeds, closedir closes the descriptor; before that it must be closed by hand.
  int fd = ::open(abs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::move(name), {}};
    // Examined relative to the open descriptor, so the entry is the one inside the folder that was
    // opened.
    if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // Byte-wise order, so "B.md" sorts before "a.md".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// `rel_dir` is relative to the section folder and is empty at its top. Names starting with a dot
// are skipped, folders and files alike.
void WalkSection(const ScanRules& rules, const std::string& abs_dir, const std::string& rel_dir,
                 const std::string& slug, int64_t dir_id, std::vector<reindexFileItem>* out) {
  for (const DirEntry& e : ReadFolder(abs_dir)) {
    if (e.name[0] == '.') continue;
    const std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    const std::string abs = abs_dir + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      // Depth is the count of slashes in `rel`. With max_depth 4, "a/b/c/d" (depth 3) is walked,
      // but "a/b/c/d/e" (depth 4) is not, so files sit at most four folders below the section.
      const int64_t depth = static_cast<int64_t>(std::count(rel.begin(), rel.end(), '/'));
      if (depth >= rules.max_depth || IsOddName(e.name)) continue;
      WalkSection(rules, abs, rel, slug, dir_id, out);
      continue;
    }
    // Links, devices and pipes are never documents.
    if (!S_ISREG(e.st.st_mode) || IsOddName(e.name)) continue;
    // The extension runs from the last dot and includes it: "Guide.MD" gives ".md". A name without
    // a dot is skipped, and a blocked extension wins over an allowed one.
    const size_t dot = e.name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = AsciiLower(std::string_view(e.name).substr(dot));
    if (rules.blocked.count(ext) > 0 || rules.allowed.count(ext) == 0) continue;
    // A file exactly max_size bytes long is still kept.
    if (static_cast<int64_t>(e.st.st_size) > rules.max_size) continue;
    out->push_back(reindexFileItem{slug, rel, abs, static_cast<int64_t>(e.st.st_mtime),
                                   static_cast<int64_t>(e.st.st_size), dir_id});
  }
}

// The `directories` row of a scanned directory with its display values from
// `dc`, created or refreshed with "running". Failure: the insert's error.
Result<int64_t> ensureDirectoryRow(Database& db, const DocConfig& dc, const std::string& slug) {
  // Defaults apply when `dc` has no entry for the slug or leaves a value empty. Order is taken
  // only when positive, and visibility becomes 0 only when it is explicitly false.
  std::string alias = slug;
  std::string icon = "bx bx-book";
  int64_t order = 100;
  int64_t visible = 1;
  if (auto it = dc.Directories.find(slug); it != dc.Directories.end()) {
    if (!it->second.Alias.empty()) alias = it->second.Alias;
    if (!it->second.Icon.empty()) icon = it->second.Icon;
    if (it->second.Order > 0) order = it->second.Order;
    if (it->second.Visible.has_value() && !*it->second.Visible) visible = 0;
  }
  const std::string& p = db.Prefix();
  const int64_t now = Now();
  // MySQL compares slugs without regard to case; only the exact slug is this row.
  Result<std::vector<DBRow>> rows =
      db.GetAllPrepared("SELECT id, slug FROM " + p + "directories WHERE slug = ?", {slug});
  // When the lookup fails or finds no exact-case match, a new row is inserted instead.
  if (rows.ok()) {
    for (const DBRow& r : *rows) {
      if (ToString(r, "slug") != slug) continue;
      const int64_t id = ToInt64(r, "id");
      (void)db.Exec("UPDATE " + p +
                        "directories SET alias=?, icon=?, sort_order=?, visible=?, "
                        "index_status=?, updated_at=? WHERE id=?",
                    {alias, icon, order, visible, "running", now, id});
      BumpIndexGeneration();
      return id;
    }
  }
  Result<int64_t> inserted =
      db.InsertPrepared("INSERT INTO " + p +
                            "directories (slug, alias, icon, sort_order, visible, doc_count, "
                            "last_indexed_at, index_status, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?, ?)",
                        {slug, alias, icon, order, visible, "running", now, now});
  BumpIndexGeneration();
  return inserted;
}

}  // namespace

Result<std::vector<reindexFileItem>> collectReindexFiles(const Config& cfg, Database& db,
                                                         const std::vector<std::string>& slugs,
                                                         const DirectoryScanned& on_directory) {
  const ScanRules rules = RulesOf(cfg);
  const std::string& root = cfg.Document.Root;
  const DocConfig settings = LoadDocConfig(root);
  std::vector<reindexFileItem> out;
  for (const std::string& slug : slugs) {
    Result<std::string> folder = ResolveUnderRoot(root, slug);
    // The error of ResolveUnderRoot is returned unchanged.
    if (!folder.ok()) return folder.status();
    struct stat st {};
    // stat follows links, so a linked section folder passes this check and gets its row, but the
    // lstat below keeps it from being walked.
    if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return NotFoundError("directory not found: " + slug);
    }
    Result<int64_t> dir_id = ensureDirectoryRow(db, settings, slug);
    if (!dir_id.ok()) return dir_id.status();
    // The id is reported as soon as the row is marked, before the walk, so the caller knows of it
    // even when a later slug fails.
    if (on_directory) on_directory(slug, *dir_id);
    // A section folder that is itself a link is not walked.
    struct stat lst {};
    if (::lstat(folder->c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) continue;
    WalkSection(rules, *folder, "", slug, *dir_id, &out);
  }
  return out;
}

}  // namespace tq::engine
