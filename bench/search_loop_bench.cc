// The reference for the search API: the statements one search runs on
// SQLite (a page of 20 full-text matches, then their count when the page is
// full), prepared once and run in a loop on the same database file, one
// read-only connection per thread, as many threads as cores. The server
// counts a query once per index generation and keeps the total, so each
// thread counts once too (the index does not change during the run). Prints
// the searches per second for each word, one line each: "WORD RATE".
// The statement texts are those of engine::SearchDocumentsInDir for a query
// without a folder filter; keep them equal.
// Usage: search_loop_bench DBFILE SECONDS WORD...
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/search.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFTS = "tq_documents_fts";
const std::string kWhere = " FROM " + kFTS + " CROSS JOIN tq_documents d ON d.id = " + kFTS +
                           ".rowid WHERE " + kFTS + " MATCH ? AND d.status = 1";
const std::string kRows = "SELECT d.id, d.title, d.url_path, d.description, d.rel_path, substr(d.content_text, 1, " +
                          std::to_string(tq::engine::kSearchExcerptChars) + ") AS content_text" + kWhere +
                          " LIMIT ? OFFSET ?";
const std::string kCount = "SELECT COUNT(*) FROM " + kFTS + " WHERE " + kFTS + " MATCH ?";

// Searches until `stop`; adds the number done to `*done`.
void Loop(const std::string& file, const std::string& match, const std::atomic<bool>* stop,
          std::atomic<long>* done) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", file.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, kRows.c_str(), -1, &rows, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, kCount.c_str(), -1, &count, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  long n = 0;
  bool counted = false;
  std::vector<std::string> keep;
  while (!stop->load(std::memory_order_relaxed)) {
    sqlite3_bind_text(rows, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    sqlite3_bind_int64(rows, 2, 20);
    sqlite3_bind_int64(rows, 3, 0);
    int got = 0;
    keep.clear();
    while (sqlite3_step(rows) == SQLITE_ROW) {
      ++got;
      for (int c = 0; c < 6; ++c) {
        const unsigned char* t = sqlite3_column_text(rows, c);
        keep.emplace_back(t == nullptr ? "" : reinterpret_cast<const char*>(t));
      }
    }
    sqlite3_reset(rows);
    if (got == 20 && !counted) {
      counted = true;
      sqlite3_bind_text(count, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
      if (sqlite3_step(count) == SQLITE_ROW) (void)sqlite3_column_int64(count, 0);
      sqlite3_reset(count);
    }
    ++n;
  }
  done->fetch_add(n);
  sqlite3_finalize(rows);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: search_loop_bench DBFILE SECONDS WORD...\n");
    return 2;
  }
  const std::string file = argv[1];
  const double seconds = std::atof(argv[2]);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int w = 3; w < argc; ++w) {
    const std::string match = tq::engine::BuildFTS5Query(argv[w]);
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(Loop, file, match, &stop, &done);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s %.0f\n", argv[w], done.load() / secs);
  }
  return 0;
}
