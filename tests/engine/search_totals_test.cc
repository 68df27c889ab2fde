/*
 * Tests the cache of search totals. SearchTotalKey turns a statement and its arguments into a key.
 * SearchTotals keeps a count per key, but only for the one database handle and index generation it
 * was stored under, and it drops the least recently used entry when full. NoDB gives the cache
 * distinct handles to compare.
 */
#include "engine/internal/search_totals.h"

#include <gtest/gtest.h>

namespace tq::engine::internal {
namespace {

// A handle that runs nothing: the cache only compares handles.
class NoDB : public Database {
 public:
  NoDB() : Database(nullptr, "tq_") {}
  DBEngine Engine() const override { return DBEngine::kSQLite; }
};

TEST(SearchTotalKey, SetsStatementsAndArgumentsApart) {
  const struct {
    const char* sql_a;
    DBArgs args_a;
    const char* sql_b;
    DBArgs args_b;
  } kCases[] = {
      {"SELECT ?", {"a|sb"}, "SELECT ?", {"a", "b"}},
      {"SELECT ?", {"1"}, "SELECT ?", {int64_t{1}}},
      {"SELECT ?", {}, "SELECT ?", {nullptr}},
      {"SELECT 1:", {"x"}, "SELECT 1", {":x"}},
      {"A", {"x", "y"}, "A", {"y", "x"}},
  };
  for (const auto& c : kCases) {
    // Each pair would collide under a naive join of the arguments: a separator inside a value,
    // text versus integer, no argument versus null, text moved between SQL and argument, and
    // swapped order.
    EXPECT_NE(SearchTotalKey(c.sql_a, c.args_a), SearchTotalKey(c.sql_b, c.args_b)) << c.sql_a;
    EXPECT_EQ(SearchTotalKey(c.sql_a, c.args_a), SearchTotalKey(c.sql_a, c.args_a)) << c.sql_a;
  }
}

TEST(SearchTotals, AnswersOnlyForTheGenerationAndHandleItWasCountedOn) {
  auto db = std::make_shared<NoDB>();
  auto other = std::make_shared<NoDB>();
  SearchTotals totals(8);
  totals.Store(db, 5, "k", 42);
  const struct {
    const char* what;
    std::shared_ptr<Database> db;
    uint64_t generation;
    const char* key;
    std::optional<int64_t> want;
  } kCases[] = {
      {"same", db, 5, "k", 42},
      {"other key", db, 5, "j", std::nullopt},
      {"later generation", db, 6, "k", std::nullopt},
      {"earlier generation", db, 4, "k", std::nullopt},
      {"other handle", other, 5, "k", std::nullopt},
      {"no handle", nullptr, 5, "k", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(totals.Find(c.db, c.generation, c.key), c.want) << c.what;

  // A count that started before the newest generation is not kept.
  totals.Store(db, 6, "k", 43);
  // A store for generation 5 after one for 6 is ignored, so a count begun before a reindex is
  // never read back as current.
  totals.Store(db, 5, "j", 7);
  EXPECT_EQ(totals.Find(db, 6, "k"), 43);
  EXPECT_EQ(totals.Find(db, 6, "j"), std::nullopt);
  EXPECT_EQ(totals.Find(db, 5, "j"), std::nullopt);

  // Another handle replaces every entry; a handle that is gone answers nothing.
  totals.Store(other, 6, "k", 1);
  EXPECT_EQ(totals.Find(db, 6, "k"), std::nullopt);
  EXPECT_EQ(totals.Find(other, 6, "k"), 1);
  totals.Store(db, 6, "k", 2);
  other.reset();
  auto fresh = std::make_shared<NoDB>();
  EXPECT_EQ(totals.Find(fresh, 6, "k"), std::nullopt);
}

TEST(SearchTotals, DropsTheLeastRecentlyUsedWhenFull) {
  auto db = std::make_shared<NoDB>();
  SearchTotals totals(3);
  totals.Store(db, 1, "a", 1);
  totals.Store(db, 1, "b", 2);
  totals.Store(db, 1, "c", 3);
  ASSERT_EQ(totals.Find(db, 1, "a"), 1);  // "b" is now the least recently used
  totals.Store(db, 1, "d", 4);
  totals.Store(db, 1, "c", 30);  // a stored key is replaced, not added
  const struct {
    const char* key;
    std::optional<int64_t> want;
  } kCases[] = {{"a", 1}, {"b", std::nullopt}, {"c", 30}, {"d", 4}};
  // With capacity 3 and "a" just read, storing "d" evicted "b". Replacing "c" kept the size at
  // three.
  for (const auto& c : kCases) EXPECT_EQ(totals.Find(db, 1, c.key), c.want) << c.key;
}

}  // namespace
}  // namespace tq::engine::internal
