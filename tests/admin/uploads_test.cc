// The logo and site icon uploads, the icon reset and "/favicon.ico".
#include "admin/uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/favicon_store.h"
#include "admin/image_check.h"
#include "core/favicon_state.h"
#include "image_bytes.h"
#include "pages_fixture.h"
#include "upload_request.h"

namespace tq::admin {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Binary read so image bytes compare exactly.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted file names of a folder, empty when it is missing, so a test can pin its exact contents.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UploadsTest : public ConsolePagesTest {
 protected:
  // Calls the handler directly with a one-file multipart request carrying the session cookie.
  Response Upload(void (*handler)(const Request&, Response&), const std::string& target,
                  const std::string& field, const std::string& filename, const std::string& content) {
    Response res;
    handler(MakeUpload(target, field, filename, content, cookie_), res);
    return res;
  }
  Response Logo(const std::string& filename, const std::string& content) {
    return Upload(HandleAdminLogoUpload, "/api/admin/logo-upload", "logo", filename, content);
  }
  // The default name has no image extension; the stored icon's extension comes from its content,
  // as the ".png" and ".webp" URLs below show.
  Response Favicon(const std::string& content, const std::string& filename = "icon.bin") {
    return Upload(HandleAdminFaviconUpload, "/api/admin/favicon", "favicon", filename, content);
  }
  // No cookie is sent: the icon route is public.
  Response Serve(const std::string& method, const std::string& range = "") {
    Request req = MakeRequest("/favicon.ico", method);
    if (!range.empty()) req.headers.emplace("Range", range);
    Response res;
    ServeFavicon(req, res);
    return res;
  }
};

// SVG is refused whatever the name or prolog; BMP and a name without an extension are refused even
// with image bytes.
TEST_P(UploadsTest, LogoIsCheckedByNameAndContent) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  const struct {
    std::string filename, content;
    int status;
    const char* message;
  } kCases[] = {
      {"logo.svg", svg, 400, "Only PNG, JPG, GIF, WebP images are allowed."},
      {"logo.png", svg, 400, "Only PNG, JPG, GIF, WebP images are allowed."},
      {"logo.png", "<?xml version=\"1.0\"?>" + svg, 400, "Only PNG, JPG, GIF, WebP images are allowed."},
      {"logo.bmp", "BM....", 400, "Only PNG, JPG, GIF, WebP images are allowed."},
      {"logo", PNGBytes(8, 8), 400, "Only PNG, JPG, GIF, WebP images are allowed."},
      {"logo.png", "", 400, "Uploaded file is empty."},
      {"logo.png", PNGBytes(8, 8) + std::string(kMaxLogoImage, '\0'), 400, "Image is too large (max 2MB)."},
      {"dir/My.Logo.PNG", std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF", 200, "ok"},
  };
  for (const auto& c : kCases) {
    Response res = Logo(c.filename, c.content);
    EXPECT_EQ(res.status, c.status) << c.filename;
    EXPECT_EQ(Body(res)["message"], c.message) << c.filename;
  }
  // The JPEG under an upper-case PNG name is stored with ".png".
  Json ok = Body(Logo("dir/My.Logo.PNG", JPEGBytes(10, 10)));
  EXPECT_EQ(ok["data"]["logo"], "/cache/logo/site_logo.png");
  EXPECT_EQ(ok["data"]["url"], "/cache/logo/site_logo.png");
  // One logo file exists and the favicon folder is untouched.
  EXPECT_EQ(Names("cache/logo"), std::vector<std::string>{"site_logo.png"});
  EXPECT_EQ(Names("cache/favicon"), std::vector<std::string>{});
}

TEST_P(UploadsTest, LogoRefusalsAndMethod) {
  // A file under any field other than "logo" counts as no file, as does an empty file name.
  Request none = MakeUpload("/api/admin/logo-upload", "other", "a.png", PNGBytes(4, 4), cookie_);
  Response res;
  HandleAdminLogoUpload(none, res);
  EXPECT_EQ(Body(res)["message"], "Please select a logo image.");
  Request empty_name = MakeUpload("/api/admin/logo-upload", "logo", "", PNGBytes(4, 4), cookie_);
  Request not_multipart = MakePost("/api/admin/logo-upload", "application/json", "{}", cookie_);
  res = Response();
  HandleAdminLogoUpload(not_multipart, res);
  EXPECT_EQ(Body(res)["message"], "Image is too large (max 2MB).");
  res = Response();
  HandleAdminLogoUpload(empty_name, res);
  EXPECT_EQ(Body(res)["message"], "Please select a logo image.");
  // The request-body limit is checked too, with the same message.
  Request big = MakeUpload("/api/admin/logo-upload", "logo", "a.png",
                           PNGBytes(4, 4) + std::string(kMaxLogoRequestBody, '\0'), cookie_);
  res = Response();
  HandleAdminLogoUpload(big, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Body(res)["message"], "Image is too large (max 2MB).");
  Response get = Call(HandleAdminLogoUpload, "GET", "/api/admin/logo-upload");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Body(get)["message"], "POST only");
  Response guest = Call(HandleAdminLogoUpload, "POST", "/api/admin/logo-upload", "", false);
  EXPECT_EQ(guest.status, 401);
}

