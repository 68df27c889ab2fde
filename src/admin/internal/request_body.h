// Reading the bodies of console API requests: the content-type tests, the
// size limit, the form fields of a body (URL-encoded or multipart; never the
// query string) and JSON objects. Pure functions of the request; safe from
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/urlutil.h"

namespace tq::admin {

// Bodies of the sign-in, password and reindex APIs beyond this are refused
// with 413 "request body too large".
inline constexpr size_t kMaxConsoleBody = 64 * 1024;

// True when the Content-Type header contains "application/json" (any case).
bool IsJSONRequest(const Request& req);

// True when the body exceeds kMaxConsoleBody.
bool BodyTooLarge(const Request& req);

// The form fields of the body: "application/x-www-form-urlencoded" parsed
// from the body, "multipart/form-data" fields without a file name; any
// other content type gives none.
QueryValues FormBody(const Request& req);

// The first value of `key` in `form`, "" when absent.
std::string FormValue(const QueryValues& form, std::string_view key);

// The body as a JSON object; nothing when it is not one.
std::optional<Json> JSONObjectBody(const Request& req);

}  // namespace tq::admin
