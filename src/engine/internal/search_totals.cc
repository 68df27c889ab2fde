/*
 * Builds cache keys for count statements and keeps their totals in a list ordered by use plus a
 * hash index, all tied to one database handle and one generation. Find and Store both take the
 * mutex and check the handle and generation first. A hit moves to the front of the list, and Store
 * evicts from the back once the cache is full.
 */
#include "engine/internal/search_totals.h"

#include <variant>

namespace tq::engine::internal {
namespace {

// Entries of the shared cache: a total and a key of a few hundred bytes
// each, well under a megabyte when full.
constexpr size_t kSharedCapacity = 1024;

}  // namespace

// The SQL length goes first and each string argument carries its own length, so text cannot slide
// from one part into the next. For example, "SELECT ?" with the string "ab" gives "8:SELECT
// ?|s2:ab".
std::string SearchTotalKey(std::string_view sql, const DBArgs& args) {
  std::string key;
  key.reserve(sql.size() + 64);
  key.append(std::to_string(sql.size())).push_back(':');
  key.append(sql);
  for (const DBValue& v : args) {
    std::visit(
        [&key](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            key.append("|n");
          } else if constexpr (std::is_same_v<T, int64_t>) {
            key.append("|i").append(std::to_string(x));
          } else if constexpr (std::is_same_v<T, double>) {
            key.append("|d").append(std::to_string(x));
          } else {
            key.append("|s").append(std::to_string(x.size())).push_back(':');
            key.append(x);
          }
        },
        v.raw());
  }
  return key;
}

// Both owner_before tests are false only when the two pointers share one control block. An expired
// handle never matches, even at the same generation.
bool SearchTotals::SameLocked(const std::shared_ptr<Database>& db, uint64_t generation) const {
  return generation == generation_ && !db_.owner_before(db) && !db.owner_before(db_) &&
         !db_.expired();
}

std::optional<int64_t> SearchTotals::Find(const std::shared_ptr<Database>& db,
                                          uint64_t generation, const std::string& key) {
  if (db == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!SameLocked(db, generation)) return std::nullopt;
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void SearchTotals::Store(const std::shared_ptr<Database>& db, uint64_t generation,
                         const std::string& key, int64_t total) {
  if (db == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A newer generation, or another handle at any generation that is not older, replaces all
  // contents. A total from an older generation is dropped so that it cannot overwrite fresher
  // state.
  if (!SameLocked(db, generation)) {
    if (generation < generation_) return;
    index_.clear();
    lru_.clear();
    db_ = db;
    generation_ = generation;
  }
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = total;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  // The index keys are views into the strings held by the list, so a key is erased from the index
  // while its node still exists.
  while (lru_.size() >= capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(key, total);
  // List nodes never move, so both the view key and the iterator stay valid until eviction.
  index_.emplace(lru_.front().first, lru_.begin());
}

// The object is never deleted, so it stays usable from code that runs during exit.
SearchTotals& SharedSearchTotals() {
  static SearchTotals* totals = new SearchTotals(kSharedCapacity);
  return *totals;
}

}  // namespace tq::engine::internal
