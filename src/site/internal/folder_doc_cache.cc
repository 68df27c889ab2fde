#include "site/internal/folder_doc_cache.h"

#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "engine/doc_resolve.h"
#include "site/internal/file_state.h"
#include "site/internal/tree_watch.h"

namespace tq::site::internal {

namespace {

// The names a folder's stand-in document is looked up by, in any order.
constexpr const char* kCandidates[] = {"index.md", "index.markdown", "README.md", "README.txt",
                                       "index.txt"};
constexpr size_t kMaxEntries = 16384;

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

struct Entry {
  FolderId folder;  // the folder watched
  uint64_t generation = 0;
  std::string named;  // the folder's path as the caller names it
  std::string link;
};

// True when no candidate name is a link: a link's target can come or go
// without a notice about the folder that holds the link.
bool NoCandidateLinks(const std::string& dir) {
  for (const char* name : kCandidates) {
    struct stat st;
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

class FolderDocCache {
 public:
  std::string Get(std::string_view root, std::string_view slug, std::string_view rel) {
    const std::string sub = rel.empty() ? std::string(slug) : std::string(slug) + "/" +
                                                                  std::string(rel);
    TreeWatch& watch = TreeWatch::Get();
    if (!watch.Usable()) return engine::FolderLinkPath(root, slug, rel);
    // Entries are found by the names as given and checked through the same
    // names (relative to the working folder when the root is): whatever
    // folder they lead to now must be the one that was watched.
    std::string key(root);
    key.push_back('\0');
    key.append(slug);
    key.push_back('\0');
    key.append(rel);
    // One page asks for a link once: the links it asked for are kept for the
    // rest of it (the page is as of its start).
    struct PageLinks {
      uint64_t serial = 0;
      std::vector<std::pair<std::string, std::string>> links;
    };
    thread_local PageLinks page;
    const uint64_t serial = watch.PinSerial();
    if (serial != 0 && page.serial == serial) {
      for (const auto& [k, link] : page.links) {
        if (k == key) return link;
      }
    }
    std::string link = Lookup(watch, root, slug, rel, sub, key);
    if (serial != 0) {
      if (page.serial != serial) {
        page.serial = serial;
        page.links.clear();
      }
      if (page.links.size() < kPageLinks) page.links.emplace_back(std::move(key), link);
    }
    return link;
  }

 private:
  static constexpr size_t kPageLinks = 64;

  std::string Lookup(TreeWatch& watch, std::string_view root, std::string_view slug,
                     std::string_view rel, const std::string& sub, std::string key) {
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && watch.Generation() == it->second.generation &&
          FolderIdOf(it->second.named) == it->second.folder) {
        return it->second.link;
      }
    }
    Result<std::string> dir = ResolveUnderRoot(root, sub);
    if (!dir.ok()) return engine::FolderLinkPath(root, slug, rel);
    // The watch is set before the generation is read and the generation
    // before the lookup: a change before the read shows in the lookup, every
    // later one in the generation.
    Entry e;
    e.folder = FolderIdOf(*dir);
    bool keep = e.folder.present && watch.Watch(*dir) && FolderIdOf(*dir) == e.folder;
    if (keep) {
      e.generation = watch.Generation();
      e.named = JoinPath(root.empty() ? "." : std::string(root), sub);
      keep = FolderIdOf(e.named) == e.folder;
    }
    e.link = engine::FolderLinkPath(root, slug, rel);
    keep = keep && NoCandidateLinks(*dir);
    std::unique_lock lock(mu_);
    if (keep) {
      if (entries_.size() >= kMaxEntries) entries_.clear();
      entries_[std::move(key)] = e;
    } else {
      entries_.erase(key);
    }
    return e.link;
  }

  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

FolderDocCache& Cache() {
  static FolderDocCache* cache = new FolderDocCache();
  return *cache;
}

}  // namespace

std::string KeptFolderLinkPath(std::string_view root, std::string_view slug,
                               std::string_view rel_folder) {
  return Cache().Get(root, slug, TrimSlashes(rel_folder));
}

}  // namespace tq::site::internal
