// The daily version check, its stored reply and the prompt dismissal, with a
// clock of the test's own in UTC.
#include "hub/version_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "../admin/admin_fixture.h"
#include "core/fsutil.h"
#include "hub/hub_client.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

using admin::testing::MakePost;
using admin::testing::MakeRequest;

// Tests add seconds to this midnight instant, and because SetUp sets TZ to UTC, kDay + 86400 is
// the next local midnight that the day-based reuse checks against.
constexpr int64_t kDay = 1763510400;  // 2025-11-19 00:00:00 UTC

// Fixture that pins the process time zone to UTC and the hub clock to the settable now_, and
// serves each hub request from status_ and reply_, so a test steers time and the hub's answer just
// by assigning members.
class VersionCheckTest : public HubServicesTest {
 protected:
  void SetUp() override {
    HubServicesTest::SetUp();
    // The old TZ is kept so TearDown can put it back; had_tz_ separates an unset variable from an
    // empty one, which need unsetenv and setenv respectively.
    const char* tz = getenv("TZ");
    if (tz != nullptr) old_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ; without it local-time conversion could keep the zone it
    // read before.
    tzset();
    // Noon of kDay, so moving the clock by a few seconds or hours in a test stays inside the same
    // local day.
    now_ = kDay + 12 * 3600;
    // The lambda reads now_ on every call, so later assignments to now_ move the hub clock without
    // installing a new one.
    TestSetHubClock([this] { return now_.load(); });
    reply_ = Envelope("{\"latest\":\"3.60.0\",\"notes\":\"n\",\"b\":1}");
    hub_.SetHandler([this](const FakeRequest& r) {
      // Every hub request must carry exactly this target, so any query built differently by the
      // code under test records a failure.
      EXPECT_EQ(r.target, "/api/v1/version?current=3.54.1&edition=free&product=tolvanic&release=20261119");
      return FakeResponse::JSON(status_, reply_);
    });
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Rereads TZ after restoring it so later tests convert times in the original zone.
    tzset();
    HubServicesTest::TearDown();
  }

  Response Check(const std::string& query = "") {
    Response res;
    adminVersionCheck(MakeRequest("/admin/version-check" + query), res);
    return res;
  }
  // Parses the body and returns its "data" member; when parsing fails it records a failure and
  // returns an empty Json instead.
  Json Data(const Response& res) {
    Result<Json> j = ParseJSON(res.body);
    EXPECT_TRUE(j.ok()) << res.body;
    return j.ok() ? (*j)["data"] : Json();
  }
  // Posts a form-encoded body and asserts the handler's fixed success reply, so callers only check
  // the stored state afterwards.
  void Dismiss(const std::string& body) {
    Response res;
    adminVersionDismiss(MakePost("/admin/version-dismiss", "application/x-www-form-urlencoded", body), res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"success\":true,\"message\":\"ok\"}\n");
  }

  // The instant the installed clock returns; tests move time by assigning it, as in now_ = now_ +
  // 5.
  std::atomic<int64_t> now_{0};
  int status_ = 200;
  std::string reply_;
  std::string old_tz_;
  bool had_tz_ = false;
};

