/*
 * Works out how pages link the site icon from the published configuration. sanitizeFaviconWebPath
 * keeps only a bare file name with an icon extension under "/cache/favicon/", and
 * FaviconMIMEForPath maps that extension to a type. CurrentFaviconState combines both with the
 * stored revision; with no configuration or no valid stored path it falls back to image/x-icon.
 */
#include "core/favicon_state.h"

#include "core/config.h"
#include "core/strutil.h"

namespace tq {

namespace {

// Takes the text from the last dot, dot included, in lower case: "Icon.PNG" gives ".png", and a
// name with no dot gives "".
std::string LowerExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : AsciiLower(name.substr(dot));
}

}  // namespace

std::string sanitizeFaviconWebPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/cache/favicon/";
  std::string_view p = TrimSpace(path);
  if (!StartsWith(p, kPrefix)) return "";
  std::string_view name = p.substr(kPrefix.size());
  // Any separator or ".." is refused, so the result names one file directly inside the favicon
  // folder: "/cache/favicon/../x.png" gives "".
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return "";
  }
  std::string ext = LowerExt(name);
  if (ext != ".ico" && ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif" &&
      ext != ".webp") {
    return "";
  }
  return std::string(kPrefix) + std::string(name);
}

std::string FaviconMIMEForPath(std::string_view path) {
  std::string ext = LowerExt(path);
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return "image/x-icon";
}

FaviconState CurrentFaviconState() {
  FaviconState s;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr) {
    s.URL = sanitizeFaviconWebPath(cfg->App.FaviconURL);
    // A zero or negative revision becomes 0, which leaves the "?v=" query off the link below.
    s.Revision = cfg->App.FaviconRevision > 0 ? cfg->App.FaviconRevision : 0;
  }
  s.Custom = !s.URL.empty();
  s.Type = s.Custom ? FaviconMIMEForPath(s.URL) : "image/x-icon";
  s.Href = s.Revision > 0 ? "/favicon.ico?v=" + std::to_string(s.Revision) : "/favicon.ico";
  return s;
}

}  // namespace tq
