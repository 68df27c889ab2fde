// The form fields of the hub's console endpoints: URL-encoded bodies and the
// query string, never JSON. Pure functions of the request; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"
#include "core/urlutil.h"

namespace tq::hub::internal {

// Bodies beyond this are not read as forms.
inline constexpr size_t kMaxFormBody = 64 * 1024;

// The fields of an "application/x-www-form-urlencoded" body; `ok` is false
// when the body is too large or holds a broken escape.
struct FormBody {
  bool ok = true;
  QueryValues values;
};
FormBody ParseFormBody(const Request& req);

// The first value of `key`: the body's first, else the query's; "" when absent.
std::string FormOrQuery(const Request& req, std::string_view key);

// The first value of `key` in the values, "" when absent.
std::string First(const QueryValues& values, std::string_view key);

}  // namespace tq::hub::internal
