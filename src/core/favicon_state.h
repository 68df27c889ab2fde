// The site icon as pages link it: the "/favicon.ico" link with its revision,
// the MIME type, and the custom icon's web path when one is stored. Reads the
// published configuration; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tq {

struct FaviconState {
  std::string Href;  // "/favicon.ico" or "/favicon.ico?v=REVISION"
  std::string Type;  // the custom icon's type, else "image/x-icon"
  std::string URL;   // the custom icon's web path, "" for none
  bool Custom = false;
  int64_t Revision = 0;
};

// "/cache/favicon/NAME" when `path` (trimmed) is such a path with a plain file
// name of an icon type (.ico .png .jpg .jpeg .gif .webp), else "".
std::string sanitizeFaviconWebPath(std::string_view path);

// The MIME type of an icon path by its extension; "image/x-icon" by default.
std::string FaviconMIMEForPath(std::string_view path);

FaviconState CurrentFaviconState();

}  // namespace tq
