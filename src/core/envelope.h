// The JSON answer envelope shared by every API: ErrorResponse and
// SuccessResponse written by writeJSON, and the looser object of jsonResponse.
// Bodies are compact JSON plus one newline, "application/json; charset=utf-8".
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/http.h"
#include "core/json.h"

namespace tq {

// A failed call: {"success":false,"error_code":N,"message":"..."}.
struct ErrorResponse {
  bool Success = false;
  int ErrorCode = 0;
  std::string Message;

  Json ToJSON() const;
};

// A successful call: {"success":true,"data":...,"message":"..."}; `data` is
// left out when no value is given, `message` when empty.
struct SuccessResponse {
  bool Success = true;
  std::optional<Json> Data;
  std::string Message;

  Json ToJSON() const&;
  Json ToJSON() &&;  // moves Data instead of copying it
};

// The body bytes of a JSON answer: compact encoding and one newline.
std::string EncodeJSONBody(const Json& value);

// Writes `value` with `status` and content type "application/json; charset=utf-8"
// (replacing an earlier content type).
void writeJSON(Response& res, int status, const Json& value);
inline void writeJSON(Response& res, int status, const ErrorResponse& e) {
  writeJSON(res, status, e.ToJSON());
}
inline void writeJSON(Response& res, int status, const SuccessResponse& s) {
  writeJSON(res, status, s.ToJSON());
}
inline void writeJSON(Response& res, int status, SuccessResponse&& s) {
  writeJSON(res, status, std::move(s).ToJSON());
}

// Shorthand for the common error answer: status and error_code equal.
void WriteAPIError(Response& res, int status, const std::string& message);

// Writes {"data":...,"message":"...","success":b} with status 200; `data`
// only when given (a JSON null is written as null).
void jsonResponse(Response& res, bool success, const std::string& message,
                  const std::optional<Json>& data = std::nullopt);

}  // namespace tq
