/*
 * Integration tests for reindex jobs over a real document tree and database, run for each backend
 * the fixture instantiates. Files are written under the docbase, a job is run through RunJob or
 * StartReindexJob, and results are read from the returned ReindexProgress, the documents,
 * directories and index_jobs tables, and the handoffs_ recorder of change notices and refreshes.
 * The cases cover which files get indexed, updates, skips, deletes and moves, argument checks, a
 * refused second start, per-file failures, interrupted jobs, vanished sections, batch ordering and
 * the SQLite full-text table after long jobs.
 */
#include "engine/reindex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "core/site_identity.h"
#include "engine/db_session.h"
#include "index_fixture.h"

namespace tq::engine {
namespace {

using testing_index::IndexFixture;
namespace fs = std::filesystem;

class ReindexTest : public IndexFixture {
 protected:
  // A trigger that makes every write of the document at `rel_path` fail.
  void FailWritesOf(const std::string& rel_path) {
    const std::string docs = T("documents");
    // A fresh number per call keeps trigger names distinct, so several files can be made to fail
    // in one test.
    const std::string n = std::to_string(++triggers_);
    // MySQL needs a SIGNAL inside a BEGIN...END body, while SQLite uses a WHEN clause with
    // RAISE(ABORT); both fire before INSERT and UPDATE, so new and changed rows for that path are
    // both refused.
    if (mysql()) {
      for (const char* when : {"INSERT", "UPDATE"}) {
        ASSERT_TRUE(DB().Exec(std::string("CREATE TRIGGER tq_fail_") + when + n + " BEFORE " + when +
                              " ON " + docs + " FOR EACH ROW BEGIN IF NEW.rel_path = '" +
                              rel_path + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                              "'disk quota exceeded'; END IF; END").ok());
      }
      return;
    }
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(DB().Exec(std::string("CREATE TRIGGER tq_fail_") + when + n + " BEFORE " + when +
                            " ON " + docs + " WHEN NEW.rel_path = '" + rel_path +
                            "' BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END").ok());
    }
  }

