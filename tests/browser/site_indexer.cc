// Indexes the documents of an installed working folder once, the way a
// reindex job of the running server would, and exits: the browser tests and
// the benchmarks fill the search index of their fixture sites with it.
// Usage: site_indexer DIR
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/config.h"
#include "core/database.h"
#include "core/schema.h"
#include "engine/reindex.h"

int main(int argc, char** argv) {
  using namespace tq;
  if (argc != 2 || chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: site_indexer DIR\n");
    return 2;
  }
  Result<std::shared_ptr<const Config>> cfg = LoadConfig("config.json");
  if (!cfg.ok()) return std::fprintf(stderr, "load config: %s\n", cfg.status().message().c_str()), 1;
  Status db = InitDB(**cfg);
  if (!db.ok()) return std::fprintf(stderr, "init db: %s\n", db.message().c_str()), 1;
  EnsureSchema(GetDB().get());
  engine::SetReindexHooks({nullptr, [] {}});
  Result<engine::ReindexProgress> job = engine::StartReindexJob("");
  if (!job.ok()) return std::fprintf(stderr, "reindex: %s\n", job.status().message().c_str()), 1;
  if (!engine::WaitReindexJobIdle(std::chrono::minutes(10))) return 1;
  engine::ReindexProgress p = engine::GetReindexProgress();
  std::fprintf(stderr, "indexed: %s\n", EncodeJSON(ToJSON(p)).c_str());
  return 0;
}
