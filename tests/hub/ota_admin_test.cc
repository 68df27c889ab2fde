// The software-upgrade page and its endpoints, with a fake hub, on SQLite and
// MariaDB (the schema endpoints run against the test's database).
#include "hub/ota_admin.h"

#include <gtest/gtest.h>

#include "../admin/pages_fixture.h"
#include "core/fsutil.h"
#include "hub/ipgeo_update.h"
#include "hub/ota_download.h"
#include "hub_services_fixture.h"

namespace tq::hub::testing {
namespace {

using admin::testing::MakePost;
using admin::testing::MakeRequest;

// Test fixture on top of the console pages fixture. It gives each test a fake hub that serves the
// package path with a 5000-byte body. Every other path gets a version reply naming that package
// and its digest, so the download endpoints run end to end with no outside network.
class OTAAdminTest : public admin::testing::ConsolePagesTest {
 protected:
  void SetUp() override {
    ConsolePagesTest::SetUp();
    // A skipped database variant or a failed base setup returns here, before any download state or
    // hub setting is changed.
    if (IsSkipped() || HasFatalFailure()) return;
    // Clears any job or saved status from an earlier test before the hub base is pointed at this
    // test's fake server.
    TestResetOTADownload();
    TestSetHubBase(hub_.BaseURL());
    TestSetHubTimings(std::chrono::milliseconds(10), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                      std::chrono::milliseconds(700));
    package_ = std::string(5000, 'p');
    // The handler answers the package path with the package bytes and any other path with the
    // version reply.
    hub_.SetHandler([this](const FakeRequest& r) {
      if (r.path == "/dl/tolvanic-3.60.0.zip") return FakeResponse::Text(200, package_);
      // The package_url is built from the fake server's own base URL, so the download comes back
      // to it. The digest is computed from package_, so the reply always matches the bytes served.
      return FakeResponse::JSON(200, Envelope("{\"latest\":\"3.60.0\",\"package_url\":\"" + hub_.BaseURL() +
                                              "/dl/tolvanic-3.60.0.zip\",\"package_sha256\":\"" +
                                              Sha256Hex(package_) + "\"}"));
    });
  }
  void TearDown() override {
    // Undoes SetUp's global settings before the server stops and the base fixture tears down, so
    // the next test starts from an idle download and an unset hub base.
    TestResetOTADownload();
    TestSetHubBase("");
    TestSetHubTimings({}, {}, {}, {});
    hub_.Stop();
    ConsolePagesTest::TearDown();
  }

  // Sends a form-encoded POST to "/admin" plus path with the session cookie and returns the parsed
  // JSON body. Status 200 is expected even when the operation fails, because failures are reported
  // in the body's success field.
  template <typename H>
  Json Post(H handler, const std::string& path, const std::string& form) {
    Response res;
    handler(MakePost("/admin" + path, "application/x-www-form-urlencoded", form, cookie_), res);
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return Body(res);
  }
  // The GET counterpart of Post, with the same status 200 expectation and JSON return.
  template <typename H>
  Json Get(H handler, const std::string& path) {
    Response res;
    handler(MakeRequest("/admin" + path, "GET", cookie_), res);
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return Body(res);
  }

