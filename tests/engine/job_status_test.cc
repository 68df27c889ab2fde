/*
 * Tests the text shown for indexing jobs and directories. This covers summary lines built from the
 * five counters, status labels, the message derived from a job row's status and stored text, and
 * the display keys added to directory and job rows. SetUp installs the fixture's fake translator.
 * TearDown resets the hooks to an empty set, so a test that swaps them leaves nothing behind.
 */
#include "engine/job_status.h"

#include <gtest/gtest.h>

#include <ctime>

#include "index_fixture.h"

namespace tq::engine {
namespace {

class JobStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_index::InstallFakeTranslator(); }
  void TearDown() override { SetIndexTextHooks({}); }

  // Builds a job row holding the columns the formatters read; finished_at is a Unix time.
  static DBRow Job(const char* status, int64_t added, int64_t updated, int64_t deleted,
                   int64_t errors, int64_t finished, const char* message) {
    DBRow r;
    r["status"] = DBValue(status);
    r["added"] = DBValue(added);
    r["updated"] = DBValue(updated);
    r["deleted"] = DBValue(deleted);
    r["errors"] = DBValue(errors);
    r["finished_at"] = DBValue(finished);
    r["message"] = DBValue(message);
    return r;
  }
};

// The counters appear in the order added, updated, deleted, skipped, errors. A nonzero error count
// switches to the "finished with errors: " wording.
TEST_F(JobStatusTest, SummaryAndPersistedMessage) {
  EXPECT_EQ(FormatIndexResultSummary("de", 1, 2, 3, 4, 0),
            "[de] added 1, updated 2, deleted 3, skipped 4, errors 0");
  EXPECT_EQ(BuildIndexJobPersistMessage(1, 0, 0, 9, 0),
            "added 1, updated 0, deleted 0, skipped 9, errors 0");
  EXPECT_EQ(BuildIndexJobPersistMessage(0, 0, 0, 0, 2),
            "finished with errors: added 0, updated 0, deleted 0, skipped 0, errors 2");
  // A value that looks like a placeholder is not replaced again.
  SetIndexTextHooks({[](std::string_view, std::string_view) { return std::string("{added}{errors}"); },
                     nullptr});
  // Placeholders are filled in a single pass: {added} becomes 5 and {errors} becomes 7, giving
  // "57".
  EXPECT_EQ(FormatIndexResultSummary("en", 5, 0, 0, 0, 7), "57");
  // Without a translator the key stands for its text.
  SetIndexTextHooks({});
  EXPECT_EQ(FormatIndexResultSummary("en", 1, 1, 1, 1, 1), "admin.reindex_result_summary");
}

// Status text is trimmed and matched without regard to case, so " DONE " behaves like "done", and
// "idle" counts as done. The two labelers differ for done and idle ("Done" against "Ready") and
// for "missing", which the job labeler returns raw. An unknown status such as "queued " comes back
// unchanged, spaces included, and an empty status gets a fixed mark.
TEST_F(JobStatusTest, StatusLabels) {
  const struct {
    const char* status;
    const char* job;
    const char* dir;
  } kCases[] = {
      {"done", "Done", "Ready"},          {" DONE ", "Done", "Ready"},
      {"idle", "Done", "Ready"},          {"error", "Error", "Error"},
      {"missing", "missing", "Missing"},  {"pending", "Pending", "Pending"},
      {"running", "Running", "Running"},  {"scanning", "Scanning", "Scanning"},
      {"finalizing", "Finalizing", "Finalizing"}, {"queued ", "queued ", "queued "},
      {"", "\xE2\x80\x94", "\xE2\x80\x94"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatIndexJobStatusLabel("en", c.status), c.job) << c.status;
    EXPECT_EQ(FormatDirectoryIndexStatusLabel("en", c.status), c.dir) << c.status;
  }
}