// Each new logo removes the previous file, whatever its extension.
TEST_P(UploadsTest, ANewLogoReplacesTheOldOnlyOnceItIsWritten) {
  ASSERT_EQ(Logo("a.gif", GIFBytes(20, 20)).status, 200);
  EXPECT_EQ(Names("cache/logo"), std::vector<std::string>{"site_logo.gif"});
  ASSERT_EQ(Logo("b.png", PNGBytes(20, 20)).status, 200);
  EXPECT_EQ(Names("cache/logo"), std::vector<std::string>{"site_logo.png"});

  // A logo that cannot be written (a folder stands where the file would go)
  // leaves the current logo in place.
  fs::create_directory("cache/logo/site_logo.webp");
  fs::create_directory("cache/logo/site_logo.webp/x");
  Response failed = Logo("c.webp", WebPBytes(20, 20));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["message"], "Failed to save logo image.");
  // The old PNG is still on disk with its bytes.
  EXPECT_EQ(ReadAll("cache/logo/site_logo.png"), PNGBytes(20, 20));
}

TEST_P(UploadsTest, FaviconUploadStoresNamesAndReplaces) {
  Response first = Favicon(PNGBytes(32, 32));
  ASSERT_EQ(first.status, 200) << first.body;
  Json j = Body(first);
  EXPECT_EQ(j["message"], "The site icon was updated.");
  const std::string url1 = j["data"]["url"];
  // "/cache/favicon/favicon_" is 23 characters and ".png" 4 more, so a length above 27 means at
  // least one character between them.
  EXPECT_TRUE(url1.rfind("/cache/favicon/favicon_", 0) == 0 && url1.size() > 27) << url1;
  EXPECT_EQ(url1.substr(url1.size() - 4), ".png");
  EXPECT_EQ(j["data"]["type"], "image/png");
  EXPECT_EQ(j["data"]["custom"], true);
  // The revision is put into the icon link as a query, so each new icon gets a new link.
  const int64_t rev = j["data"]["revision"];
  EXPECT_GT(rev, 0);
  EXPECT_EQ(j["data"]["href"], "/favicon.ico?v=" + std::to_string(rev));
  EXPECT_EQ(GetConfig()->App.FaviconURL, url1);

  Json second = Body(Favicon(WebPBytes(64, 64)));
  const std::string url2 = second["data"]["url"];
  EXPECT_EQ(url2.substr(url2.size() - 5), ".webp");
  EXPECT_EQ(second["data"]["type"], "image/webp");
  // "/cache/favicon/" is 15 characters, so substr(15) is the file name; only the newest icon is
  // kept.
  EXPECT_EQ(Names("cache/favicon"), std::vector<std::string>{url2.substr(15)});

  Response served = Serve("GET");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, WebPBytes(64, 64));
  EXPECT_EQ(served.get_header_value("Content-Type"), "image/webp");
  EXPECT_EQ(served.get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(served.get_header_value("X-Content-Type-Options"), "nosniff");
  // Served from the custom file with a day of caching and no Last-Modified.
  EXPECT_FALSE(served.has_header("Last-Modified"));
}

TEST_P(UploadsTest, FaviconRefusalsCarryTheirMessages) {
  std::string exact = PNGBytes(32, 32);
  // Padded to exactly the byte limit, which is accepted below; one byte more is refused.
  exact.resize(kMaxFaviconBytes, '\0');
  const struct {
    std::string content;
    const char* message;
  } kCases[] = {
      {"", "The icon file is empty."},
      {exact + "x", "The icon is too large (at most 128 KB)."},
      {std::string(kMaxFaviconRequestBody + 1, 'x'), "The icon is too large (at most 128 KB)."},
      {"<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "SVG icons are not accepted."},
      {PNGBytes(15, 300), "The icon must be 16 to 256 pixels wide and high."},
      {GIFBytes(300, 300), "The icon must be 16 to 256 pixels wide and high."},
      {ICOBytes({}, 0), "Unsupported icon format: use ICO, PNG, JPG, GIF or WebP."},
      {"hello", "Unsupported icon format: use ICO, PNG, JPG, GIF or WebP."},
  };
  for (const auto& c : kCases) {
    // The ".png" name does not help: the content decides.
    Response res = Favicon(c.content, "icon.png");
    EXPECT_EQ(res.status, 400) << c.message;
    EXPECT_EQ(Body(res)["message"], c.message);
  }
  Response ok = Favicon(exact);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Field "logo" on the favicon route counts as no file.
  Request none = MakeUpload("/api/admin/favicon", "logo", "a.png", PNGBytes(16, 16), cookie_);
  Response res;
  HandleAdminFaviconUpload(none, res);
  EXPECT_EQ(Body(res)["message"], "Please choose an icon file.");
}

TEST_P(UploadsTest, AFailedSettingsSaveKeepsThePreviousIcon) {
  Json first = Body(Favicon(PNGBytes(32, 32)));
  const std::string url1 = first["data"]["url"];
  // The settings file cannot be replaced: a folder stands in its place.
  fs::remove("cache/site_settings.json");
  fs::create_directories("cache/site_settings.json/x");
  Response failed = Favicon(GIFBytes(32, 32));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["message"], "The icon could not be saved.");
  // The new file is removed again and the previous icon stays in effect.
  EXPECT_EQ(Names("cache/favicon"), std::vector<std::string>{url1.substr(15)});
  EXPECT_EQ(EffectiveFaviconURL(), url1);
  // Clearing also depends on the settings save, and keeps the file when that fails.
  Response clear = Call(HandleAdminFaviconClear, "POST", "/api/admin/favicon/clear");
  EXPECT_EQ(clear.status, 500);
  EXPECT_EQ(Names("cache/favicon"), std::vector<std::string>{url1.substr(15)});
}

