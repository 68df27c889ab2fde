#include "admin/internal/upload_form.h"

#include <cstdlib>

#include "core/strutil.h"

namespace tq::admin {
namespace {

// The declared body length; -1 when absent or not a decimal number.
long long DeclaredLength(const Request& req) {
  const std::string v(TrimSpace(HeaderValue(req, "Content-Length")));
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::strtoll(v.c_str(), nullptr, 10);
}

}  // namespace

Result<std::optional<UploadedFile>> ReadUploadedFile(const Request& req, std::string_view field,
                                                     size_t max_body) {
  const long long declared = DeclaredLength(req);
  if ((declared >= 0 && static_cast<unsigned long long>(declared) > max_body) ||
      req.body.size() > max_body) {
    return InvalidArgument("request body too large");
  }
  if (!StartsWith(AsciiLower(TrimSpace(HeaderValue(req, "Content-Type"))), "multipart/form-data")) {
    return InvalidArgument("not a multipart form");
  }
  // The listener has parsed the parts already; their sizes bound the body.
  size_t total = 0;
  std::optional<UploadedFile> found;
  for (const auto& [name, part] : req.files) {
    total += part.name.size() + part.filename.size() + part.content_type.size() + part.content.size();
    if (!found && name == field && !part.filename.empty()) {
      found = UploadedFile{part.filename, part.content_type, part.content};
    }
  }
  if (total > max_body) return InvalidArgument("request body too large");
  return found;
}

}  // namespace tq::admin
