/*
 * Reads file and folder status for cache checks and computes canonical paths. SigSettled compares
 * a signature against a clock reading from NowNs, using a settle window that tests may change.
 */
#include "site/internal/file_state.h"

#include <atomic>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

namespace tq::site::internal {

namespace {

constexpr int64_t kSettleNs = 2'000'000'000;  // two seconds
// Atomic, so a test can change the window while other threads read it.
std::atomic<int64_t> settle_ns{kSettleNs};

int64_t Ns(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FileSig SigOf(const struct stat& st) {
  FileSig s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = Ns(st.st_mtim);
  s.ctime_ns = Ns(st.st_ctim);
  s.mode = st.st_mode;
  return s;
}

bool StatSig(const std::string& path, FileSig* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *out = SigOf(st);
  return true;
}

FolderId FolderIdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Ns(ts);
}

bool SigSettled(const FileSig& sig, int64_t observed_ns) {
  // The later of the content and status change times counts. With the two-second window, a change
  // at 10.0 s is settled when observed at 12.5 s (10 < 10.5), and not when observed at 11.0 s.
  int64_t last = sig.mtime_ns > sig.ctime_ns ? sig.mtime_ns : sig.ctime_ns;
  return last < observed_ns - settle_ns.load(std::memory_order_relaxed);
}

void TestSetSettleWindow(int64_t ns) { settle_ns.store(ns < 0 ? kSettleNs : ns); }

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  // Any failure of realpath, such as a missing component or a loop, yields "".
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool ResolvesUnder(const std::string& real_root, const std::string& path) {
  if (real_root.empty()) return false;
  std::string real = RealPath(path);
  if (real.empty()) return false;
  if (real == real_root) return true;
  if (real.size() <= real_root.size() || real.compare(0, real_root.size(), real_root) != 0) {
    return false;
  }
  // The match must end at a path boundary: root "/srv/docs" rejects "/srv/docs2/x". Root "/" is a
  // special case because its own last character is the separator.
  return real_root == "/" || real[real_root.size()] == '/';
}

}  // namespace tq::site::internal
