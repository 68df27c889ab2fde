// Totals of the search count statements, kept for the index generation and
// the database handle they were counted at: an entry answers only while the
// published handle is the same and no write to the documents, their
// full-text rows or the directories has committed since (any such write
// moves the generation, see engine/index_generation.h, and so invalidates
// every entry). Bounded: the least recently used entry goes first.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/database.h"

namespace tq::engine::internal {

// The key of a count statement: its text and its bound arguments, each
// with its type and length, so that different statements never share one.
std::string SearchTotalKey(std::string_view sql, const DBArgs& args);

class SearchTotals {
 public:
  explicit SearchTotals(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  SearchTotals(const SearchTotals&) = delete;
  SearchTotals& operator=(const SearchTotals&) = delete;

  // The total stored for `key` on `db` at `generation`; none when it was not
  // counted there.
  std::optional<int64_t> Find(const std::shared_ptr<Database>& db, uint64_t generation,
                              const std::string& key);

  // Keeps `total`, counted on `db` by a statement that started after
  // `generation` was read. A total of an older generation is dropped; one of
  // a newer generation or another handle drops every entry first.
  void Store(const std::shared_ptr<Database>& db, uint64_t generation, const std::string& key,
             int64_t total);

 private:
  using Entry = std::pair<std::string, int64_t>;
  // True when the entries were counted on `db` at `generation`. Requires mu_.
  bool SameLocked(const std::shared_ptr<Database>& db, uint64_t generation) const;

  // Constant after construction.
  const size_t capacity_;
  // Guarded by mu_.
  std::mutex mu_;
  std::weak_ptr<Database> db_;
  uint64_t generation_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// The process's cache of search totals.
SearchTotals& SharedSearchTotals();

}  // namespace tq::engine::internal
