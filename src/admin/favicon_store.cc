/*
 * Implements the site icon store. The current icon's URL, link and type come from the published
 * favicon state, and uploads are written under kFaviconDir with time-based names and returned as
 * web paths. Settings changes are made on a copy of the configuration and then saved. ServeFavicon
 * tries the custom file, then the packaged default, then answers 404.
 */
#include "admin/favicon_store.h"

#include <chrono>
#include <cstdio>

#include "admin/image_check.h"
#include "core/config.h"
#include "core/favicon_state.h"
#include "core/file_server.h"
#include "core/fsutil.h"
#include "core/site_settings.h"

namespace tq::admin {

std::string EffectiveFaviconURL() { return CurrentFaviconState().URL; }

std::string FaviconPublicHref() { return CurrentFaviconState().Href; }

// One read of the state, so the link and the type come from the same snapshot.
std::pair<std::string, std::string> FaviconHrefForHTML() {
  FaviconState s = CurrentFaviconState();
  return {s.Href, s.Type};
}

std::string FaviconAbsPath(std::string_view web_path) {
  const std::string clean = sanitizeFaviconWebPath(web_path);
  if (clean.empty()) return "";
  // Drops as many leading characters as kFaviconWebPrefix has from the checked path. For example,
  // "/cache/favicon/favicon_1.png" becomes "./cache/favicon/favicon_1.png".
  return std::string(kFaviconDir) + "/" + clean.substr(std::string_view(kFaviconWebPrefix).size());
}

Result<std::string> SaveFaviconFile(std::string_view bytes) {
  if (Status s = MakeDirs(kFaviconDir, 0755); !s.ok()) {
    return Error(std::string(kErrFaviconSave) + ": cannot create directory: " + s.message());
  }
  // Nanoseconds since the epoch make the name differ between uploads. Bytes with no known
  // signature still get ".ico".
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string name = "favicon_" + std::to_string(ns) + detectFaviconExt(bytes);
  if (Status s = WriteFileAtomic(std::string(kFaviconDir) + "/" + name, bytes, 0644); !s.ok()) {
    return Error(std::string(kErrFaviconSave) + ": " + s.message());
  }
  // The caller gets the web path, not the disk path; FaviconAbsPath maps it back.
  return std::string(kFaviconWebPrefix) + name;
}

void RemoveFaviconFile(std::string_view web_path) {
  const std::string path = FaviconAbsPath(web_path);
  // An empty path means the rule refused it, so nothing is removed. A failed remove is ignored.
  if (!path.empty()) (void)std::remove(path.c_str());
}

Status SaveFaviconSettings(std::string_view web_path, int64_t revision) {
  std::shared_ptr<const Config> cur = GetConfig();
  if (cur == nullptr) return Error("configuration is not loaded");
  // Changes are made on a copy, so the published configuration is untouched if the save fails.
  Config next = CloneConfig(*cur);
  next.App.FaviconURL = sanitizeFaviconWebPath(web_path);
  next.App.FaviconRevision = revision;
  return SaveSiteSettings(&next);
}

DefaultFavicon LoadDefaultFavicon() {
  // Tried in order; the first file that reads, is non-empty and has an icon signature wins.
  for (const char* path : {"./static/favicon.ico", "./favicon.ico"}) {
    Result<std::string> data = ReadFile(path);
    if (data.ok() && !data->empty() && IsFaviconBytes(*data)) {
      return DefaultFavicon{std::move(*data), "image/x-icon", true};
    }
  }
  return {};
}

void ServeFavicon(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    SetHeader(res, "Allow", "GET, HEAD");
    return WritePlainError(res, 405, "Method Not Allowed");
  }
  const std::string custom = EffectiveFaviconURL();
  if (!custom.empty()) {
    // If the custom file is unreadable or lacks a signature, the code falls through to the default
    // without an error.
    Result<std::string> data = ReadFile(FaviconAbsPath(custom));
    if (data.ok() && IsFaviconBytes(*data)) {
      return writeFaviconBytes(res, req, *data, FaviconMIMEForPath(custom));
    }
  }
  DefaultFavicon def = LoadDefaultFavicon();
  if (def.found) return writeFaviconBytes(res, req, def.bytes, def.type);
  WritePlainError(res, 404, "404 page not found");
}

void writeFaviconBytes(Response& res, const Request& req, std::string_view bytes,
                       std::string_view mime) {
  // The headers are set before ServeContent writes the body.
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  SetHeader(res, "Cache-Control", "public, max-age=86400");
  ServeContent(req, res, bytes, mime);
}

}  // namespace tq::admin