// Only fresh=1 forces a new hub request: true and yes are served from the stored reply, which is
// why the count is still 1 after three checks.
TEST_F(VersionCheckTest, OneHubQuestionPerLocalDayUnlessFreshIsOne) {
  Response first = Check();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"data\":{\"b\":1,\"latest\":\"3.60.0\",\"notes\":\"n\"},\"message\":\"\",\"success\":true}")
      << "re-encoded with sorted keys";
  EXPECT_EQ(Check("?fresh=true").body, first.body);
  EXPECT_EQ(Check("?fresh=yes").body, first.body);
  EXPECT_EQ(hub_.RequestCount(), 1u);
  EXPECT_EQ(Check("?fresh=1").status, 200);
  EXPECT_EQ(hub_.RequestCount(), 2u);

  // After the forced check the ping state records this success at the current clock value with no
  // failures.
  Result<Json> state = ParseJSON(*ReadFile("cache/install_ping.json"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(EncodeJSON(*state), "{\"last_ok_unix\":" + std::to_string(now_.load()) +
                                    ",\"last_fail_unix\":0,\"fail_count\":0,\"product\":\"tolvanic\",\"version\":\"3.54.1\"}");

  // 23:59 and 00:01 fall on different local days: the forced check makes the third request and the
  // plain one the fourth, because the stored reply belongs to the previous day.
  now_ = kDay + 86400 - 60;  // 23:59
  Check("?fresh=1");
  now_ = kDay + 86400 + 60;  // 00:01 of the next day
  Check();
  EXPECT_EQ(hub_.RequestCount(), 4u);
}

// Status 200 alone decides storing: an envelope with success false is kept, and the next plain
// check serves it even though the hub now answers with plain text.
TEST_F(VersionCheckTest, AStatus200ReplyIsStoredWhateverItsSuccessSays) {
  reply_ = Envelope("null", false, "busy");
  EXPECT_EQ(Check().body, reply_) << "data null: passed through unchanged";
  reply_ = "plain text";
  EXPECT_EQ(Check().body, Envelope("null", false, "busy")) << "served from the stored reply";
  EXPECT_EQ(hub_.RequestCount(), 1u);
  Response fresh = Check("?fresh=1");
  // A forced check returns the raw text as received, still labelled as JSON.
  EXPECT_EQ(fresh.body, "plain text");
  EXPECT_EQ(fresh.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

// Hub errors, an oversized reply and an unreachable hub all answer 502 and leave the stored body
// file byte-for-byte unchanged.
TEST_F(VersionCheckTest, FailuresAnswer502AndKeepTheStoredState) {
  Check();
  const std::string stored = *ReadFile(kVersionBodyPath);
  for (int st : {404, 500}) {
    status_ = st;
    Response res = Check("?fresh=1");
    EXPECT_EQ(res.status, 502) << st;
    EXPECT_EQ(res.body, "{\"success\":false,\"error_code\":502,\"message\":\"Version check failed.\"}\n");
  }
  status_ = 200;
  // One byte over kHubReplyCap is enough to refuse the reply.
  reply_ = std::string(kHubReplyCap + 1, ' ');
  EXPECT_EQ(Check("?fresh=1").status, 502) << "a reply over the cap is refused";
  EXPECT_EQ(*ReadFile(kVersionBodyPath), stored);
  hub_.Stop();
  EXPECT_EQ(Check("?fresh=1").status, 502);
  // The stored reply from the first check is still from the current day, so the plain check
  // answers without the hub.
  EXPECT_EQ(Check().status, 200) << "the day's stored reply still answers";
}

// A reply padded past kVersionBodyStoreCap is returned to the caller but removes the body file, so
// the third check (after the first and the big one) goes to the hub again.
TEST_F(VersionCheckTest, RepliesLongerThanTheStoreAreNeverStoredCut) {
  Check();
  ASSERT_TRUE(PathExists(kVersionBodyPath));
  reply_ = Envelope("{\"latest\":\"3.61.0\",\"pad\":\"" + std::string(kVersionBodyStoreCap, 'p') + "\"}");
  Response big = Check("?fresh=1");
  EXPECT_EQ(big.status, 200);
  EXPECT_NE(big.body.find("3.61.0"), std::string::npos);
  EXPECT_FALSE(PathExists(kVersionBodyPath)) << "neither cut nor the older reply is kept";
  Check();
  EXPECT_EQ(hub_.RequestCount(), 3u) << "with nothing stored the hub is asked again";
}

TEST_F(VersionCheckTest, DismissalsSuppressThePrompt) {
  EXPECT_FALSE(Data(Check()).contains("suppress_prompt"));
  // Dismissing the version the hub reports as latest adds suppress_prompt; a reply naming another
  // latest version drops it.
  Dismiss("type=version&v=3.60.0");
  EXPECT_EQ(Data(Check())["suppress_prompt"], true);
  reply_ = Envelope("{\"latest\":\"3.61.0\"}");
  EXPECT_FALSE(Data(Check("?fresh=1")).contains("suppress_prompt")) << "another version prompts again";

  // Moving the clock by 5 seconds makes the new updated_at distinguishable from the first
  // dismissal's.
  now_ = now_ + 5;
  Dismiss("type=Version&v=");
  versionDismissState d = loadVersionDismissState();
  EXPECT_EQ(d.dismissed_version, "3.60.0") << "an empty v keeps the stored version";
  EXPECT_EQ(d.updated_at, now_.load());
  EXPECT_EQ(d.close_until, 0);

  // An empty body closes the prompt for 86400 seconds from now, whatever version is current.
  Dismiss("");
  d = loadVersionDismissState();
  EXPECT_EQ(d.close_until, now_.load() + 86400);
  EXPECT_EQ(Data(Check())["suppress_prompt"], true) << "closed for 24 hours";
  // 86401 seconds later the close has expired and the reply names 3.61.0, not the dismissed
  // 3.60.0, so no suppression remains.
  now_ = now_ + 86401;
  Check("?fresh=1");
  EXPECT_FALSE(Data(Check()).contains("suppress_prompt"));
}

// Only POST may dismiss and only GET may check: other methods get 405, write no dismissal file and
// never reach the hub.
TEST_F(VersionCheckTest, DismissChangesStateOnlyOnPOST) {
  for (const char* m : {"GET", "HEAD", "PUT"}) {
    Response res;
    adminVersionDismiss(MakeRequest("/admin/version-dismiss?type=close", m), res);
    EXPECT_EQ(res.status, 405) << m;
  }
  EXPECT_FALSE(PathExists("cache/version_dismiss.json"));
  Response res;
  adminVersionCheck(MakeRequest("/admin/version-check", "POST"), res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(hub_.RequestCount(), 0u);
}

TEST_F(VersionCheckTest, DamagedDismissalFilesReadAsEmpty) {
  // Unparseable JSON in the dismissal file loads as the default state with no version and no close
  // time.
  Write("cache/version_dismiss.json", "{not json");
  versionDismissState d = loadVersionDismissState();
  EXPECT_EQ(d.dismissed_version, "");
  EXPECT_EQ(d.close_until, 0);
}

}  // namespace
}  // namespace tq::hub::testing
