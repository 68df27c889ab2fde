/*
 * File helpers: errno messages as Status, reading a whole file, making folders, writing a file by
 * temporary file and rename, and removing temporary files left by saves. WriteFileAtomic names its
 * temporary file path + ".tmp-<pid>-<number>"; IsSaveTemporaryName recognises that form, and
 * RemoveStaleSaveTemporaries deletes those whose process is not running. Saves in one process run
 * one at a time under a single mutex.
 */
#include "core/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace tq {
namespace {

// A function-local static mutex; it orders saves within this process only.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

// strerror text starts with a capital; lowered, it reads naturally after "op path: ".
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string ErrnoText(int err) { return LowerFirst(strerror(err)); }

Status ErrnoStatus(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  msg += LowerFirst(strerror(err));
  // Only ENOENT maps to kNotFound; every other errno is kInternal.
  return Status(err == ENOENT ? Code::kNotFound : Code::kInternal, msg);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  std::string data;
  struct stat st {};
  // Opening a folder succeeds, but reading it fails, so EISDIR is reported instead. If fstat
  // fails, st stays zeroed and reading goes on.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return ErrnoStatus("read", path, EISDIR);
  }
  // The size is only a hint; reading goes to end of file, so a file that grows is read whole.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return ErrnoStatus("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// Makes each prefix in turn: "a/b/c" runs mkdir on "a", "a/b", "a/b/c". EEXIST is ignored, so an
// existing non-folder is caught by the final stat as ENOTDIR.
Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::OK();
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    // The empty prefix of an absolute path, and "." or "..", are not made.
    if (!cur.empty() && cur != "." && cur != "..") {
      if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return ErrnoStatus("mkdir", cur, errno);
      }
    }
    i = j + 1;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return ErrnoStatus("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) return ErrnoStatus("mkdir", path, ENOTDIR);
  return Status::OK();
}

// "a/b" gives "a", "/a" gives "/", "a" gives "."; "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool make_dir) {
  std::lock_guard<std::mutex> lock(SaveMutex());
  std::string dir = DirName(path);
  if (make_dir) {
    Status s = MakeDirs(dir, 0755);
    if (!s.ok()) return s;
  }
  // A per-thread generator seeded once; the suffix is below 1000000.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(rng() % 1000000);
  // O_EXCL makes open fail on an existing name rather than write into it; the save then fails with
  // no retry.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoStatus("open", tmp, errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return ErrnoStatus("write", path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // fchmod sets `mode` regardless of umask; fsync puts the data on disk before the rename makes it
  // visible.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return ErrnoStatus("write", path, err);
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return ErrnoStatus("close", path, err);
  }
  // rename replaces `path` in one step, so a reader sees the old file or the new one whole.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return ErrnoStatus("rename", path, err);
  }
  // Syncing the folder keeps the rename; failure here is ignored, as the file is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Status::OK();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsSaveTemporaryName(std::string_view name, long* pid) {
  // The last ".tmp-" counts, and something must precede it: "cfg.json.tmp-4321-77" gives pid 4321;
  // ".tmp-1-2" is refused.
  size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  size_t dash = rest.find('-');
  // The pid needs 1 to 10 digits and the random part at least one.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= rest.size() || dash > 10) {
    return false;
  }
  long p = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  for (char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return false;
  }
  *pid = p;
  return true;
}

namespace {

void RemoveStaleIn(const std::string& dir, int depth, std::vector<std::string>* removed) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> subdirs;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a link is neither entered nor removed.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // depth 0 scans only `dir`; each level below uses one less.
      if (depth > 0) subdirs.push_back(path);
      continue;
    }
    long pid = 0;
    if (!S_ISREG(st.st_mode) || !IsSaveTemporaryName(name, &pid)) continue;
    // A save of another running process may still be under way.
    if (pid > 0 && pid != static_cast<long>(getpid()) &&
        (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      continue;
    }
    if (unlink(path.c_str()) == 0) removed->push_back(path);
  }
  closedir(d);
  // Subfolders are visited after closedir, so one folder handle is open at a time.
  for (const std::string& sub : subdirs) RemoveStaleIn(sub, depth - 1, removed);
}

}  // namespace

std::vector<std::string> RemoveStaleSaveTemporaries(const std::string& dir, int depth) {
  std::vector<std::string> removed;
  RemoveStaleIn(dir.empty() ? "." : dir, depth, &removed);
  return removed;
}

}  // namespace tq
