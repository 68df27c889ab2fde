// The logo and site icon uploads of the console: POST "/api/admin/logo-upload"
// (stores the logo image and answers its web path; the settings API makes it
// the site's logo), POST "/api/admin/favicon" (checks and stores a new site
// icon and names it in the settings) and POST "/api/admin/favicon/clear"
// (back to the packaged icon). SVG images are refused. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::admin {

inline constexpr const char* kLogoDir = "./cache/logo";
inline constexpr const char* kLogoWebPrefix = "/cache/logo/";
// Request bodies beyond these caps are refused before they are read whole.
inline constexpr size_t kMaxLogoRequestBody = 2098176;  // 2 MiB + 1 KiB
inline constexpr size_t kMaxLogoImage = 2097152;        // 2 MiB
inline constexpr size_t kMaxFaviconRequestBody = 196608;  // 192 KiB
inline constexpr size_t kMaxFaviconClearBody = 4096;

// Behind the gate; POST only (else 405 "POST only"). A multipart form with
// the file field `logo`: a PNG, JPEG, GIF or WebP by its file name's
// extension and an image (not SVG) by its content. The file replaces the
// logo as "./cache/logo/site_logo<ext>": written beside it and renamed, then
// the older logo files are removed, so a failed upload keeps the old logo.
// Answers 200 {"logo":path,"url":path} "ok", 400 with the refusal, 500 when
// storing fails.
void HandleAdminLogoUpload(const Request& req, Response& res);

// Behind the gate; POST only. A multipart form with the file field
// `favicon` that passes ValidateFaviconImage; the new file is stored, the
// settings name it with the current second as revision, then the previous
// custom file is removed. Answers 200 with the favicon state and
// "admin.favicon.updated", 400 with the refusal's message, 500
// "admin.favicon.err_save" (the previous icon stays).
void HandleAdminFaviconUpload(const Request& req, Response& res);

// Behind the gate; POST only. Clears the custom icon (revision = now) and
// removes its file. Answers 200 with the state and "admin.favicon.cleared".
void HandleAdminFaviconClear(const Request& req, Response& res);

// The translated message of a favicon check failure in the request's language.
std::string faviconValidationMessage(const Request& req, const Status& error);

// {"href","type","url","custom","revision"} of the published state.
Json FaviconStateJSON();

}  // namespace tq::admin
