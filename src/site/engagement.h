// Views and likes of documents: the counters of `doc_stats` and the event rows
// of `doc_engagement_events`, the JSON endpoint "/api/doc/engagement" that the
// document page's script calls, the per-browser like and view cookies, and the
// in-memory window that counts a view at most once per visitor and document in
// five minutes. Safe from any thread: the window has its own mutex, counter
// changes are single SQL statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http.h"
#include "core/status.h"

namespace tq::site {

// Bodies of engagement requests beyond this are refused with 413.
inline constexpr size_t kMaxEngagementBody = 64 * 1024;
// A view key is counted once in this many seconds.
inline constexpr int64_t kDocViewWindowSeconds = 300;
// Keys the view window holds at most; a flood of new clients evicts the oldest.
inline constexpr size_t kDocViewWindowCapacity = 65536;
inline constexpr int64_t kLikeCookieMaxAge = 31536000;

struct DocEngagement {
  int64_t Views = 0;
  int64_t Likes = 0;
};

// The document key of a path: trimmed, cleaned by NormalizeURLPath; nothing
// when the result is "/", holds "..", a byte below 0x20 or 0x7F, or is longer
// than 512 bytes.
std::optional<std::string> normalizeDocURLPath(std::string_view path);

// The first 8 bytes of SHA-1 of the key as 16 lower-case hex digits.
std::string docCookieToken(std::string_view key);
// The first 16 bytes of SHA-1 of "key\nip\nuser-agent" (the agent trimmed)
// as 32 lower-case hex digits.
std::string docViewDedupKey(std::string_view key, std::string_view ip, std::string_view user_agent);

// The view window: view key -> Unix second of its counted view. Entries older
// than the window expire; at capacity the oldest entry is dropped. Every
// member takes the mutex; safe from any thread.
class DocViewWindow {
 public:
  explicit DocViewWindow(int64_t window_seconds = kDocViewWindowSeconds,
                         size_t capacity = kDocViewWindowCapacity);
  DocViewWindow(const DocViewWindow&) = delete;
  DocViewWindow& operator=(const DocViewWindow&) = delete;

  // False when `key` was claimed less than the window before `now`;
  // otherwise stores `now` for it and returns true.
  bool claim(const std::string& key, int64_t now);
  // Forgets `key` when its stored time is `time` (a later claim stays).
  void release(const std::string& key, int64_t time);
  size_t size() const;

 private:
  // Requires mu_. Drops expired and stale queue entries from the front.
  void ExpireLocked(int64_t now);

  // Constant after construction.
  const int64_t window_;
  const size_t capacity_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> seen_;
  std::deque<std::pair<int64_t, std::string>> order_;  // claims, oldest first
};

// The process-wide window of the endpoint.
DocViewWindow& docViewWindowDeduper();

// Once per process on the published database (none: nothing, no error):
// creates `doc_stats` and, when that worked, `doc_engagement_events` with
// its indexes. Every call returns the error of the `doc_stats` step.
Status EnsureDocStatsSchema();

// The counts of a document key; 0 and 0 without a database, for an invalid
// key or when the row cannot be read.
DocEngagement LoadDocEngagement(const std::string& key);

// True when the request carries the like cookie of `key` with the value "1".
bool isDocLiked(const Request& req, const std::string& key);

// "/api/doc/engagement", every method. GET: the counts; POST action "view"
// or "like"; DELETE: unlike. `data`: path, view_count, like_count, is_liked
// (and skipped for a view). Refusals: 500 "schema: ...", 503 "database not
// ready", 413 "request body too large", 400 "invalid path", 405 "method not
// allowed", 400 "invalid action", 404 "document not found" (a POST or DELETE
// for a key that names no document file), 409 "like not found" (an unlike
// that finds no like to take away; the cookie stays), 500 with the
// database's error text.
void HandleDocEngagementAPI(const Request& req, Response& res);

}  // namespace tq::site
