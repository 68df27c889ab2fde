// The reindex control endpoints: input forms, refusals, the start with its
// audit act, progress, jobs and the daily schedule.
#include "admin/reindex_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/audit_log.h"
#include "admin_fixture.h"
#include "core/json.h"
#include "core/site_settings.h"
#include "engine/reindex.h"

namespace tq::admin {
namespace {

using testing::MakePost;
using testing::MakeRequest;

// Tests the reindex endpoints of the admin console: refused starts, a started job with its audit
// act, progress and the job list, and reading and saving the daily schedule. The fixture signs in
// an administrator, sets a no-op refresh_llms hook and writes one Markdown file under
// docbase/guide, so a full run adds one document. TearDown waits up to a minute for any job to
// finish before it clears the hooks and the database, so a job started by a test cannot outlive
// that test.
class ReindexAPITest : public testing::ConsoleDBTest {
 protected:
  void SetUp() override {
    ConsoleDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    engine::ReindexHooks hooks;
    hooks.refresh_llms = [] {};
    engine::SetReindexHooks(std::move(hooks));
    cookie_ = testing::SessionCookie(AddAdmin("root"), "root");
    std::filesystem::create_directories("docbase/guide");
    std::ofstream("docbase/guide/intro.md") << "# Intro\n\nHello.\n";
  }
  void TearDown() override {
    EXPECT_TRUE(engine::WaitReindexJobIdle(std::chrono::seconds(60)));
    engine::SetReindexHooks({});
    ConsoleDBTest::TearDown();
  }

  // Runs a handler, checks the HTTP status and returns the JSON body, or an empty Json when the
  // body does not parse.
  Json Call(void (*handler)(const Request&, Response&), Request req, int want_status) {
    Response res;
    handler(req, res);
    EXPECT_EQ(res.status, want_status) << req.method << " " << req.target << " " << req.body << "\n"
                                       << res.body;
    Result<Json> j = ParseJSON(res.body);
    EXPECT_TRUE(j.ok()) << res.body;
    return j.ok() ? *j : Json();
  }
  Request Post(const std::string& path, const std::string& type, const std::string& body) {
    return MakePost(path, type, body, cookie_);
  }
  // Takes the final line of the last file visited in the admin log folder and returns its act
  // field, or an empty string when that line is not JSON.
  std::string LastAct() {
    std::filesystem::path dir = kAdminLogDir;
    std::string last;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) last = line;
    }
    Result<Json> j = ParseJSON(last);
    return j.ok() ? std::string((*j)["act"]) : "";
  }

  std::string cookie_;
};

TEST_P(ReindexAPITest, RefusesBadStarts) {
  const char* kForm = "application/x-www-form-urlencoded";
  // Each case must fail with a JSON message and an error_code equal to the status. all=TRUE and
  // all given as the string "yes" do not count as a full run, so without a usable directory they
  // are refused. A plus decodes to a space, so directory=+ is blank. %2F decodes to a slash, and
  // the ../etc path fails with 500. A request without the cookie gets 401.
  const struct {
    Request req;
    int status;
    const char* message;
  } kCases[] = {
      {MakeRequest("/api/admin/reindex", "GET", cookie_), 405, "POST only"},
      {Post("/api/admin/reindex", kForm, "all=TRUE"), 400, "directory required"},
      {Post("/api/admin/reindex", kForm, "directory=+&all=0"), 400, "directory required"},
      {Post("/api/admin/reindex", "application/json", "{\"all\":\"yes\",\"directory\":\"guide\"}"), 400, "directory required"},
      {Post("/api/admin/reindex", "application/json", "not json"), 400, "directory required"},
      {Post("/api/admin/reindex", kForm, "directory=" + std::string(70000, 'a')), 413, "request body too large"},
      {Post("/api/admin/reindex", kForm, "directory=..%2Fetc"), 500, "invalid directory: ../etc"},
      {MakePost("/api/admin/reindex", kForm, "all=1"), 401, "unauthorized"},
  };
  for (const auto& c : kCases) {
    Json j = Call(HandleAdminReindexAPI, c.req, c.status);
    EXPECT_EQ(j["message"], c.message) << c.req.body.substr(0, 40);
    EXPECT_EQ(j["error_code"], c.status);
  }
}