  // Number of FailWritesOf calls so far, used only to name triggers.
  int triggers_ = 0;
};

// Only three of these files are indexed, with no errors: hidden folders and files, non-text
// extensions, names with no extension, the 11 MiB file, the file five folders below its section,
// the symlink, the backslash name and the file outside any section are all passed over.
TEST_P(ReindexTest, FullJobIndexesTheTreeAndCompletesItsRows) {
  Write("guide/intro.md", "# Intro\nWelcome.");
  Write("guide/a/b/c/d/deep.md", "# Four folders down");
  Write("guide/a/b/c/d/e/too-deep.md", "# Five folders down");
  Write("guide/.hidden/x.md", "# Hidden folder");
  Write("guide/.secret.md", "# Hidden file");
  Write("guide/run.sh", "echo no");
  Write("guide/image.png", "png");
  Write("guide/no_extension", "x");
  Write("guide/big.md", std::string(11 * 1024 * 1024, 'x'));
  Write("api/ref.txt", "Reference text");
  Write("outside.md", "not a section");
  fs::create_symlink(Abs("outside.md"), Abs("guide/link.md"));
  Write("guide/bad\\name.md", "# odd name");

  ReindexProgress p = RunJob("all");
  EXPECT_EQ(p.Status, "done");
  EXPECT_EQ(p.Scope, "all");
  EXPECT_EQ(p.Directory, "all");
  EXPECT_EQ(p.Total, 3);
  EXPECT_EQ(p.Processed, 3);
  EXPECT_EQ(p.Added, 3);
  EXPECT_EQ(p.Errors, 0);
  EXPECT_DOUBLE_EQ(p.Percent, 100);
  EXPECT_EQ(p.Message, "added 3, updated 0, deleted 0, skipped 0, errors 0");
  EXPECT_EQ(p.CurrentFile, "");
  EXPECT_GT(p.FinishedAt, 0);

  std::vector<DBRow> docs = Rows("SELECT url_path FROM " + T("documents") + " ORDER BY url_path");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(ToString(docs[0], "url_path"), "api/ref.txt");
  EXPECT_EQ(ToString(docs[1], "url_path"), "guide/a/b/c/d/deep.md");
  EXPECT_EQ(ToString(docs[2], "url_path"), "guide/intro.md");

  std::vector<DBRow> jobs = Rows("SELECT * FROM " + T("index_jobs"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(p.JobID, ToString(jobs[0], "id"));
  EXPECT_EQ(ToString(jobs[0], "status"), "done");
  EXPECT_EQ(ToString(jobs[0], "scope"), "all");
  EXPECT_EQ(ToInt64(jobs[0], "added"), 3);
  EXPECT_GT(ToInt64(jobs[0], "finished_at"), 0);
  EXPECT_EQ(ToString(jobs[0], "message"), p.Message);
  std::optional<DBRow> guide = DirRow("guide");
  ASSERT_TRUE(guide.has_value());
  EXPECT_EQ(ToInt64(*guide, "doc_count"), 2);
  EXPECT_EQ(ToString(*guide, "index_status"), "idle");
  EXPECT_EQ(ToString(*guide, "icon"), "bx bx-book");
  EXPECT_EQ(ToInt64(*guide, "sort_order"), 100);
  EXPECT_GT(ToInt64(*guide, "last_indexed_at"), 0);

  // Notices arrive on another thread, so wait for the first before taking the lock; titles come
  // from the first heading, or from the text of a file with none (api/ref.txt).
  ASSERT_TRUE(handoffs_->WaitNotices(1));
  std::lock_guard<std::mutex> lock(handoffs_->mu);
  EXPECT_EQ(handoffs_->notices[0],
            (std::vector<DocChangeItem>{{"added", "Reference text", "api/ref.txt"},
                                        {"added", "Four folders down", "guide/a/b/c/d/deep.md"},
                                        {"added", "Intro", "guide/intro.md"}}));
  EXPECT_EQ(handoffs_->site_names[0], AppSiteName());
}

TEST_P(ReindexTest, LaterJobsUpdateSkipDeleteAndMove) {
  for (int i = 0; i < 30; ++i) Write("s/doc" + std::to_string(i) + ".md", "# Doc " + std::to_string(i));
  ASSERT_EQ(RunJob().Added, 30);

  // Unchanged tree: everything skipped, nothing handed to the notices.
  ReindexProgress same = RunJob();
  EXPECT_EQ(same.Skipped, 30);
  EXPECT_EQ(same.Added + same.Updated + same.Deleted, 0);

  Write("s/doc1.md", "# Doc 1 changed");
  Remove("s/doc2.md");
  fs::create_directories(Abs("s/moved"));
  fs::rename(Abs("s/doc3.md"), Abs("s/moved/doc3.md"));
  // Of the 30 files, one changed, one removed and one moved: the move counts as an add plus a
  // delete, leaving 27 skipped and 29 documents.
  ReindexProgress p = RunJob("s");
  EXPECT_EQ(p.Scope, "single");
  EXPECT_EQ(p.Directory, "s");
  EXPECT_EQ(p.Status, "done");
  EXPECT_EQ(p.Updated, 1);
  EXPECT_EQ(p.Added, 1);
  EXPECT_EQ(p.Deleted, 2);
  EXPECT_EQ(p.Skipped, 27);
  EXPECT_FALSE(DocRow("s/doc2.md").has_value());
  EXPECT_FALSE(DocRow("s/doc3.md").has_value());
  EXPECT_TRUE(DocRow("s/moved/doc3.md").has_value());
  EXPECT_EQ(ToInt64(*DirRow("s"), "doc_count"), 29);

  // Each job refreshes once, three in all, but the unchanged job sends no notice, so the second
  // notice belongs to the third job.
  ASSERT_TRUE(handoffs_->WaitNotices(2));
  ASSERT_TRUE(handoffs_->WaitRefreshes(3));
  std::lock_guard<std::mutex> lock(handoffs_->mu);
  ASSERT_EQ(handoffs_->notices.size(), 2u);
  EXPECT_EQ(handoffs_->notices[1],
            (std::vector<DocChangeItem>{{"updated", "Doc 1 changed", "s/doc1.md"},
                                        {"added", "Doc 3", "s/moved/doc3.md"}}));
  EXPECT_EQ(handoffs_->llms_refreshes, 3);
}

// With no section on disk any start fails before validating. Names with dots, slashes,
// backslashes, control bytes, tab, DEL or an embedded NUL are refused, the reported name trimmed
// (" x.. " shows as x..); an unknown name also sets the progress to error but writes no job or
// directory row.
TEST_P(ReindexTest, StartRefusesBadArguments) {
  Result<ReindexProgress> empty_root = StartReindexJob("all");
  ASSERT_FALSE(empty_root.ok());
  EXPECT_EQ(empty_root.status().message(), "no directories under docbase");

  Write("docs/a.md", "# A");
  const struct {
    const char* arg;
    const char* error;
  } kCases[] = {
      {"..", "invalid directory: .."},       {".", "invalid directory: ."},
      {"docs/api", "invalid directory: docs/api"}, {"a\\b", "invalid directory: a\\b"},
      {" x.. ", "invalid directory: x.."},   {"nope", "directory not found: nope"},
      {"do\x01" "cs", "invalid directory: do\x01" "cs"}, {"do\tcs", "invalid directory: do\tcs"},
      {"\x7F", "invalid directory: \x7F"},
  };
  // Six bytes, the NUL counted explicitly, so the name really carries it.
  const std::string with_nul("docs\0x", 6);
  Result<ReindexProgress> nul = StartReindexJob(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.status().message(), "invalid directory: " + with_nul);
  for (const auto& c : kCases) {
    Result<ReindexProgress> r = StartReindexJob(c.arg);
    ASSERT_FALSE(r.ok()) << c.arg;
    EXPECT_EQ(r.status().message(), c.error) << c.arg;
    EXPECT_FALSE(IsReindexJobRunning()) << c.arg;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + T("index_jobs")), 0);
  EXPECT_FALSE(DirRow("nope").has_value());
  EXPECT_EQ(GetReindexProgress().Status, "error");
  EXPECT_EQ(GetReindexProgress().Message, "directory not found: nope");

  // An empty name, " all " and "*" all mean every section.
  for (const char* all : {"", " all ", "*"}) {
    ReindexProgress p = RunJob(all);
    EXPECT_EQ(p.Scope, "all") << all;
    EXPECT_EQ(p.Directory, "all") << all;
  }

  ASSERT_TRUE(CloseDB().ok());
  Result<ReindexProgress> no_db = StartReindexJob("all");
  ASSERT_FALSE(no_db.ok());
  EXPECT_EQ(no_db.status().message(), "database not ready");
}

TEST_P(ReindexTest, SecondStartWhileTheFirstScansIsRefused) {
  for (int i = 0; i < 60; ++i) Write("s/d" + std::to_string(i) + ".md", "# D");
  Config one = *GetConfig();
  // With a single connection allowed, holding it stalls the job that needs it.
  one.Database.SQLite3.MaxOpenConns = 1;
  one.Database.MySQL.MaxOpenConns = 1;
  Publish(one);
  // Holding the only connection stalls the first job inside its scan.
  std::optional<DBSession> hold;
  {
    Result<DBSession> s = DBSession::Open(DB());
    ASSERT_TRUE(s.ok());
    hold.emplace(std::move(*s));
  }
  Result<ReindexProgress> first = Status(Code::kInternal, "not started");
  // The start runs on its own thread because it returns only after the scan, as its Total of 60
  // shows.
  std::thread starter([&first] { first = StartReindexJob("all"); });
  while (!IsReindexJobRunning()) std::this_thread::yield();

  Result<ReindexProgress> second = StartReindexJob("s");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "reindex already running");
  ReindexProgress during = GetReindexProgress();
  EXPECT_EQ(during.Status, "scanning");
  // No job row exists yet while scanning, so the job id reads "0".
  EXPECT_EQ(during.JobID, "0");
  EXPECT_EQ(during.Message, "scanning files...");

  hold.reset();
  starter.join();
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->Status, "running");
  EXPECT_EQ(first->Total, 60);
  EXPECT_EQ(first->Message, "indexing 60 files...");
  ASSERT_TRUE(WaitReindexJobIdle(std::chrono::seconds(60)));
  EXPECT_EQ(GetReindexProgress().Added, 60);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM " + T("index_jobs")), 1);
}

