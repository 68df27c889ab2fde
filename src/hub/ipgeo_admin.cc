// The console's IP-geolocation upgrade page and its endpoints. Objects built
// here list their members in alphabetical order.
#include <sys/stat.h>
#include <unistd.h>

#include "admin/console.h"
#include "core/envelope.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "hub/internal/form.h"
#include "hub/ipgeo.h"
#include "hub/ipgeo_update.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::hub {
namespace {

// Answers 405 with a plain-text body when the method differs, so each handler can return right
// after a false result. The comparison is exact, so "get" does not match "GET".
bool MethodIs(const Request& req, Response& res, const char* method) {
  if (req.method == method) return true;
  WritePlainError(res, 405, "Method Not Allowed");
  return false;
}

// Gives the process's current directory, or "" when getcwd fails (for example, a path longer than
// the 4096-byte buffer). Callers pass the empty string on instead of failing the request.
std::string WorkingFolderOrEmpty() {
  char buf[4096];
  return getcwd(buf, sizeof buf) == nullptr ? "" : std::string(buf);
}

// Builds the "meta" object of the status reply. A family key appears only when the install record
// has that family, so a host with no installs gets an empty object.
Json MetaJSON(const std::optional<ipgeoMetaEntry>& v4, const std::optional<ipgeoMetaEntry>& v6) {
  auto entry = [](const ipgeoMetaEntry& e) {
    Json j = Json::object();
    j["published_at"] = e.published_at;
    j["sha256"] = e.sha256;
    j["filename"] = e.filename;
    j["installed_at"] = e.installed_at;
    return j;
  };
  Json j = Json::object();
  if (v4) j["v4"] = entry(*v4);
  if (v6) j["v6"] = entry(*v6);
  return j;
}

// path, abs_path, exists, size_bytes, modified_at of a database file, plus
// the install record's published_at and sha256 when it has the family.
Json ipgeoFileInfo(const std::string& folder, const std::string& path_in, const std::optional<ipgeoMetaEntry>& meta) {
  const std::string path(TrimSpace(path_in));
  // A relative path is joined to the working folder. An absolute or empty path is kept as it is.
  const std::string abs = path.empty() || path[0] == '/' ? path : JoinPath(folder, path);
  struct stat st {};
  // A directory at the path counts as absent, and an empty path is never stat'ed. Other
  // non-directory types count as present here, while CheckOne requires a regular file.
  const bool exists = !abs.empty() && stat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  Json j = Json::object();
  j["abs_path"] = abs;
  j["exists"] = exists;
  if (meta) {
    j["meta_published_at"] = meta->published_at;
    j["meta_sha256"] = meta->sha256;
  }
  // modified_at is st_mtime in seconds. Both it and size_bytes fall back to 0 whenever exists is
  // false.
  j["modified_at"] = exists ? static_cast<int64_t>(st.st_mtime) : 0;
  j["path"] = path;
  j["size_bytes"] = exists ? static_cast<int64_t>(st.st_size) : 0;
  return j;
}

// Compares the hub's current package for one family with the local install. Defaults are set first
// so every reply carries available, error, hub and kind. A hub query error goes into "error"
// instead of failing the request, and "no package" gives available=false with an empty error.
// status and local_published_at appear only when the hub has a package.
Json CheckOne(const std::string& folder, const char* kind, const std::optional<ipgeoMetaEntry>& meta) {
  Json j = Json::object();
  j["available"] = false;
  j["error"] = "";
  j["hub"] = nullptr;
  j["kind"] = kind;
  Result<std::optional<hubIpgeoPackage>> pkg = fetchHubIpgeoPackage(kind);
  if (!pkg.ok()) {
    j["error"] = pkg.status().message();
    j["updatable"] = false;
    return j;
  }
  if (!pkg->has_value()) {
    j["updatable"] = false;
    return j;
  }
  const hubIpgeoPackage& p = **pkg;
  Json hub = Json::object();
  hub["filename"] = p.filename;
  hub["published_at"] = p.published_at;
  hub["release_date"] = p.release_date;
  hub["sha256"] = p.sha256;
  hub["size_bytes"] = p.size_bytes;
  hub["title"] = p.title;
  // With no install record, local is 0, so any package the hub has published counts as newer.
  const int64_t local = meta ? meta->published_at : 0;
  const std::string file = resolveIPGeoXdbPath(folder, ipgeoConfiguredPath(kind),
                                               std::string_view(kind) == "v6" ? kDefaultIPGeoV6Path
                                                                              : kDefaultIPGeoV4Path);
  struct stat st {};
  const bool present = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A missing file wins over the times. Otherwise an older record is outdated: local 1700 against
  // hub 1800 gives "outdated", 1800 against 1800 gives "latest", and a record newer than the hub's
  // also gives "latest".
  std::string status = !present ? "missing" : (local < p.published_at ? "outdated" : "latest");
  j["available"] = true;
  j["hub"] = std::move(hub);
  j["local_published_at"] = local;
  j["status"] = status;
  // Both "missing" and "outdated" families are offered for update.
  j["updatable"] = status != "latest";
  return j;
}

// Reply body shared by the three download endpoints: the job's status snapshot under "download".
Json DownloadData() {
  Json d = Json::object();
  d["download"] = ToJSON(ipgeoStatusSnapshot());
  return d;
}

}  // namespace

