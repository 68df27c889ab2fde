#include "site/internal/tree_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace tq::site::internal {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR;
// Beyond this many folders the trees are checked by status queries instead.
constexpr size_t kMaxWatches = 100000;

}  // namespace

TreeWatch& TreeWatch::Get() {
  static TreeWatch* watch = new TreeWatch();
  return *watch;
}

TreeWatch::TreeWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool TreeWatch::Watch(const std::string& dir) {
  if (fd_ < 0) return false;
  std::lock_guard lock(mu_);
  if (dirs_.size() >= kMaxWatches) return false;
  int wd = inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return false;
  dirs_[wd] = dir;
  return true;
}

namespace {

struct Pinned {
  const TreeWatch* watch = nullptr;
  uint64_t generation = 0;
  uint64_t serial = 0;  // of the outermost pin; 0 when none
};
thread_local Pinned t_pinned;
thread_local uint64_t t_pins_made = 0;

}  // namespace

TreeWatch::Pin::Pin(TreeWatch& watch)
    : outer_watch_(t_pinned.watch),
      outer_generation_(t_pinned.generation),
      outer_serial_(t_pinned.serial) {
  const uint64_t g = watch.Generation();  // the outer number when already pinned
  const bool nested = t_pinned.watch == &watch;
  t_pinned = Pinned{&watch, g, nested ? outer_serial_ : ++t_pins_made};
}

TreeWatch::Pin::~Pin() { t_pinned = Pinned{outer_watch_, outer_generation_, outer_serial_}; }

uint64_t TreeWatch::PinSerial() const { return t_pinned.watch == this ? t_pinned.serial : 0; }

uint64_t TreeWatch::Generation() {
  if (fd_ < 0) return 0;
  if (t_pinned.watch == this) return t_pinned.generation;
  const uint64_t arrival = arrivals_.fetch_add(1) + 1;
  std::lock_guard lock(mu_);
  // A drain that began after this call arrived has read every notice queued
  // before it: its answer is this call's too.
  if (drained_for_ >= arrival) return generation_;
  const uint64_t covers = arrivals_.load();
  DrainLocked();
  drained_for_ = covers;
  return generation_;
}

void TreeWatch::DrainLocked() {
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing pending
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      // A lost queue (IN_Q_OVERFLOW) counts as a change like any other.
      ++generation_;
      if (ev.mask & IN_IGNORED) dirs_.erase(ev.wd);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev.len);
    }
  }
}

}  // namespace tq::site::internal
