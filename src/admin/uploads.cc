/*
 * Serves the logo upload and the two favicon endpoints. Each handler checks the admin gate and the
 * POST method first, then reads and checks the request before it touches disk or settings. The
 * logo path writes a file with a fixed stem under kLogoDir and then removes the other logo files.
 * The favicon paths hand checking and storing to the favicon store, save the settings, and remove
 * the previously named file only after that save succeeds. Every outcome is answered as a JSON
 * envelope through WriteError or WriteOK, and each successful change is written to the admin log.
 */
#include "admin/uploads.h"

#include <dirent.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "admin/audit_log.h"
#include "admin/favicon_store.h"
#include "admin/image_check.h"
#include "admin/internal/upload_form.h"
#include "admin/session.h"
#include "core/envelope.h"
#include "core/favicon_state.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/strutil.h"
#include "render/i18n.h"

namespace tq::admin {
namespace {

// Only the extension varies, so a new upload with the same extension overwrites the current logo
// in place.
constexpr const char* kLogoStem = "site_logo";

// The status goes both into the HTTP response and into the error body.
void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

void WriteOK(Response& res, Json data, const std::string& message) {
  SuccessResponse ok;
  ok.Data = std::move(data);
  ok.Message = message;
  writeJSON(res, 200, ok);
}

// The lower-cased extension of an uploaded file's name (from its last "."
// after its last "/"), "" when it has none.
std::string UploadExt(std::string_view filename) {
  // Examples: "photos/Me.PNG" gives ".png", "archive" gives "", and a name ending in "." gives
  // ".".
  size_t slash = filename.rfind('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : AsciiLower(base.substr(dot));
}

bool IsLogoExt(std::string_view ext) {
  // Compared after UploadExt has lower-cased the extension, so ".PNG" passes.
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// Removes the logo files of the folder other than `keep` (and other than
// files being written beside a logo).
void RemoveOlderLogos(const std::string& keep) {
  DIR* d = opendir(kLogoDir);
  // A missing folder means there is nothing to remove.
  if (d == nullptr) return;
  // Names are collected first and removed after closedir, so the folder does not change while it
  // is being read.
  std::vector<std::string> old;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // With keep "site_logo.png": "site_logo.jpg" is removed; "site_logo.png" and
    // "site_logo.png.tmp-1" stay; "site_logo_old.png" does not start with the stem plus "." and
    // stays.
    if (StartsWith(name, std::string(kLogoStem) + ".") && name != keep && !Contains(name, ".tmp-")) {
      old.push_back(std::move(name));
    }
  }
  closedir(d);
  // Failures to remove a file are ignored.
  for (const std::string& name : old) (void)std::remove((std::string(kLogoDir) + "/" + name).c_str());
}

bool RequirePost(const Request& req, Response& res) {
  if (req.method == "POST") return true;
  WriteError(res, 405, "POST only");
  return false;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Json FaviconStateJSON() {
  FaviconState s = CurrentFaviconState();
  return Json{{"href", s.Href}, {"type", s.Type}, {"url", s.URL}, {"custom", s.Custom},
              {"revision", s.Revision}};
}

std::string faviconValidationMessage(const Request& req, const Status& error) {
  // The checks run in order, so when a status carries several causes the last match wins
  // (dimensions, then svg, then too large, then empty); with none of them the bad-format key
  // stays.
  const char* key = "admin.favicon.err_bad_format";
  if (StatusHasCause(error, kErrFaviconEmpty)) key = "admin.favicon.err_empty";
  if (StatusHasCause(error, kErrFaviconTooLarge)) key = "admin.favicon.err_too_large";
  if (StatusHasCause(error, kErrFaviconSVG)) key = "admin.favicon.err_svg";
  if (StatusHasCause(error, kErrFaviconDimensions)) key = "admin.favicon.err_bad_size";
  return render::adminT(req, key);
}

void HandleAdminLogoUpload(const Request& req, Response& res) {
  // The method is checked only for requests that pass the gate.
  if (!requireAdmin(req, res) || !RequirePost(req, res)) return;
  Result<std::optional<UploadedFile>> file = ReadUploadedFile(req, "logo", kMaxLogoRequestBody);
  // Any read failure is reported as too large, whatever its cause.
  if (!file.ok()) return WriteError(res, 400, "Image is too large (max 2MB).");
  if (!file->has_value()) return WriteError(res, 400, "Please select a logo image.");
  const UploadedFile& up = **file;
  const std::string ext = UploadExt(up.filename);
  if (!IsLogoExt(ext)) return WriteError(res, 400, "Only PNG, JPG, GIF, WebP images are allowed.");
  if (up.content.empty()) return WriteError(res, 400, "Uploaded file is empty.");
  if (up.content.size() > kMaxLogoImage) return WriteError(res, 400, "Image is too large (max 2MB).");
  // The content is sniffed from the bytes, so a renamed SVG or a non-image file is refused even
  // with an allowed extension.
  const std::string sniffed = SniffContentType(up.content);
  if (!StartsWith(sniffed, "image/") || Contains(sniffed, "svg")) {
    return WriteError(res, 400, "Only PNG, JPG, GIF, WebP images are allowed.");
  }
  if (!MakeDirs(kLogoDir, 0755).ok()) return WriteError(res, 500, "Failed to create logo directory.");
  const std::string name = std::string(kLogoStem) + ext;
  if (!WriteFileAtomic(std::string(kLogoDir) + "/" + name, up.content, 0644).ok()) {
    return WriteError(res, 500, "Failed to save logo image.");
  }
  // Older logos are removed only after the new file is written, so a failed write keeps the
  // current logo.
  RemoveOlderLogos(name);
  writeAdminLog(req, "logo-upload");
  const std::string web = std::string(kLogoWebPrefix) + name;
  WriteOK(res, Json{{"logo", web}, {"url", web}}, "ok");
}

void HandleAdminFaviconUpload(const Request& req, Response& res) {
  if (!requireAdmin(req, res) || !RequirePost(req, res)) return;
  Result<std::optional<UploadedFile>> file = ReadUploadedFile(req, "favicon", kMaxFaviconRequestBody);
  if (!file.ok()) return WriteError(res, 400, render::adminT(req, "admin.favicon.err_too_large"));
  if (!file->has_value()) return WriteError(res, 400, render::adminT(req, "admin.favicon.err_choose"));
  const std::string& bytes = (*file)->content;
  if (Status s = ValidateFaviconImage(bytes); !s.ok()) {
    return WriteError(res, 400, faviconValidationMessage(req, s));
  }
  // Read before saving, so the old file can be removed once the settings name the new one.
  const std::string previous = EffectiveFaviconURL();
  Result<std::string> web = SaveFaviconFile(bytes);
  if (!web.ok()) {
    LogLine("[favicon] " + web.status().message());
    return WriteError(res, 500, render::adminT(req, "admin.favicon.err_save"));
  }
  if (Status s = SaveFaviconSettings(*web, NowSeconds()); !s.ok()) {
    // When the settings cannot be saved, the new file is removed and the previous icon stays in
    // effect.
    RemoveFaviconFile(*web);
    LogLine("[favicon] save settings: " + s.message());
    return WriteError(res, 500, render::adminT(req, "admin.favicon.err_save"));
  }
  // The previous file is kept when it is the same URL that was just saved.
  if (!previous.empty() && previous != *web) RemoveFaviconFile(previous);
  writeAdminLog(req, "favicon-upload");
  WriteOK(res, FaviconStateJSON(), render::adminT(req, "admin.favicon.updated"));
}

void HandleAdminFaviconClear(const Request& req, Response& res) {
  if (!requireAdmin(req, res) || !RequirePost(req, res)) return;
  // Only the size of the body is checked; its content is not used.
  if (req.body.size() > kMaxFaviconClearBody) return WriteError(res, 413, "request body too large");
  const std::string previous = EffectiveFaviconURL();
  if (Status s = SaveFaviconSettings("", NowSeconds()); !s.ok()) {
    LogLine("[favicon] save settings: " + s.message());
    return WriteError(res, 500, render::adminT(req, "admin.favicon.err_save"));
  }
  // The old file is removed only after the settings no longer name it.
  if (!previous.empty()) RemoveFaviconFile(previous);
  writeAdminLog(req, "favicon-clear");
  WriteOK(res, FaviconStateJSON(), render::adminT(req, "admin.favicon.cleared"));
}

}  // namespace tq::admin
