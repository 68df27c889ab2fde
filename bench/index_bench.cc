// Indexing and search benchmark: a generated tree of 10,000 Markdown files in
// 20 sections, a full reindex and a reindex of the unchanged tree, then the
// latency of 1,000 searches of common and rare words, on SQLite and, when
// TQ_TEST_MYSQL_HOST/PORT/USER/PASSWORD name a server, on MySQL/MariaDB.
// The job pauses after every batch; the pauses are reported apart from the
// work, and documents per second are those of the work. Files of the coming
// batches are prepared by worker threads during the pauses too, so the CPU
// time of the whole process during the job is printed beside it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/schema.h"
#include "engine/reindex.h"
#include "engine/search.h"

namespace {

using namespace tq;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kSections = 20;
constexpr int kDocs = 10000;
constexpr int kQueries = 1000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU time of the process so far (all threads), in seconds.
double CPUSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

const std::vector<std::string>& CommonWords() {
  static const std::vector<std::string> w = {
      "server", "configure", "install", "database", "backup", "restore", "cluster", "deploy",
      "release", "version", "update", "permission", "token", "session", "cache", "index",
      "search", "query", "result", "section", "chapter", "example", "reference", "option",
      "setting", "default", "folder", "system", "service", "process", "memory", "storage",
      "network", "proxy", "certificate", "logging", "monitor", "upgrade", "migration", "schema"};
  return w;
}

// Pronounceable filler words from a fixed seed.
std::string Filler(std::mt19937& rng) {
  static const char* kSyl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "de", "po",
                               "an", "el", "is", "or", "um", "ta", "ge", "fi", "ba", "zo"};
  std::string w;
  int n = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) w += kSyl[rng() % 20];
  return w;
}

// A document of about 2.5 KB: front matter, headings, prose with inline
// markup, a list, a table and a code block; its rare word is "zq<n>".
std::string Document(int n, std::mt19937& rng) {
  const auto& common = CommonWords();
  auto sentence = [&](int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += (rng() % 3 == 0) ? common[rng() % common.size()] : Filler(rng);
    }
    return s;
  };
  std::string d = "---\ntitle: Guide " + std::to_string(n) + " " + common[n % common.size()] +
                  "\ndescription: " + sentence(12) + "\ntags: [docs, " +
                  common[(n * 7) % common.size()] + "]\n---\n\n";
  d += "# Guide " + std::to_string(n) + "\n\n";
  for (int s = 0; s < 3; ++s) {
    d += "## " + sentence(4) + "\n\n";
    d += sentence(30) + " **" + sentence(3) + "** and `" + Filler(rng) + "` with a [link](../x/" +
         std::to_string(s) + ".md). " + sentence(25) + ".\n\n";
    d += "- " + sentence(6) + "\n- " + sentence(6) + "\n- " + sentence(6) + "\n\n";
  }
  d += "| Name | Value |\n|---|---|\n| " + Filler(rng) + " | " + Filler(rng) + " |\n\n";
  d += "```\n" + sentence(10) + "\n```\n\n";
  d += "The rare word of this page is zq" + std::to_string(n) + ". 使用数据库存储文档。\n";
  return d;
}

size_t GenerateTree(const std::string& root) {
  std::mt19937 rng(42);
  size_t bytes = 0;
  for (int i = 0; i < kDocs; ++i) {
    const int section = i % kSections;
    const std::string dir = root + "/section" + std::to_string(section) + "/part" +
                            std::to_string((i / kSections) % 10);
    fs::create_directories(dir);
    const std::string text = Document(i, rng);
    std::ofstream(dir + "/doc" + std::to_string(i) + ".md", std::ios::binary) << text;
    bytes += text.size();
  }
  return bytes;
}

// The mean length of one batch pause as this machine sleeps it.
double MeasuredPause() {
  const int n = 50;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) std::this_thread::sleep_for(engine::kReindexBatchPause);
  return Seconds(Clock::now() - start) / n;
}

