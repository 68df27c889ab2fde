#include "core/file_guard.h"

#include <limits.h>
#include <stdlib.h>

#include "core/strutil.h"

namespace tq {
namespace {

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

}  // namespace

bool RealPathUnder(const std::string& root, const std::string& path) {
  const std::string real_root = RealPathOf(root.empty() ? "." : root);
  const std::string real = RealPathOf(path);
  if (real_root.empty() || real.empty()) return false;
  if (real == real_root) return true;
  if (real.size() <= real_root.size() || real.compare(0, real_root.size(), real_root) != 0) {
    return false;
  }
  return real_root == "/" || real[real_root.size()] == '/';
}

bool IsActiveContentType(std::string_view content_type) {
  std::string t = AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (const char* active : {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml",
                             "application/xml", "application/xslt+xml", "text/xsl"}) {
    if (t == active) return true;
  }
  return false;
}

}  // namespace tq
