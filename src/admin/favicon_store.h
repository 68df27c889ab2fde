// The site icon store: uploaded icon files in "./cache/favicon", the two
// settings that name the current one (app.favicon_url and
// app.favicon_revision), the packaged default icon, and "/favicon.ico",
// which serves the current icon. Settings changes go through copies of the
// published configuration; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/http.h"
#include "core/status.h"

namespace tq::admin {

inline constexpr const char* kFaviconDir = "./cache/favicon";
inline constexpr const char* kFaviconWebPrefix = "/cache/favicon/";
inline constexpr const char* kErrFaviconSave = "failed to save favicon";

// The custom icon's web path of the published settings after the path rule;
// "" for none (or without a configuration).
std::string EffectiveFaviconURL();
// The page link: "/favicon.ico", or "/favicon.ico?v=REVISION".
std::string FaviconPublicHref();
// The page link and its MIME type.
std::pair<std::string, std::string> FaviconHrefForHTML();

// "./cache/favicon/NAME" for a web path that passes the path rule, else "".
std::string FaviconAbsPath(std::string_view web_path);

// Writes the bytes (mode 0644, folder 0755) as "favicon_<Unix ns><ext>"
// with the extension of their signature; returns "/cache/favicon/<name>".
// Failures: "failed to save favicon: cannot create directory: <cause>",
// "failed to save favicon: <cause>".
Result<std::string> SaveFaviconFile(std::string_view bytes);
// Deletes the file of a web path that passes the rule; errors are ignored.
void RemoveFaviconFile(std::string_view web_path);

// Stores the web path (after the path rule; "" when it fails) and the
// revision in the site settings and publishes them. Failures:
// "configuration is not loaded"; the error of the settings save.
Status SaveFaviconSettings(std::string_view web_path, int64_t revision);

struct DefaultFavicon {
  std::string bytes;
  std::string type;  // always "image/x-icon"
  bool found = false;
};
// The first of "./static/favicon.ico" and "./favicon.ico" that reads, is not
// empty and has an icon signature.
DefaultFavicon LoadDefaultFavicon();

// GET or HEAD "/favicon.ico": the custom icon when its file reads and has an
// icon signature, else the packaged default, else 404 "404 page not found".
// Other methods: 405 "Method Not Allowed" with "Allow: GET, HEAD".
void ServeFavicon(const Request& req, Response& res);

// The icon bytes with their type, "X-Content-Type-Options: nosniff" and
// "Cache-Control: public, max-age=86400", ranges and HEAD honoured, no
// Last-Modified.
void writeFaviconBytes(Response& res, const Request& req, std::string_view bytes,
                       std::string_view mime);

}  // namespace tq::admin
