// The file part of a console upload (multipart/form-data), read from the
// request body with the shared multipart parser. Pure function of the
// request; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/status.h"

namespace tq::admin {

struct UploadedFile {
  std::string filename;      // as sent by the browser
  std::string content_type;  // the part's Content-Type, "" when absent
  std::string content;
};

// The first file part named `field` (a part with a non-empty file name) of a
// multipart/form-data request whose body is at most `max_body` bytes;
// nothing when the form has no such part. Failures: "request body too
// large"; "not a multipart form" (another content type or a body that does
// not parse).
Result<std::optional<UploadedFile>> ReadUploadedFile(const Request& req, std::string_view field,
                                                     size_t max_body);

}  // namespace tq::admin