double Reindex(const char* engine, const char* label, double pause) {
  const double cpu_start = CPUSeconds();
  auto start = Clock::now();
  Result<engine::ReindexProgress> started = engine::StartReindexJob("all");
  if (!started.ok()) {
    std::fprintf(stderr, "%s: start failed: %s\n", engine, started.status().message().c_str());
    std::exit(1);
  }
  const double scan = Seconds(Clock::now() - start);
  engine::WaitReindexJobIdle(std::chrono::hours(1));
  const double wall = Seconds(Clock::now() - start);
  const double cpu = CPUSeconds() - cpu_start;
  engine::ReindexProgress p = engine::GetReindexProgress();
  const int64_t batches = (p.Total + engine::kReindexBatchSize - 1) / engine::kReindexBatchSize;
  const double pauses = static_cast<double>(batches) * pause;
  // The scan runs before the first batch and never during a pause: the work
  // part is at least that long, also when preparing ahead hides the rest of
  // it in the pauses and the sleeps measured before ran a little longer.
  const double work = std::max(wall - pauses, scan);
  std::printf(
      "%-7s %-18s %5lld docs (added %lld, updated %lld, skipped %lld, errors %lld)  wall %.2f s "
      "= work %.2f s + pauses %lld x %.2f ms = %.2f s  (scan %.2f s)  ->  %.0f docs/s of work, "
      "%.0f docs/s with pauses; CPU %.2f s, all threads (%.0f docs per CPU second)\n",
      engine, label, static_cast<long long>(p.Total), static_cast<long long>(p.Added),
      static_cast<long long>(p.Updated), static_cast<long long>(p.Skipped),
      static_cast<long long>(p.Errors), wall, work, static_cast<long long>(batches), pause * 1e3,
      pauses, scan, p.Total / work, p.Total / wall, cpu, p.Total / cpu);
  if (p.Status != "done") {
    std::fprintf(stderr, "%s: job ended %s: %s\n", engine, p.Status.c_str(), p.Message.c_str());
    std::exit(1);
  }
  return p.Total / work;
}

// One aim beside its measure, in the form of bench/lib.sh.
void Aim(const std::string& what, double value, bool at_least, double limit, const char* unit) {
  const bool met = at_least ? value >= limit : value < limit;
  std::printf("aim  %-58s %10.2f%s  (aim %s %g%s)  %s\n", (what + ":").c_str(), value, unit,
              at_least ? ">=" : "<", limit, unit, met ? "met" : "NOT met");
}

// True when the total given for `word` is the number of rows all its pages
// hold: the total is counted, not estimated.
bool TotalIsExact(const std::string& word) {
  const int64_t size = 50;
  engine::SearchPage first = engine::SearchDocumentsInDir(word, "", 1, size);
  int64_t rows = static_cast<int64_t>(first.rows.size());
  for (int64_t page = 2; static_cast<int64_t>(first.rows.size()) == size && (page - 1) * size < first.total + size;
       ++page) {
    engine::SearchPage p = engine::SearchDocumentsInDir(word, "", page, size);
    rows += static_cast<int64_t>(p.rows.size());
    if (static_cast<int64_t>(p.rows.size()) < size) break;
  }
  std::printf("        total of \"%s\": %lld, rows on its pages: %lld\n", word.c_str(),
              static_cast<long long>(first.total), static_cast<long long>(rows));
  return first.total == rows && rows > 0;
}

// Returns the p99 of the common words in milliseconds.
double SearchLatency(const char* engine) {
  std::mt19937 rng(7);
  std::vector<std::string> queries;
  for (int i = 0; i < kQueries; ++i) {
    if (i % 2 == 0) {
      queries.push_back(CommonWords()[rng() % CommonWords().size()]);
    } else {
      queries.push_back("zq" + std::to_string(rng() % kDocs));
    }
  }
  std::vector<double> common_ms, rare_ms, all_ms;
  int full_text = 0, like = 0, empty = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    auto start = Clock::now();
    engine::SearchPage page = engine::SearchDocumentsInDir(queries[i], "", 1, 20);
    const double ms = Seconds(Clock::now() - start) * 1e3;
    (i % 2 == 0 ? common_ms : rare_ms).push_back(ms);
    all_ms.push_back(ms);
    if (page.source == engine::SearchSource::kFullText) ++full_text;
    else if (page.source == engine::SearchSource::kLike) ++like;
    else ++empty;
  }
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
  };
  std::printf("%-7s search             %d queries  p50 %.2f ms  p99 %.2f ms   common words p50 %.2f "
              "p99 %.2f ms, rare words p50 %.2f p99 %.2f ms  (full text %d, LIKE %d, none %d)\n",
              engine, kQueries, pct(all_ms, 0.50), pct(all_ms, 0.99), pct(common_ms, 0.50),
              pct(common_ms, 0.99), pct(rare_ms, 0.50), pct(rare_ms, 0.99), full_text, like, empty);
  return pct(common_ms, 0.99);
}