// For finished jobs the message is rebuilt from counters. A JSON message supplies all five
// numbers, even when the row's columns are 0. Otherwise the row's columns are used, plus a skipped
// count read from the old text as "skipped 44" or "skip=5"; with no count found (the "whatever"
// case) skipped is 0. An errors value above zero, or the "error" status, selects the error
// wording. Running jobs map known progress texts to labels, an empty text to "Running", and pass
// any other text through.
TEST_F(JobStatusTest, JobMessages) {
  const struct {
    DBRow row;
    const char* want;
  } kCases[] = {
      {Job("done", 0, 0, 0, 0, 10,
           R"({"directory":"all","added":3,"updated":1,"deleted":2,"skipped":7,"errors":0})"),
       "added 3, updated 1, deleted 2, skipped 7, errors 0"},
      {Job("done", 1, 0, 0, 2, 10, "whatever"),
       "finished with errors: added 1, updated 0, deleted 0, skipped 0, errors 2"},
      {Job("done", 1, 2, 3, 0, 10, "added 1, updated 2, deleted 3, skipped 44, errors 0"),
       "added 1, updated 2, deleted 3, skipped 44, errors 0"},
      {Job("done", 1, 2, 3, 0, 10, "indexed all: +1 ~2 -3 skip=5 err=0"),
       "added 1, updated 2, deleted 3, skipped 5, errors 0"},
      {Job("error", 0, 0, 0, 0, 0, "runtime not ready"),
       "finished with errors: added 0, updated 0, deleted 0, skipped 0, errors 0"},
      {Job("running", 0, 0, 0, 0, 0, "indexing 120 files..."), "Indexing 120 files"},
      {Job("running", 0, 0, 0, 0, 0, "37 / 120"), "37 of 120"},
      {Job("running", 0, 0, 0, 0, 0, "finalizing (sync deletes)..."), "Finalizing"},
      {Job("running", 0, 0, 0, 0, 0, "scanning files..."), "Scanning"},
      {Job("running", 0, 0, 0, 0, 0, ""), "Running"},
      {Job("running", 0, 0, 0, 0, 0, "something else"), "something else"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatIndexJobMessage("en", &c.row), c.want) << ToString(c.row, "message");
  }
  // A null row yields an empty message.
  EXPECT_EQ(FormatIndexJobMessage("en", nullptr), "");

  IndexStats s;
  // Leading spaces before the JSON are accepted. Broken JSON and plain text both return false.
  EXPECT_TRUE(parseIndexStatsMessage(R"(  {"skipped": 4, "message": "x"})", &s));
  EXPECT_EQ(s.Skipped, 4);
  EXPECT_EQ(s.Message, "x");
  EXPECT_FALSE(parseIndexStatsMessage("{broken", &s));
  EXPECT_FALSE(parseIndexStatsMessage("added 1", &s));
}

// Enrichment keeps the raw status under a *_raw key next to its label. For jobs it also adds
// "added / updated / deleted" as stats_label and a local "YYYY-MM-DD HH:MM" time as indexed_at.
TEST_F(JobStatusTest, EnrichAddsDisplayKeys) {
  std::vector<DBRow> dirs(1);
  dirs[0]["index_status"] = DBValue("missing");
  EnrichDirectoriesForDisplay("en", &dirs);
  EXPECT_EQ(ToString(dirs[0], "index_status_raw"), "missing");
  EXPECT_EQ(ToString(dirs[0], "index_status_label"), "Missing");

  // mktime reads the fields as local time, and tm_isdst -1 lets the library decide daylight time.
  // The expected "03:00" therefore holds in whatever time zone the test runs.
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 3;
  local.tm_isdst = -1;
  const int64_t at = static_cast<int64_t>(std::mktime(&local));
  std::vector<DBRow> jobs{Job("done", 4, 5, 6, 0, at, "added 4, updated 5, deleted 6, skipped 1, errors 0"),
                          Job("running", 0, 0, 0, 0, 0, "1 / 2")};
  // With started_at and finished_at both 0, indexed_at falls back to the same mark used for an
  // empty status.
  jobs[1]["started_at"] = DBValue(int64_t{0});
  EnrichIndexJobsForDisplay("en", &jobs);
  EXPECT_EQ(ToString(jobs[0], "status_raw"), "done");
  EXPECT_EQ(ToString(jobs[0], "status_label"), "Done");
  EXPECT_EQ(ToString(jobs[0], "stats_label"), "4 / 5 / 6");
  EXPECT_EQ(ToString(jobs[0], "indexed_at"), "2025-03-07 03:00");
  EXPECT_EQ(ToString(jobs[0], "message"), "added 4, updated 5, deleted 6, skipped 1, errors 0");
  EXPECT_EQ(ToString(jobs[1], "message"), "1 of 2");
  EXPECT_EQ(ToString(jobs[1], "indexed_at"), "\xE2\x80\x94");
}

}  // namespace
}  // namespace tq::engine
