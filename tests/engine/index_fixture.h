// The fixture of the indexer, job, search and llms tests: the database
// fixture (a fresh SQLite file or MariaDB database per test, the temporary
// folder as working directory) with the installation SQL applied, a
// published configuration whose document root is "docbase" in that folder,
// a translator with short English texts, and hooks that record what a
// finished job hands off instead of starting the real services.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../core/db_fixture.h"
#include "core/schema.h"
#include "engine/job_status.h"
#include "engine/reindex.h"

namespace tq::engine::testing_index {

// Texts of the job status keys, as a language pack would hold them.
inline std::string FakeTranslate(std::string_view lang, std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> kTexts = {
      {"admin.reindex_result_summary",
       "added {added}, updated {updated}, deleted {deleted}, skipped {skipped}, errors {errors}"},
      {"admin.reindex_result_error", "finished with errors: {summary}"},
      {"admin.reindex_scanning", "Scanning"},
      {"admin.reindex_finalizing", "Finalizing"},
      {"admin.reindex_indexing_n", "Indexing {n} files"},
      {"admin.reindex_progress", "{processed} of {total}"},
      {"status.done", "Done"},
      {"status.index_ready", "Ready"},
      {"status.error", "Error"},
      {"status.pending", "Pending"},
      {"status.running", "Running"},
      {"status.scanning", "Scanning"},
      {"status.finalizing", "Finalizing"},
      {"status.missing", "Missing"},
  };
  auto it = kTexts.find(key);
  if (it == kTexts.end()) return std::string(key);
  return lang == "de" ? "[de] " + it->second : it->second;
}

inline void InstallFakeTranslator() {
  SetIndexTextHooks({FakeTranslate, [] { return std::string("en"); }});
}

// What finished jobs handed off.
struct HandOffs {
  std::mutex mu;
  std::condition_variable cv;
  int llms_refreshes = 0;
  std::vector<std::vector<DocChangeItem>> notices;
  std::vector<std::string> site_names;

  // Wait until `n` notices or refreshes arrived (each runs in a thread of its own).
  bool WaitNotices(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return notices.size() >= n; });
  }
  bool WaitRefreshes(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return llms_refreshes >= n; });
  }
};

class IndexFixture : public testing_db::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallFakeTranslator();
    Config cfg = TestConfig();
    cfg.Document.Root = "docbase";
    ConfigureTest(&cfg);
    Publish(cfg);
    Status s = ApplyInstallSchema(GetDB().get(), type(), std::string(TQ_SOURCE_DIR) + "/install");
    ASSERT_TRUE(s.ok()) << s.message();
    std::filesystem::create_directories(dir_ + "/docbase");
    handoffs_ = std::make_shared<HandOffs>();
    std::shared_ptr<HandOffs> h = handoffs_;
    ReindexHooks hooks;
    hooks.refresh_llms = [h] {
      std::lock_guard<std::mutex> lock(h->mu);
      ++h->llms_refreshes;
      h->cv.notify_all();
    };
    hooks.notify_doc_changes = [h](const std::string& site, const std::vector<DocChangeItem>& c) {
      std::lock_guard<std::mutex> lock(h->mu);
      h->notices.push_back(c);
      h->site_names.push_back(site);
      h->cv.notify_all();
    };
    SetReindexHooks(std::move(hooks));
  }

  void TearDown() override {
    EXPECT_TRUE(WaitReindexJobIdle(std::chrono::seconds(60)));
    SetReindexHooks({});
    SetIndexTextHooks({});
    DBFixture::TearDown();
  }

  // Changes to the configuration before it is published.
  virtual void ConfigureTest(Config* cfg) {}

  // Writes a file below the document root, creating its folders.
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_) / "docbase" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  void Remove(const std::string& rel) {
    std::filesystem::remove_all(std::filesystem::path(dir_) / "docbase" / rel);
  }
  std::string Abs(const std::string& rel) const { return dir_ + "/docbase/" + rel; }

  // Starts a job and waits for its end; the final snapshot.
  ReindexProgress RunJob(const std::string& arg = "all") {
    Result<ReindexProgress> started = StartReindexJob(arg);
    EXPECT_TRUE(started.ok()) << arg << ": " << started.status().message();
    EXPECT_TRUE(WaitReindexJobIdle(std::chrono::seconds(60)));
    return GetReindexProgress();
  }

  Database& DB() { return *GetDB(); }
  std::string T(const std::string& base) const { return "tq_" + base; }

  int64_t Count(const std::string& sql, const DBArgs& args = {}) {
    Result<DBValue> v = DB().GetOnePrepared(sql, args);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.status().message();
    return v.ok() ? ToInt64(*v) : -1;
  }

  std::vector<DBRow> Rows(const std::string& sql, const DBArgs& args = {}) {
    Result<std::vector<DBRow>> r = DB().GetAllPrepared(sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.status().message();
    return r.ok() ? *r : std::vector<DBRow>{};
  }

  std::optional<DBRow> DocRow(const std::string& url_path) {
    std::vector<DBRow> rows = Rows("SELECT * FROM " + T("documents") + " WHERE url_path = ?",
                                   {url_path});
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }

  std::optional<DBRow> DirRow(const std::string& slug) {
    std::vector<DBRow> rows =
        Rows("SELECT * FROM " + T("directories") + " WHERE slug = ?", {slug});
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }

  // Full-text rows of a document (SQLite; MySQL has no such table: -1).
  int64_t FTSRows(int64_t doc_id) {
    if (mysql()) return -1;
    return Count("SELECT COUNT(*) FROM " + T("documents_fts") + " WHERE rowid = ?", {doc_id});
  }

  std::shared_ptr<HandOffs> handoffs_;
};

}  // namespace tq::engine::testing_index