// Four files indexed, then: ok.md changed (updated), write-fails.md changed but refused by a
// trigger, not-text.md made binary, new-fails.md new but refused, gone-later.md unchanged
// (skipped). That gives three errors and one delete, the binary file's row; doc_count 3 is ok,
// write-fails and gone-later.
TEST_P(ReindexTest, FailedFilesKeepOrLoseTheirRowsByKind) {
  Write("s/ok.md", "# Ok");
  Write("s/write-fails.md", "# Will fail to write");
  Write("s/not-text.md", "# Will not be text");
  Write("s/gone-later.md", "# Gone");
  ASSERT_EQ(RunJob().Added, 4);
  const std::string old_title = ToString(*DocRow("s/write-fails.md"), "title");

  Write("s/ok.md", "# Ok changed");
  Write("s/write-fails.md", "# Changed but the write fails");
  Write("s/not-text.md", std::string("\xFF\xFE binary"));
  // rel_path is relative to the section, so the trigger gets the name without s/.
  FailWritesOf("write-fails.md");
  Write("s/new-fails.md", "# New");
  FailWritesOf("new-fails.md");

  ReindexProgress p = RunJob();
  EXPECT_EQ(p.Status, "error");
  EXPECT_EQ(p.Errors, 3);
  EXPECT_EQ(p.Updated, 1);
  EXPECT_EQ(p.Skipped, 1);
  EXPECT_EQ(p.Deleted, 1);
  EXPECT_EQ(p.Message,
            "finished with errors: added 0, updated 1, deleted 1, skipped 1, errors 3");
  // A failed write keeps the row it had; a file that is no longer text loses it.
  ASSERT_TRUE(DocRow("s/write-fails.md").has_value());
  EXPECT_EQ(ToString(*DocRow("s/write-fails.md"), "title"), old_title);
  EXPECT_FALSE(DocRow("s/not-text.md").has_value());
  EXPECT_FALSE(DocRow("s/new-fails.md").has_value());
  EXPECT_EQ(ToString(*DocRow("s/ok.md"), "title"), "Ok changed");
  EXPECT_EQ(ToString(*DirRow("s"), "index_status"), "error");
  EXPECT_EQ(ToInt64(*DirRow("s"), "doc_count"), 3);
  std::vector<DBRow> job = Rows("SELECT status, errors FROM " + T("index_jobs") + " ORDER BY id DESC");
  EXPECT_EQ(ToString(job[0], "status"), "error");
  EXPECT_EQ(ToInt64(job[0], "errors"), 3);
}