TEST_P(UploadsTest, ClearReturnsToTheDefaultIconWithANewRevision) {
  Json up = Body(Favicon(ICOBytes({{32, 32}})));
  ASSERT_EQ(up["data"]["custom"], true);
  Response clear = Call(HandleAdminFaviconClear, "POST", "/api/admin/favicon/clear");
  ASSERT_EQ(clear.status, 200) << clear.body;
  Json j = Body(clear);
  EXPECT_EQ(j["message"], "The default site icon is used again.");
  // No custom URL, the default type and a fresh revision for the link.
  EXPECT_EQ(j["data"]["custom"], false);
  EXPECT_EQ(j["data"]["url"], "");
  EXPECT_EQ(j["data"]["type"], "image/x-icon");
  const int64_t rev = j["data"]["revision"];
  EXPECT_GT(rev, 0);
  EXPECT_EQ(j["data"]["href"], "/favicon.ico?v=" + std::to_string(rev));
  EXPECT_EQ(Names("cache/favicon"), std::vector<std::string>{});
  EXPECT_EQ(Call(HandleAdminFaviconClear, "GET", "/api/admin/favicon/clear").status, 405);
}

TEST_P(UploadsTest, ServesTheDefaultIconWithRangesAndHead) {
  // Without static/favicon.ico or a custom icon the route answers 404 with a plain body.
  EXPECT_EQ(Serve("GET").status, 404);
  EXPECT_EQ(Serve("GET").body, "404 page not found\n");
  const std::string ico = ICOBytes({{16, 16}}) + std::string(40, 'z');
  fs::create_directories("static");
  std::ofstream("static/favicon.ico", std::ios::binary) << ico;

  Response get = Serve("GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, ico);
  EXPECT_EQ(get.get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(get.get_header_value("Accept-Ranges"), "bytes");
  // bytes=2-5 is inclusive: four bytes from offset 2, with the total size after the slash.
  Response range = Serve("GET", "bytes=2-5");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, ico.substr(2, 4));
  EXPECT_EQ(range.get_header_value("Content-Range"), "bytes 2-5/" + std::to_string(ico.size()));
  // A start beyond the file cannot be satisfied.
  EXPECT_EQ(Serve("GET", "bytes=9999-").status, 416);
  // Two ranges are answered as multipart byteranges.
  Response multi = Serve("GET", "bytes=0-1,-2");
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.get_header_value("Content-Type").find("multipart/byteranges; boundary="), std::string::npos);
  Request if_range = MakeRequest("/favicon.ico");
  if_range.headers.emplace("Range", "bytes=0-1");
  // An If-Range date that does not match voids the Range, so the whole file comes back with 200.
  if_range.headers.emplace("If-Range", "Mon, 02 Jan 2006 15:04:05 GMT");
  Response whole;
  ServeFavicon(if_range, whole);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, ico);
  EXPECT_EQ(Serve("HEAD").status, 200);
  Response post = Serve("POST");
  EXPECT_EQ(post.status, 405);
  // Allow names the two methods the route serves.
  EXPECT_EQ(post.get_header_value("Allow"), "GET, HEAD");

  // A custom icon whose file vanished, or a stored path that fails the rule,
  // is served as the default.
  EditConfig([](Config* c) { c->App.FaviconURL = "/cache/favicon/favicon_1.png"; });
  EXPECT_EQ(Serve("GET").body, ico);
  // A stored path climbing out of the icon folder is ignored, so the effective URL is empty.
  EditConfig([](Config* c) { c->App.FaviconURL = "/cache/favicon/../../config.json"; });
  EXPECT_EQ(EffectiveFaviconURL(), "");
  EXPECT_EQ(Serve("GET").body, ico);
}

INSTANTIATE_TEST_SUITE_P(SQLite, UploadsTest, ::testing::Values(DBEngine::kSQLite),
                         testing_db::EngineName);

}  // namespace
}  // namespace tq::admin