TEST_P(ReindexAPITest, StartsAJobFollowsItAndListsIt) {
  Json idle = Call(HandleAdminReindexProgressAPI, MakeRequest("/api/admin/reindex/progress", "GET", cookie_), 200);
  // The idle message is checked only when the engine reports idle status.
  if (engine::GetReindexProgress().Status == "idle") {
    EXPECT_EQ(idle["message"], "idle");
  }

  // all set to true wins over the directory, and the answer reports the directory as all.
  Json started = Call(HandleAdminReindexAPI,
                      Post("/api/admin/reindex", "application/json", "{\"all\":true,\"directory\":\"guide\"}"), 200);
  EXPECT_EQ(started["message"], "started");
  EXPECT_EQ(started["data"]["directory"], "all");
  EXPECT_EQ(started["data"]["scope"], "all");
  EXPECT_EQ(LastAct(), "reindex:all");
  ASSERT_TRUE(engine::WaitReindexJobIdle(std::chrono::seconds(60)));

  // Progress answers POST as well as GET. added is 1, for the single file written in SetUp.
  Json done = Call(HandleAdminReindexProgressAPI, MakeRequest("/api/admin/reindex/progress", "POST", cookie_), 200);
  EXPECT_EQ(done["message"], "done");
  EXPECT_EQ(done["data"]["added"], 1);

  // Each plus decodes to a space, and the padded name is trimmed to guide.
  Json single = Call(HandleAdminReindexAPI,
                     Post("/api/admin/reindex", "application/x-www-form-urlencoded", "directory=+guide+"), 200);
  EXPECT_EQ(single["data"]["scope"], "single");
  EXPECT_EQ(LastAct(), "reindex:guide");
  ASSERT_TRUE(engine::WaitReindexJobIdle(std::chrono::seconds(60)));

  Json jobs = Call(HandleAdminReindexJobsAPI, MakeRequest("/api/admin/reindex/jobs", "GET", cookie_), 200);
  ASSERT_TRUE(jobs["data"].is_array());
  ASSERT_EQ(jobs["data"].size(), 2u);
  // Jobs come newest first, with the higher id leading.
  EXPECT_GT(jobs["data"][0]["id"], jobs["data"][1]["id"]);
  EXPECT_EQ(jobs["data"][0]["status_raw"], "done");
  EXPECT_TRUE(jobs["data"][0].contains("stats_label"));
}

TEST_P(ReindexAPITest, TheScheduleIsReadNormalisedAndSavedThroughTheSiteSettings) {
  // The stored time 25:99 is out of range, so reading reports the 03:00 default and leaves the
  // stored value as it is. last_indexed shows a placeholder before any run.
  EditConfig([](Config* c) { c->ReindexSchedule = {true, "25:99"}; });
  Json got = Call(HandleAdminReindexScheduleAPI, MakeRequest("/api/admin/reindex/schedule", "GET", cookie_), 200);
  EXPECT_EQ(got["data"]["time"], "03:00");
  EXPECT_EQ(got["data"]["enabled"], true);
  EXPECT_EQ(got["data"]["last_indexed"], "\xE2\x80\x94");
  EXPECT_EQ(GetConfig()->ReindexSchedule.Time, "25:99");  // reading changes nothing

  const char* kJSON = "application/json";
  const char* kForm = "application/x-www-form-urlencoded";
  // The cases run in order against the same config. A padded 4:5 becomes 04:05, and a blank time
  // becomes the 03:00 default. A form value of TRUE saves the schedule off, unlike 1. 24:00 and a
  // time without a colon are refused, and so is a number for enabled, which is reported as invalid
  // json. For a refusal, the time field holds the expected message.
  const struct {
    const char* type;
    const char* body;
    int status;
    const char* time;  // saved time, or the refusal text
    bool enabled;
  } kCases[] = {
      {kJSON, "{\"enabled\":true,\"time\":\" 4:5 \"}", 200, "04:05", true},
      {kForm, "enabled=1&time=", 200, "03:00", true},
      {kForm, "enabled=TRUE&time=23:59", 200, "23:59", false},
      {kJSON, "{\"enabled\":true,\"time\":\"24:00\"}", 400, "invalid time, expect HH:MM", false},
      {kJSON, "{\"enabled\":true,\"time\":\"0430\"}", 400, "invalid time, expect HH:MM", false},
      {kJSON, "{\"enabled\":1}", 400, "invalid json", false},
      {kJSON, "[", 400, "invalid json", false},
  };
  for (const auto& c : kCases) {
    Json j = Call(HandleAdminReindexScheduleAPI, Post("/api/admin/reindex/schedule", c.type, c.body), c.status);
    if (c.status != 200) {
      EXPECT_EQ(j["message"], c.time) << c.body;
      continue;
    }
    EXPECT_EQ(j["message"], "saved") << c.body;
    EXPECT_EQ(j["data"]["time"], c.time) << c.body;
    EXPECT_EQ(GetConfig()->ReindexSchedule.Time, c.time) << c.body;
    EXPECT_EQ(GetConfig()->ReindexSchedule.Enabled, c.enabled) << c.body;
    // Each save writes an audit act naming on or off and the saved time, for example
    // reindex-schedule:on@04:05.
    EXPECT_EQ(LastAct(), std::string("reindex-schedule:") + (c.enabled ? "on@" : "off@") + c.time);
  }
  // Saving goes through the site settings file, which now exists.
  EXPECT_TRUE(std::filesystem::exists(kSiteSettingsPath));
  Json wrong = Call(HandleAdminReindexScheduleAPI, MakeRequest("/api/admin/reindex/schedule", "DELETE", cookie_), 405);
  EXPECT_EQ(wrong["message"], "GET or POST only");
}

TQ_INSTANTIATE_DB_TESTS(ReindexAPITest);

}  // namespace
}  // namespace tq::admin