// A GET only shows the page; the configuration file is written by the
// install job (a POST), never here.
void adminIpgeoUpgradePage(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  // The title key, active menu entry and template all come from the console's page entry for this
  // path.
  const admin::ConsolePage* page = admin::FindConsolePage("/ipgeo-upgrade");
  render::TemplateData d = admin::ConsolePageData(req, page->title_key, page->active);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

void adminIpgeoStatus(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  // The folder is read once so both families resolve their configured paths against the same
  // directory.
  const std::string folder = WorkingFolderOrEmpty();
  // Both entries come back empty when the install record is missing or unparsable, and the reply
  // still succeeds.
  auto [v4, v6] = loadIpgeoMeta();
  Json d = Json::object();
  d["download"] = ToJSON(ipgeoStatusSnapshot());
  d["meta"] = MetaJSON(v4, v6);
  d["v4"] = ipgeoFileInfo(folder, ipgeoConfiguredPath("v4"), v4);
  d["v6"] = ipgeoFileInfo(folder, ipgeoConfiguredPath("v6"), v6);
  jsonResponse(res, true, "", d);
}

void adminIpgeoCheck(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  // Queries the hub once per family, in turn. A failure for one family shows only in that family's
  // "error" field, and the reply itself stays a success.
  const std::string folder = WorkingFolderOrEmpty();
  auto [v4, v6] = loadIpgeoMeta();
  Json d = Json::object();
  d["v4"] = CheckOne(folder, "v4", v4);
  d["v6"] = CheckOne(folder, "v6", v6);
  jsonResponse(res, true, "", d);
}

void adminIpgeoDownload(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  // Anything other than v4 or v6 after trimming and lowercasing is refused by StartIpgeoDownload
  // and comes back as a failed reply.
  const std::string kind = AsciiLower(TrimSpace(internal::FormOrQuery(req, "kind")));
  // Returns once the hub has been queried and a background thread started, so this reply only says
  // the job began. Progress is polled through the download-status endpoint.
  Status st = StartIpgeoDownload(kind);
  // Failures go back as success=false with the message and no data: a bad kind, a job already
  // running, a hub error, or no registered package.
  if (!st.ok()) return jsonResponse(res, false, st.message());
  jsonResponse(res, true, render::adminT(req, "admin_ipgeo_download_started"), DownloadData());
}

void adminIpgeoDownloadStatus(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  jsonResponse(res, true, "", DownloadData());
}

void adminIpgeoDownloadDismiss(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  // Does nothing while a job holds the slot, so the reply then still shows the running state.
  DismissIpgeoDownloadStatus();
  jsonResponse(res, true, "", DownloadData());
}

}  // namespace tq::hub