  // Writes a file below the working folder, creating its folders.
  static void Put(const std::string& rel, const std::string& text) {
    std::filesystem::path p(rel);
    // Folders are created only for a relative path that has them, such as a migrations file. A
    // bare name is written straight into the working folder.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    // A binary truncating write, so the file holds exactly the given text even if it existed
    // before.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  // The fake hub server, started by the base fixture and stopped in TearDown.
  FakeHTTPServer hub_;
  // The package bytes served by the fake hub; the downloaded file is compared with them.
  std::string package_;
};

TEST_P(OTAAdminTest, ThePageShowsTheProductAndTheProgressBar) {
  // The page is rendered through the same request path as a browser visit. The checks look for the
  // title, the product wording, the progress bar hook and the script.
  Response res = Call(adminOtaPage, "GET", "/admin/software-upgrade");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<h1 class=\"tqa-topbar__title\">Software upgrade</h1>"), std::string::npos);
  EXPECT_NE(res.body.find("replace the tolvanic program"), std::string::npos);
  EXPECT_NE(res.body.find("data-tqa-up-progress"), std::string::npos);
  EXPECT_NE(res.body.find("admin_upgrade.js"), std::string::npos);
  // The page handler answers only GET, so a POST gets 405.
  EXPECT_EQ(Call(adminOtaPage, "POST", "/admin/software-upgrade").status, 405);
}

TEST_P(OTAAdminTest, StateChangesArePOSTOnly) {
  // Each handler is paired with the method it must refuse. Handlers that change state refuse GET,
  // and the read-only status and list handlers refuse POST.
  const struct {
    std::function<void(const Request&, Response&)> handler;
    const char* method;
  } kCases[] = {
      {adminOtaDownload, "GET"},       {adminOtaDownloadCancel, "GET"}, {adminOtaDownloadDismiss, "GET"},
      {adminOtaVerify, "GET"},         {adminOtaDelete, "GET"},         {adminSchemaMigrate, "GET"},
      {adminOtaDownloadStatus, "POST"}, {adminOtaList, "POST"},         {adminSchemaStatus, "POST"},
  };
  for (const auto& c : kCases) {
    // The query carries overwrite and a valid package name, so a handler that skipped its method
    // check would have what it needs to act. The 405 with a plain-text body must come first.
    Response res = Call(c.handler, c.method, "/admin/x?overwrite=1&filename=tolvanic-1.0.0.zip");
    EXPECT_EQ(res.status, 405) << c.method;
    EXPECT_EQ(res.body, "Method Not Allowed\n");
  }
  // The fake hub saw no request, which shows that no refused call reached the download code.
  EXPECT_EQ(hub_.RequestCount(), 0u) << "a GET started nothing";
}

TEST_P(OTAAdminTest, APresentPackageIsReplacedOnlyWithOverwrite) {
  // A file with the announced version's name is already in the working folder.
  Put("tolvanic-3.60.0.zip", "old");
  // The empty form, "yes" and "0" are all read as no overwrite. Each gets a failure whose data
  // carries need_overwrite with the file name and version, so the page can ask the user.
  for (const char* form : {"", "overwrite=yes", "overwrite=0"}) {
    Json r = Post(adminOtaDownload, "/ota-download", form);
    EXPECT_EQ(r["success"], false) << form;
    EXPECT_EQ(r["message"], "3.60.0 版本已存在") << form;
    EXPECT_EQ(r["data"], Json::parse("{\"need_overwrite\":true,\"filename\":\"tolvanic-3.60.0.zip\",\"version\":\"3.60.0\"}"));
  }
  // Of these forms only "TRUE" starts the download. The reply already reports running because the
  // job runs in the background.
  Json started = Post(adminOtaDownload, "/ota-download", "overwrite=TRUE");
  EXPECT_EQ(started["success"], true) << started;
  EXPECT_EQ(started["message"], "Download started.");
  EXPECT_EQ(started["data"]["status"]["state"], "running");
  // Waits for the background job, then checks that the old content was replaced by the served
  // package.
  ASSERT_TRUE(WaitFor([] { return !TestOTAJobRunning(); }));
  Json st = Get(adminOtaDownloadStatus, "/ota-download-status");
  EXPECT_EQ(st["data"]["status"]["state"], "done");
  EXPECT_EQ(*ReadFile("tolvanic-3.60.0.zip"), package_);

  Json list = Get(adminOtaList, "/ota-list");
  ASSERT_EQ(list["data"]["files"].size(), 1u);
  EXPECT_EQ(list["data"]["files"][0]["filename"], "tolvanic-3.60.0.zip");
  // The listing's root is the process working folder, which is where packages are written.
  EXPECT_EQ(list["data"]["root"], std::filesystem::current_path().string());

  // Dismissing a finished download returns the status to idle. Cancelling with no job running
  // still answers with the cancel message.
  Json cleared = Post(adminOtaDownloadDismiss, "/ota-download-dismiss", "");
  EXPECT_EQ(cleared["data"]["status"]["state"], "idle");
  Json cancelled = Post(adminOtaDownloadCancel, "/ota-download-cancel", "");
  EXPECT_EQ(cancelled["message"], "Download cancelled.");
}

TEST_P(OTAAdminTest, VerifyAndDeleteTakeOnlyPackageNames) {
  // An empty folder lists as an empty array, not null.
  Json empty = Get(adminOtaList, "/ota-list");
  EXPECT_EQ(empty["data"]["files"], Json::array());
  // A plain file, a parent reference, a non-package suffix and another product's name are all
  // refused by both verify and delete with the same message.
  for (const char* name : {"notes.txt", "..", "tolvanic-3.54.1.zip.tmp", "quenlyx-3.54.1.zip"}) {
    Json v = Post(adminOtaVerify, "/ota-verify", std::string("filename=") + name);
    EXPECT_EQ(v["success"], false) << name;
    EXPECT_EQ(v["message"], "Not an update package file name.") << name;
    Json d = Post(adminOtaDelete, "/ota-delete", std::string("filename=") + name);
    EXPECT_EQ(d["message"], "Not an update package file name.") << name;
  }
  // A valid name whose file is absent fails with an empty digest and ok false.
  Json missing = Post(adminOtaVerify, "/ota-verify", "filename=tolvanic-3.54.1.zip");
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(missing["data"], Json::parse("{\"sha256\":\"\",\"ok\":false}"));

  Put("tolvanic-3.54.1.zip", "abc");
  // The name "../" plus the package name, sent with %2F, resolves to the file in the working
  // folder. The uppercase hex digest of "abc" matches, so the digest comparison ignores case.
  Json ok = Post(adminOtaVerify, "/ota-verify",
                 "filename=..%2Ftolvanic-3.54.1.zip&sha256=BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["message"], "SHA-256 matches.");
  // A digest that is too short is reported as a mismatch, not as a bad request.
  Json bad = Post(adminOtaVerify, "/ota-verify", "filename=tolvanic-3.54.1.zip&sha256=00");
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["message"], "SHA-256 does not match.");

  Json del = Post(adminOtaDelete, "/ota-delete", "filename=tolvanic-3.54.1.zip");
  EXPECT_EQ(del["success"], true);
  EXPECT_EQ(del["message"], "File deleted.");
  // A second delete fails, and its message joins a fixed prefix to the filesystem error text.
  Json again = Post(adminOtaDelete, "/ota-delete", "filename=tolvanic-3.54.1.zip");
  EXPECT_EQ(again["success"], false);
  EXPECT_EQ(again["message"].get<std::string>().rfind("The file could not be deleted: remove ", 0), 0u) << again;
}

TEST_P(OTAAdminTest, SchemaStatusAndMigrations) {
  // With no migration files the schema is already current. Here applied is null, not an empty
  // list.
  Json latest = Post(adminSchemaMigrate, "/schema-migrate", "");
  EXPECT_EQ(latest["success"], true) << latest;
  EXPECT_TRUE(latest["data"]["applied"].is_null());
  EXPECT_EQ(latest["message"], "The database schema is up to date.");

  // Migration files carry the dialect in their name, so the file is written for the database this
  // variant runs on.
  const std::string dialect = mysql() ? "mysql" : "sqlite";
  // The __PREFIX__ marker is replaced by the table prefix, which the check below expects to give
  // tq_widgets.
  Put("migrations/0001_widgets." + dialect + ".sql", "CREATE TABLE __PREFIX__widgets (id INTEGER NOT NULL)");
  Json status = Get(adminSchemaStatus, "/schema-status");
  // Before any migration runs, status reports target 1 and lists the file as pending.
  EXPECT_EQ(status["data"]["schema"]["schema_target"], 1) << status;
  EXPECT_EQ(status["data"]["schema"]["pending"][0]["filename"], "0001_widgets." + dialect + ".sql");
  Json done = Post(adminSchemaMigrate, "/schema-migrate", "");
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_EQ(done["data"]["applied"], Json::parse("[1]"));
  EXPECT_EQ(done["message"], "Schema migrations applied.");
  EXPECT_EQ(done["data"]["schema"]["schema_current"], 1);
  EXPECT_TRUE(TableExists(GetDB().get(), "tq_widgets"));

  // A second migration that is not valid SQL makes the run fail. Applied stays null, and the
  // message names the failing file's number.
  Put("migrations/0002_broken." + dialect + ".sql", "NOT SQL AT ALL");
  Json failed = Post(adminSchemaMigrate, "/schema-migrate", "");
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["data"]["applied"].is_null());
  EXPECT_NE(failed["message"].get<std::string>().find("0002"), std::string::npos) << failed;
}

TEST_P(OTAAdminTest, TheIpgeoPageIsShownWithoutWritingTheConfiguration) {
  // With the IP geolocation settings cleared, rendering the page must not write config.json or
  // fill in the paths.
  EditConfig([](Config* cfg) { cfg->IPGeo = {}; });
  Response res = Call(adminIpgeoUpgradePage, "GET", "/admin/ipgeo-upgrade");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<h1 class=\"tqa-topbar__title\">IP geolocation</h1>"), std::string::npos);
  EXPECT_NE(res.body.find("data-tqa-ipgeo-family=\"v6\""), std::string::npos);
  EXPECT_NE(res.body.find("data-tqa-ipgeo-progress"), std::string::npos);
  EXPECT_FALSE(PathExists("config.json")) << "a GET changes no state";
  EXPECT_TRUE(GetConfig()->IPGeo.V4XDBPath.empty());
}

// Each test runs once for each database backend.
TQ_INSTANTIATE_DB_TESTS(OTAAdminTest);

}  // namespace
}  // namespace tq::hub::testing
