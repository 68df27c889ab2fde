#include "core/file_guard.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/strutil.h"

namespace tq {
namespace {

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool SameFolder(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// A resolved root: while `root` and `real` both still name the folder
// (dev, ino), `real` is its canonical path (a canonical path holds no links,
// and a folder has one name).
struct KeptRoot {
  std::string real;
  dev_t dev = 0;
  ino_t ino = 0;
};

class RootCache {
 public:
  std::string Get(const std::string& root, bool fresh) {
    if (!fresh) {
      std::shared_lock lock(mu_);
      auto it = roots_.find(root);
      if (it != roots_.end() && SameFolder(root, it->second.dev, it->second.ino) &&
          SameFolder(it->second.real, it->second.dev, it->second.ino)) {
        return it->second.real;
      }
    }
    KeptRoot k;
    struct stat before, after;
    const bool ok = ::stat(root.c_str(), &before) == 0;
    k.real = RealPathOf(root);
    std::unique_lock lock(mu_);
    if (ok && !k.real.empty() && ::stat(k.real.c_str(), &after) == 0 &&
        after.st_dev == before.st_dev && after.st_ino == before.st_ino) {
      k.dev = after.st_dev;
      k.ino = after.st_ino;
      if (roots_.size() >= kMaxRoots) roots_.clear();
      roots_[root] = k;
    } else {
      roots_.erase(root);
    }
    return k.real;
  }

 private:
  static constexpr size_t kMaxRoots = 256;
  std::shared_mutex mu_;
  std::unordered_map<std::string, KeptRoot> roots_;  // guarded by mu_
};

RootCache& Roots() {
  static RootCache* cache = new RootCache();
  return *cache;
}

}  // namespace

bool RealPathWithin(const std::string& real_root, const std::string& real) {
  if (real_root.empty() || real.empty()) return false;
  if (real == real_root) return true;
  if (real.size() <= real_root.size() || real.compare(0, real_root.size(), real_root) != 0) {
    return false;
  }
  return real_root == "/" || real[real_root.size()] == '/';
}

std::string RealRootPath(const std::string& root) {
  return Roots().Get(root.empty() ? "." : root, false);
}

bool RealPathUnder(const std::string& root, const std::string& path) {
  const std::string real = RealPathOf(path);
  if (real.empty()) return false;
  const std::string& r = root.empty() ? "." : root;
  if (RealPathWithin(Roots().Get(r, false), real)) return true;
  // The root may have moved since it was kept: answer from a fresh resolution.
  return RealPathWithin(Roots().Get(r, true), real);
}

bool IsActiveContentType(std::string_view content_type) {
  std::string t = AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (const char* active : {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml",
                             "application/xml", "application/xslt+xml", "text/xsl"}) {
    if (t == active) return true;
  }
  return false;
}

}  // namespace tq
