// Upload requests built without a server: a multipart/form-data POST with
// one file part, in the form the listener hands it to the handlers.
#pragma once

#include <string>

#include "admin_fixture.h"

namespace tq::admin::testing {

inline Request MakeUpload(const std::string& target, const std::string& field,
                          const std::string& filename, const std::string& content,
                          const std::string& cookie) {
  Request r = MakePost(target, "multipart/form-data; boundary=tqtestboundary", "", cookie);
  httplib::MultipartFormData part;
  part.name = field;
  part.filename = filename;
  part.content = content;
  part.content_type = "application/octet-stream";
  r.files.emplace(field, part);
  return r;
}

}  // namespace tq::admin::testing