// Two files fail only because they are not text: binary.txt and latin1.md, whose lone 0xE9 byte is
// not valid UTF-8. The job still ends done with "finished with errors", and only section a is
// marked error.
TEST_P(ReindexTest, AFileThatIsNotTextIsAnErrorOfThatFileOnly) {
  Write("a/ok.md", "# Ok");
  Write("a/binary.txt", std::string("\xFF\xFE\x00\x01 data", 9));
  Write("a/latin1.md", "# Caf\xE9");
  Write("b/fine.md", "# Fine");
  ReindexProgress p = RunJob();
  EXPECT_EQ(p.Status, "done");
  EXPECT_EQ(p.Errors, 2);
  EXPECT_EQ(p.Added, 2);
  EXPECT_EQ(p.Message, "finished with errors: added 2, updated 0, deleted 0, skipped 0, errors 2");
  EXPECT_EQ(ToString(*DirRow("a"), "index_status"), "error");
  EXPECT_EQ(ToString(*DirRow("b"), "index_status"), "idle");
  EXPECT_EQ(ToInt64(*DirRow("a"), "doc_count"), 1);
  std::vector<DBRow> job = Rows("SELECT status, errors FROM " + T("index_jobs") + " ORDER BY id DESC");
  EXPECT_EQ(ToString(job[0], "status"), "done");
  EXPECT_EQ(ToInt64(job[0], "errors"), 2);
}

