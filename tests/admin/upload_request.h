// Upload requests built without a server: a multipart/form-data POST with
// one file part, as a browser sends it.
#pragma once

#include <string>

#include "admin_fixture.h"

namespace tq::admin::testing {

inline Request MakeUpload(const std::string& target, const std::string& field,
                          const std::string& filename, const std::string& content,
                          const std::string& cookie) {
  const std::string boundary = "tqtestboundary7MA4YWxkTrZu0gW";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"" + filename +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                     boundary + "--\r\n";
  return MakePost(target, "multipart/form-data; boundary=" + boundary, body, cookie);
}

}  // namespace tq::admin::testing
