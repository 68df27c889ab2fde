#include "admin/internal/upload_form.h"

#include "core/multipart.h"

namespace tq::admin {

Result<std::optional<UploadedFile>> ReadUploadedFile(const Request& req, std::string_view field,
                                                     size_t max_body) {
  // The listener stops reading a body past its endpoint's cap; this holds
  // for bodies handed in by other callers too.
  if (req.body.size() > max_body) return InvalidArgument("request body too large");
  MultipartLimits limits;
  limits.max_part_bytes = max_body;
  limits.max_total_bytes = max_body;
  Result<std::vector<MultipartPart>> parts = ParseMultipartForm(req, limits);
  if (!parts.ok()) return InvalidArgument("not a multipart form");
  for (MultipartPart& part : *parts) {
    if (part.name == field && !part.filename.empty()) {
      return std::optional<UploadedFile>(
          UploadedFile{std::move(part.filename), std::move(part.content_type), std::move(part.content)});
    }
  }
  return std::optional<UploadedFile>();
}

}  // namespace tq::admin
