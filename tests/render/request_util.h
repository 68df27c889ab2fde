// Builds requests for handler and page tests without a server.
#pragma once

#include <string>

#include "core/http.h"

namespace tq::render {

// A GET request for `target` ("/path?query"), with a Cookie header when given.
inline Request MakeRequest(const std::string& target, const std::string& cookie = "") {
  Request r;
  r.method = "GET";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
  return r;
}

}  // namespace tq::render
