// Change notices for the folders the sidebar trees are read from, on the
// kernel's inotify: every notice about a watched folder or an entry of it
// (created, deleted, moved, written, its status changed) bumps one
// generation. A tree read while the generation stayed put, from folders that
// were all watched, is still what is on disk; no status query is needed to
// know it. Notices are drained by the caller of Generation, so a change that
// completed before the call shows in its answer; callers that arrive while
// another drains wait for it and are answered by the next drain, one read for
// all of them. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tq::site::internal {

class TreeWatch {
 public:
  // The process's watcher (opened on first use).
  static TreeWatch& Get();

  TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // False when the kernel gave no inotify instance: nothing can be watched.
  bool Usable() const { return fd_ >= 0; }

  // Watches the folder (links followed); false when it cannot be watched
  // (it is gone, no instance, the system's watch limit reached).
  bool Watch(const std::string& dir);

  // The number of change notices seen so far, every pending one read first;
  // under a Pin of this watch on the calling thread, the pinned number.
  uint64_t Generation();

  // Within its scope on the thread that made it, Generation answers the number
  // read when the pin was made: the links and trees of one page are all
  // checked against one read of the notices, and the page is as of its start.
  // What is kept under a pin is kept with that number, so a change after it
  // shows on the next page. A pin inside another of the same watch keeps the
  // outer number.
  // The number of the pin in force on the calling thread (nested pins share
  // the outer one's), unique on the thread; 0 when none is. What one page
  // worked out once may be kept for the rest of it under this number.
  uint64_t PinSerial() const;

  class Pin {
   public:
    explicit Pin(TreeWatch& watch);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    const TreeWatch* outer_watch_;
    uint64_t outer_generation_;
    uint64_t outer_serial_;
  };

 private:
  // Requires mu_.
  void DrainLocked();

  const int fd_;
  std::atomic<uint64_t> arrivals_{0};  // calls of Generation so far
  std::mutex mu_;
  uint64_t drained_for_ = 0;                   // arrivals a finished drain began after; guarded by mu_
  uint64_t generation_ = 0;                    // guarded by mu_
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> folder; guarded by mu_
};

}  // namespace tq::site::internal