void Run(const char* engine, const Config& cfg, double pause) {
  PublishConfig(std::make_shared<const Config>(cfg));
  if (Status s = InitDB(cfg); !s.ok()) {
    std::fprintf(stderr, "%s: open: %s\n", engine, s.message().c_str());
    std::exit(1);
  }
  std::shared_ptr<Database> db = GetDB();
  if (Status s = ApplyInstallSchema(db.get(), cfg.Database.ActiveDatabaseType(),
                                    std::string(TQ_SOURCE_DIR) + "/install");
      !s.ok()) {
    std::fprintf(stderr, "%s: schema: %s\n", engine, s.message().c_str());
    std::exit(1);
  }
  EnsureSchema(db.get());
  const double full = Reindex(engine, "full reindex", pause);
  const double unchanged = Reindex(engine, "unchanged tree", pause);
  const double common_p99 = SearchLatency(engine);
  const std::string name = engine;
  if (name == "sqlite") {
    Aim("full reindex on SQLite, work part", full, true, 5000, " docs/s");
    Aim("reindex of an unchanged tree on SQLite, work part", unchanged, true, 20000, " docs/s");
  } else {
    Aim("search on " + name + ", common words, p99 (in the process)", common_p99, false, 10, " ms");
    const bool exact = TotalIsExact(CommonWords()[0]);
    std::printf("aim  %-58s %10s   (aim: the rows of all pages)  %s\n",
                ("search on " + name + ", a common word's total exact:").c_str(), exact ? "yes" : "no",
                exact ? "met" : "NOT met");
  }
  (void)CloseDB();
}

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? fallback : v;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tq-index-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  fs::current_path(work);
  const size_t bytes = GenerateTree(work + "/docbase");
  const double pause = MeasuredPause();
  std::printf("index_bench: %d Markdown files in %d sections (%.1f MB) under %s\n", kDocs, kSections,
              bytes / 1e6, work.c_str());

  engine::ReindexHooks hooks;
  hooks.refresh_llms = [] {};  // measured apart: only the job itself is timed
  engine::SetReindexHooks(hooks);

  Config cfg = DefaultConfig();
  cfg.Document.Root = "docbase";
  cfg.Database.Type = "sqlite3";
  cfg.Database.SQLite3.Database = work + "/data/bench.db";
  Run("sqlite", cfg, pause);

  if (!Env("TQ_TEST_MYSQL_HOST", "").empty()) {
    const std::string name = "tq_index_bench_" + std::to_string(getpid());
    cfg.Database.Type = "mysql";
    cfg.Database.MySQL.Host = Env("TQ_TEST_MYSQL_HOST", "127.0.0.1");
    cfg.Database.MySQL.Port = Env("TQ_TEST_MYSQL_PORT", "3306");
    cfg.Database.MySQL.User = Env("TQ_TEST_MYSQL_USER", "root");
    cfg.Database.MySQL.Password = Env("TQ_TEST_MYSQL_PASSWORD", "");
    cfg.Database.MySQL.Database = name;
    Run("mysql", cfg, pause);
    if (Result<std::shared_ptr<Database>> db = OpenMySQL(cfg.Database); db.ok()) {
      (void)(*db)->Exec("DROP DATABASE IF EXISTS `" + name + "`");
      (void)(*db)->Close();
    }
  } else {
    std::printf("mysql   skipped: TQ_TEST_MYSQL_HOST is unset\n");
  }
  fs::current_path("/");
  fs::remove_all(work);
  return 0;
}
