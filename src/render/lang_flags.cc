/*
 * Serves one SVG file that lies directly inside an installed language pack. The request must pass
 * a series of path checks, and each failure answers with a plain 403 or 404. Both GET and HEAD
 * requests go to ServeFile.
 */
#include "render/lang_flags.h"

#include <sys/stat.h>

#include "core/file_guard.h"
#include "core/file_server.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "render/i18n.h"

namespace tq::render {

void ServeLanguagePackAsset(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    return WritePlainError(res, 405, "Method Not Allowed");
  }
  if (!IsLanguagePackFlagSVGPath(req.path)) return WritePlainError(res, 403, "Forbidden");
  std::string clean = NormalizeURLPath(req.path);
  if (!StartsWith(clean, "/language/")) return WritePlainError(res, 403, "Forbidden");
  // Drops "/language/" (10 characters). For example, "/language/en/flag.svg" splits into ["en",
  // "flag.svg"], while "/language/en/img/flag.svg" has three parts and is refused.
  std::vector<std::string> parts = Split(std::string_view(clean).substr(10), '/');
  if (parts.size() != 2) return WritePlainError(res, 403, "Forbidden");
  std::string code = normalizeLang(parts[0]);
  std::string_view name = parts[1];
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (!IsSafeLangCode(code) || name.empty() || name == "." || name == ".." ||
      AsciiLower(PathExt(name)) != ".svg") {
    return WritePlainError(res, 403, "Forbidden");
  }
  std::string root = I18nRoot();
  if (!LanguagePackExists(root, code)) return WritePlainError(res, 404, "404 page not found");
  Result<std::string> path = ResolveUnderRoot(root, code + "/" + std::string(name));
  if (!path.ok()) return WritePlainError(res, 403, "Forbidden");
  struct stat st;
  // The stat call rejects missing files and directories, and RealPathUnder must also hold for the
  // resolved path against the root.
  if (stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !RealPathUnder(root, *path)) {
    return WritePlainError(res, 404, "404 page not found");
  }
  // Browsers and proxies may reuse the file for 86400 seconds, which is one day.
  SetHeader(res, "Cache-Control", "public, max-age=86400");
  ServeFile(req, res, *path, "image/svg+xml; charset=utf-8");
}

}  // namespace tq::render
