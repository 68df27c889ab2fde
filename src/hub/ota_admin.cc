// The software-upgrade page and its endpoints.
#include "hub/ota_admin.h"

#include <unistd.h>

#include <cerrno>

#include "admin/console.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/migrations.h"
#include "core/product.h"
#include "core/strutil.h"
#include "hub/internal/form.h"
#include "hub/internal/hooks.h"
#include "hub/ota_download.h"
#include "hub/ota_files.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::hub {
namespace {

// Returns true only when the request method matches exactly; on a mismatch it has already written
// the 405 plain error, so callers just return without writing anything more.
bool MethodIs(const Request& req, Response& res, const char* method) {
  if (req.method == method) return true;
  WritePlainError(res, 405, "Method Not Allowed");
  return false;
}

// Reads the process's current directory into a 4096-byte buffer; if getcwd fails (for example on a
// longer path), its errno becomes the status. Package files are listed, verified and deleted
// relative to this folder.
Result<std::string> WorkingFolder() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return ErrnoStatus("getcwd", ".", errno);
  return std::string(buf);
}

// The data shape shared by the start, cancel, dismiss and status endpoints: the current download
// record under "status", with an empty state reported as "idle".
Json StatusData() {
  Json d = Json::object();
  d["status"] = ToJSON(otaStatusSnapshot());
  return d;
}

// An empty list becomes JSON null rather than [], so the page sees null when no migration ran; for
// example {3,4} becomes [3,4].
Json AppliedJSON(const std::vector<int>& applied) {
  if (applied.empty()) return nullptr;
  Json list = Json::array();
  for (int v : applied) list.push_back(v);
  return list;
}

}  // namespace