// Names differing only in case or accent are distinct, and Guide and guide are separate sections.
TEST_P(ReindexTest, NamesDifferingOnlyInCaseOrAccentsAreIndexedApart) {
  Write("Guide/cafe.md", "# Plain");
  Write("Guide/caf\xC3\xA9.md", "# Accented");
  Write("Guide/Cafe.md", "# Capital");
  Write("guide/x.md", "# Lower section");
  ReindexProgress p = RunJob();
  EXPECT_EQ(p.Status, "done") << p.Message;
  EXPECT_EQ(p.Errors, 0);
  EXPECT_EQ(p.Added, 4);
  EXPECT_EQ(ToInt64(*DirRow("Guide"), "doc_count"), 3);
  EXPECT_EQ(ToInt64(*DirRow("guide"), "doc_count"), 1);
  EXPECT_EQ(ToString(*DocRow("Guide/caf\xC3\xA9.md"), "title"), "Accented");
  // A second job finds every row by its exact name.
  ReindexProgress again = RunJob();
  EXPECT_EQ(again.Skipped, 4);
  EXPECT_EQ(again.Added, 0);
  EXPECT_EQ(again.Deleted, 0);
}

TEST_P(ReindexTest, AJobThatCannotRecordItselfLeavesNothingRunning) {
  Write("a/x.md", "# X");
  Write("b/y.md", "# Y");
  // Without the jobs table the job cannot be recorded, and each section found is then marked
  // error.
  ASSERT_TRUE(DB().Exec("DROP TABLE " + T("index_jobs")).ok());
  Result<ReindexProgress> r = StartReindexJob("all");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("record index job: ", 0), 0u) << r.status().message();
  EXPECT_FALSE(IsReindexJobRunning());
  EXPECT_EQ(GetReindexProgress().Status, "error");
  EXPECT_EQ(ToString(*DirRow("a"), "index_status"), "error");
  EXPECT_EQ(ToString(*DirRow("b"), "index_status"), "error");
}

TEST_P(ReindexTest, RowsOfAnInterruptedJobAreMarkedFailed) {
  Write("a/x.md", "# X");
  // A leftover row still marked running, as if an earlier job had stopped midway.
  ASSERT_TRUE(DB().Exec("INSERT INTO " + T("index_jobs") +
                        " (directory_slug, scope, status, started_at, message) "
                        "VALUES ('all', 'all', 'running', 5, '3 / 9')").ok());
  ASSERT_TRUE(DB().Exec("INSERT INTO " + T("directories") +
                        " (slug, alias, icon, index_status) VALUES ('old', 'old', '', 'running')").ok());
  ASSERT_EQ(RunJob().Status, "done");
  std::vector<DBRow> old = Rows("SELECT status, message, finished_at FROM " + T("index_jobs") +
                                " WHERE started_at = 5");
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(ToString(old[0], "status"), "error");
  EXPECT_GT(ToInt64(old[0], "finished_at"), 0);
  // The vanished directory is retired by the job over all directories.
  EXPECT_EQ(ToString(*DirRow("old"), "index_status"), "missing");
}

// A section moved away is untouched by a job over another section; a job over all marks its
// documents with status 0 rather than removing the rows, and hides the directory. An empty folder
// still gets a directory row with no documents.
TEST_P(ReindexTest, VanishedSectionsRetireAndReturn) {
  Write("keep/a.md", "# A");
  Write("temp/b.md", "# B");
  Write("temp/c.md", "# C");
  ASSERT_EQ(RunJob().Added, 3);

  fs::rename(Abs("temp"), dir_ + "/temp-away");
  fs::create_directories(Abs("empty"));
  ReindexProgress single = RunJob("keep");
  EXPECT_EQ(single.Deleted, 0);
  EXPECT_EQ(ToInt64(*DocRow("temp/b.md"), "status"), 1);  // a single job retires nothing

  ReindexProgress all = RunJob("all");
  EXPECT_EQ(all.Deleted, 2);
  EXPECT_EQ(ToString(*DirRow("temp"), "index_status"), "missing");
  EXPECT_EQ(ToInt64(*DirRow("temp"), "visible"), 0);
  EXPECT_EQ(ToInt64(*DocRow("temp/b.md"), "status"), 0);
  EXPECT_EQ(ToString(*DirRow("empty"), "index_status"), "idle");
  EXPECT_EQ(ToInt64(*DirRow("empty"), "doc_count"), 0);

  // The folder returns unchanged: its rows become active again.
  fs::rename(dir_ + "/temp-away", Abs("temp"));
  // All three files are skipped as unchanged and the two rows in temp come back with status 1.
  ReindexProgress back = RunJob("all");
  EXPECT_EQ(back.Skipped, 3);
  EXPECT_EQ(ToInt64(*DocRow("temp/b.md"), "status"), 1);
  EXPECT_EQ(ToInt64(*DirRow("temp"), "visible"), 1);
  EXPECT_EQ(ToInt64(*DirRow("temp"), "doc_count"), 2);
  if (!mysql()) {
    // The full-text row of a reactivated document is checked on SQLite only.
    EXPECT_EQ(FTSRows(ToInt64(*DocRow("temp/b.md"), "id")), 1);
  }

  // A section that is a link is not walked: its rows go, scanned or not.
  fs::rename(Abs("temp"), dir_ + "/temp-real");
  fs::create_directory_symlink(dir_ + "/temp-real", Abs("temp"));
  // A linked section scans no files, yet reports 100 percent and deletes its two rows.
  ReindexProgress linked = RunJob("temp");
  EXPECT_EQ(linked.Total, 0);
  EXPECT_DOUBLE_EQ(linked.Percent, 100);
  EXPECT_EQ(linked.Deleted, 2);
}

