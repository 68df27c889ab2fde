#include "core/file_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/paths.h"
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

// What the kernel says of `rel` resolved from the folder `root` names now,
// no step allowed out of that folder (no "..", absolute link or link leading
// out): kBeneath when it resolves beneath it, kMissing when nothing is there
// (a missing entry, a dangling link, a file taken for a folder), kUnknown
// otherwise (a step out, no openat2 in this kernel, any other error), where
// the whole paths must be resolved and compared instead. One lookup by the
// kernel instead of a link read per component of the whole path.
enum class Beneath { kBeneath, kMissing, kUnknown };

Beneath ResolveBeneath(const std::string& root, const std::string& rel) {
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Beneath::kUnknown;
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  const int err = errno;
  ::close(dir);
  if (fd >= 0) {
    ::close(fd);
    return Beneath::kBeneath;
  }
  return err == ENOENT || err == ENOTDIR ? Beneath::kMissing : Beneath::kUnknown;
}

// The part of `path` below `root` when `path` names an entry below it, both
// cleaned and in one form (a relative root is made absolute for an absolute
// path); empty when it does not.
std::string RelBelow(const std::string& root, const std::string& path) {
  // A ".." names the parent of what the step before it resolves to, which
  // lexical cleaning would not follow: such paths are resolved whole.
  if (path == ".." || StartsWith(path, "../") || Contains(path, "/../") || EndsWith(path, "/..")) {
    return "";
  }
  std::string r = CleanPath(root);
  const std::string p = CleanPath(path);
  if (!p.empty() && p[0] == '/' && r[0] != '/') {
    Result<std::string> abs = AbsPath(r);
    if (!abs.ok()) return "";
    r = *abs;
  }
  // (Cleaning a path without ".." leaves none in it.)
  if (r == "." && p[0] != '/' && p != ".") return p;
  if (r == "/" || p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 ||
      p[r.size()] != '/') {
    return "";
  }
  return p.substr(r.size() + 1);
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
  const std::string& given = root.empty() ? "." : root;
  if (const std::string rel = RelBelow(given, path); !rel.empty()) {
    switch (ResolveBeneath(given, rel)) {
      case Beneath::kBeneath: return true;
      case Beneath::kMissing: return false;
      case Beneath::kUnknown: break;
    }
  }
  const std::string real = RealPathOf(path);
  if (real.empty()) return false;
  if (RealPathWithin(Roots().Get(given, false), real)) return true;
  // The root may have moved since it was kept: answer from a fresh resolution.
  return RealPathWithin(Roots().Get(given, true), real);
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