void adminOtaPage(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  // The title key, active marker and template all come from the console page registered under
  // "/software-upgrade".
  const admin::ConsolePage* page = admin::FindConsolePage("/software-upgrade");
  render::TemplateData d = admin::ConsolePageData(req, page->title_key, page->active);
  const std::string bin = GetReleaseBinaryName();
  std::string step4 = render::GetI18n().TLang(d.Lang, "admin_ota_guide_step4");
  // Replaces every "{bin}" (5 characters) with the binary name, resuming the search after the
  // inserted text so a name containing "{bin}" is not expanded again; for example "run {bin}, then
  // {bin}" with bin "tq" becomes "run tq, then tq".
  for (size_t p = step4.find("{bin}"); p != std::string::npos; p = step4.find("{bin}", p + bin.size())) {
    step4.replace(p, 5, bin);
  }
  d.Extra["ProductCode"] = ProductID();
  d.Extra["Edition"] = std::string(kVariantQuery);
  d.Extra["EditionName"] = std::string();
  d.Extra["BinaryName"] = bin;
  d.Extra["GuideStep4"] = step4;
  d.Extra["CurrentVersion"] = std::string(kVersion);
  d.Extra["ReleaseDate"] = std::string(kReleaseDate);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

void adminOtaDownload(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  const std::string raw(TrimSpace(internal::FormOrQuery(req, "overwrite")));
  // Only "1" or a case-insensitive "true", after trimming, asks for overwrite; an absent or any
  // other value means no overwrite.
  const bool overwrite = raw == "1" || EqualFoldAscii(raw, "true");
  std::shared_ptr<const tq::Config> cfg = GetConfig();
  otaPackageExistsError exists;
  // A missing config counts as non-debug; `exists` is filled in only when an already present
  // package blocks the start.
  Status st = StartOTADownload(cfg != nullptr && cfg->App.Debug, overwrite, &exists);
  // A failure that names the present package answers need_overwrite with its filename and version,
  // so the page can ask and retry with overwrite=1; other failures carry only the message.
  if (!st.ok() && !exists.Filename.empty()) {
    Json d = Json::object();
    d["need_overwrite"] = true;
    d["filename"] = exists.Filename;
    d["version"] = exists.Version;
    return jsonResponse(res, false, exists.Text(), d);
  }
  if (!st.ok()) return jsonResponse(res, false, st.message());
  jsonResponse(res, true, render::adminT(req, "admin_ota_api_started"), StatusData());
}

void adminOtaDownloadCancel(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  // Always answers success, even with no job running; the returned status shows whether anything
  // was paused.
  CancelOTADownload();
  jsonResponse(res, true, render::adminT(req, "admin_ota_api_cancelled"), StatusData());
}

void adminOtaDownloadDismiss(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  DismissOTADownloadStatus();
  jsonResponse(res, true, "", StatusData());
}

void adminOtaDownloadStatus(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  jsonResponse(res, true, "", StatusData());
}

void adminOtaList(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  Result<std::string> folder = WorkingFolder();
  if (!folder.ok()) return jsonResponse(res, false, render::adminT(req, "admin_ota_api_read_root_fail"));
  Result<std::vector<otaFileEntry>> files = scanOTAFiles(*folder);
  if (!files.ok()) return jsonResponse(res, false, files.status().message());
  Json list = Json::array();
  for (const otaFileEntry& e : *files) list.push_back(ToJSON(e));
  Json d = Json::object();
  d["files"] = std::move(list);
  // "root" is the absolute folder that the listed filenames are relative to.
  d["root"] = *folder;
  jsonResponse(res, true, "", d);
}

void adminOtaVerify(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  internal::FormBody form = internal::ParseFormBody(req);
  if (!form.ok) return jsonResponse(res, false, render::adminT(req, "admin_ota_api_bad_params"));
  const std::string filename(TrimSpace(internal::First(form.values, "filename")));
  const std::string expected(TrimSpace(internal::First(form.values, "sha256")));
  Result<std::string> folder = WorkingFolder();
  if (!folder.ok()) return jsonResponse(res, false, folder.status().message());
  Result<std::string> path = otaSafeJoin(*folder, filename);
  // Any rejection by otaSafeJoin, an empty name included, is reported as a bad filename rather
  // than its own message.
  if (!path.ok()) return jsonResponse(res, false, render::adminT(req, "admin_ota_api_bad_filename"));
  // The computed hex is returned even without an expected sum; success is the match result itself,
  // and a message is attached only when a sum was supplied.
  auto [matches, hex] = verifyOTAFileSHA256(*path, expected);
  Json d = Json::object();
  d["sha256"] = hex;
  d["ok"] = matches;
  std::string message;
  if (!expected.empty()) {
    message = render::adminT(req, matches ? "admin_ota_api_verify_ok" : "admin_ota_api_verify_fail");
  }
  jsonResponse(res, matches, message, d);
}

void adminOtaDelete(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  internal::FormBody form = internal::ParseFormBody(req);
  if (!form.ok) return jsonResponse(res, false, render::adminT(req, "admin_ota_api_bad_params"));
  const std::string filename(TrimSpace(internal::First(form.values, "filename")));
  Result<std::string> folder = WorkingFolder();
  if (!folder.ok()) return jsonResponse(res, false, folder.status().message());
  Result<std::string> path = otaSafeJoin(*folder, filename);
  if (!path.ok()) return jsonResponse(res, false, render::adminT(req, "admin_ota_api_bad_filename"));
  // Up to six unlink attempts, pausing unit, 2×unit … 5×unit between them (at most 15 units in
  // all); only the last attempt's errno is reported.
  const auto unit = internal::CurrentTimings().delete_unit;
  Status last;
  for (int k = 1; k <= 6; ++k) {
    if (k > 1) internal::Pause(unit * (k - 1));
    if (unlink(path->c_str()) == 0) return jsonResponse(res, true, render::adminT(req, "admin_ota_api_deleted"));
    last = ErrnoStatus("remove", *path, errno);
  }
  jsonResponse(res, false, render::adminT(req, "admin_ota_api_delete_fail") + ": " + last.message());
}

void adminSchemaStatus(const Request& req, Response& res) {
  if (!MethodIs(req, res, "GET")) return;
  Result<SchemaMigrateStatus> st = GetSchemaMigrateStatus();
  if (!st.ok()) return jsonResponse(res, false, st.status().message());
  Json d = Json::object();
  d["schema"] = ToJSON(*st);
  jsonResponse(res, true, "", d);
}

void adminSchemaMigrate(const Request& req, Response& res) {
  if (!MethodIs(req, res, "POST")) return;
  std::vector<int> applied;
  // `applied` collects the versions that ran even when a later one fails, so a partial run still
  // reports what changed.
  Status st = ApplyPendingSchemaMigrations(&applied);
  if (!st.ok()) {
    Json d = Json::object();
    d["applied"] = AppliedJSON(applied);
    return jsonResponse(res, false, st.message(), d);
  }
  Result<SchemaMigrateStatus> now = GetSchemaMigrateStatus();
  Json d = Json::object();
  d["applied"] = AppliedJSON(applied);
  // If re-reading the status fails after a successful run, "schema" is null but the answer is
  // still success.
  d["schema"] = now.ok() ? ToJSON(*now) : Json(nullptr);
  jsonResponse(res, true,
               render::adminT(req, applied.empty() ? "admin_schema_msg_latest" : "admin_schema_msg_done"), d);
}

}  // namespace tq::hub