// Changes spread over many batches, which are prepared ahead of the writes:
// each outcome belongs to its own file, each directory shows only its own
// errors, and the changes keep the order of the scan.
TEST_P(ReindexTest, BatchesPreparedAheadKeepOrderAndOutcomesPerFile) {
  // Zero padding to three digits keeps scan order equal to numeric order up to doc999.
  auto doc = [](const char* slug, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s/doc%03d.md", slug, i);
    return std::string(name);
  };
  for (const char* slug : {"a", "b", "c"}) {
    for (int i = 0; i < 40; ++i) Write(doc(slug, i), "# First " + doc(slug, i));
  }
  ASSERT_EQ(RunJob().Added, 120);

  enum Kind { kChanged, kNew, kNotText, kWriteFails };
  const struct {
    std::string path;
    Kind kind;
  } kCases[] = {
      {doc("a", 3), kChanged},     {doc("a", 27), kNotText},  {doc("a", 39), kChanged},
      {doc("b", 0), kChanged},     {doc("b", 10), kWriteFails}, {doc("b", 11), kChanged},
      {doc("b", 38), kNotText},    {doc("b", 100), kNew},     {doc("c", 0), kChanged},
      {doc("c", 20), kChanged},    {doc("c", 999), kNew},
  };
  std::vector<DocChangeItem> want;
  // Counted per case: two not-text files give two errors and two deletes, one failed write one
  // error, so 3 and 2.
  int64_t errors = 0, gone = 0;
  for (const auto& c : kCases) {
    switch (c.kind) {
      case kChanged:
      case kNew:
        Write(c.path, "# Now " + c.path);
        want.push_back({c.kind == kNew ? "added" : "updated", "Now " + c.path, c.path});
        break;
      case kNotText:
        // 19 bytes with an embedded NUL, which counts as not text.
        Write(c.path, std::string("# Bytes\0 with a NUL", 19));
        ++errors;
        ++gone;
        break;
      case kWriteFails:
        Write(c.path, "# Changed, but its write fails");
        // substr(2) drops the section prefix such as b/, since rel_path is relative to its
        // section.
        FailWritesOf(c.path.substr(2));
        ++errors;
        break;
    }
  }

  ReindexProgress p = RunJob();
  EXPECT_EQ(p.Status, "error");  // a failed write is more than a file that is not text
  // 120 old files plus the two new ones; skipped 111 is what is left after 2 added, 6 updated and
  // 3 errors.
  EXPECT_EQ(p.Total, 122);
  EXPECT_EQ(p.Processed, 122);
  EXPECT_EQ(p.Added, 2);
  EXPECT_EQ(p.Updated, 6);
  EXPECT_EQ(p.Errors, errors);
  EXPECT_EQ(p.Deleted, gone);
  EXPECT_EQ(p.Skipped, 122 - 2 - 6 - errors);
  EXPECT_EQ(ToString(*DirRow("a"), "index_status"), "error");
  EXPECT_EQ(ToString(*DirRow("b"), "index_status"), "error");
  EXPECT_EQ(ToString(*DirRow("c"), "index_status"), "idle");
  // Section c keeps its 40 files and gains doc999.
  EXPECT_EQ(ToInt64(*DirRow("c"), "doc_count"), 41);
  for (const auto& c : kCases) {
    std::optional<DBRow> row = DocRow(c.path);
    if (c.kind == kNotText) {
      EXPECT_FALSE(row.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(row.has_value()) << c.path;
    EXPECT_EQ(ToString(*row, "title"), c.kind == kWriteFails ? "First " + c.path : "Now " + c.path)
        << c.path;
  }
  ASSERT_TRUE(handoffs_->WaitNotices(2));
  std::lock_guard<std::mutex> lock(handoffs_->mu);
  // want was built in path order, which is the scan order, so this checks that the notice keeps
  // it.
  EXPECT_EQ(handoffs_->notices[1], want);
}

// Jobs of many batches write the full-text table with its merges held and
// merge it at their end: afterwards it answers every word exactly as a table
// built afresh from the same documents does, and merges as usual again.
TEST_P(ReindexTest, FullTextTableAfterLongJobsAnswersLikeAFreshOne) {
  if (mysql()) GTEST_SKIP() << "the full-text table is SQLite's";
  // Twenty batches of documents, so a job writes many batches into the table.
  const int kDocs = 20 * kReindexBatchSize;  // past the table's crisis merge of 16 segments
  auto path = [](int i) { return "s" + std::to_string(i % 3) + "/doc" + std::to_string(i) + ".md"; };
  // Every word searched: shared words, a CJK one and one unique word per document.
  auto words = [&] {
    std::vector<std::string> w = {"alpha", "beta", "gamma", "delta", "changed", "数"};
    for (int i = 0; i < kDocs; ++i) w.push_back("uniq" + std::to_string(i));
    return w;
  };
  // The rowids each word matches, in order.
  auto answers = [&] {
    std::map<std::string, std::vector<int64_t>> out;
    for (const std::string& word : words()) {
      // Each word is quoted so MATCH reads it as a phrase, not as query syntax.
      for (const DBRow& r : Rows("SELECT rowid AS id FROM " + T("documents_fts") + " WHERE " +
                                 T("documents_fts") + " MATCH ? ORDER BY rowid",
                                 {"\"" + word + "\""})) {
        out[word].push_back(ToInt64(r, "id"));
      }
    }
    return out;
  };
  const struct {
    const char* name;
    std::function<std::string(int)> text;  // empty: the file is removed
  } kRounds[] = {
      {"every file new",
       [](int i) {
         return "# Doc " + std::to_string(i) + "\nalpha uniq" + std::to_string(i) +
                (i % 2 ? " beta" : " gamma") + (i % 7 ? "" : " 使用数据库") + "\n";
       }},
      {"a third changed, a tenth removed",
       [](int i) {
         // An empty string means the file is removed this round.
         if (i % 10 == 0) return std::string();
         return "# Doc " + std::to_string(i) + "\nalpha uniq" + std::to_string(i) +
                (i % 3 ? (i % 2 ? " beta" : " gamma") : " changed delta") + "\n";
       }},
  };
  for (const auto& round : kRounds) {
    SCOPED_TRACE(round.name);
    for (int i = 0; i < kDocs; ++i) {
      const std::string text = round.text(i);
      if (text.empty()) {
        Remove(path(i));
      } else {
        Write(path(i), text);
      }
    }
    ReindexProgress p = RunJob();
    ASSERT_EQ(p.Status, "done") << p.Message;
    const auto after_job = answers();
    // Count reads the single value, here the automerge setting, which must be back at 4 after the
    // job.
    EXPECT_EQ(Count("SELECT v FROM " + T("documents_fts_config") + " WHERE k = 'automerge'"), 4);
    // The integrity-check command fails if the table's index disagrees with its contents.
    EXPECT_TRUE(DB().Exec("INSERT INTO " + T("documents_fts") + " (" + T("documents_fts") +
                          ") VALUES ('integrity-check')").ok());
    // Rebuilding the table from the documents must give the same rowids for every word as the
    // table the job left.
    ASSERT_TRUE(RebuildDocumentsFTS(&DB(), "tq_").ok());
    EXPECT_EQ(after_job, answers());
    // Every live document contains alpha, so its matches must equal the active rows.
    EXPECT_EQ(after_job.at("alpha").size(), static_cast<size_t>(Count(
                  "SELECT COUNT(*) FROM " + T("documents") + " WHERE status = 1")));
  }
}

TQ_INSTANTIATE_DB_TESTS(ReindexTest);

}  // namespace
}  // namespace tq::engine
