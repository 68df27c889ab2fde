/*
 * Builds the JSON bodies of API answers and writes them onto a Response. ErrorResponse and
 * SuccessResponse become objects through ToJSON, and writeJSON encodes them with EncodeJSONBody
 * and sets status and content type through SetBody. WriteAPIError wraps a message in an
 * ErrorResponse, and jsonResponse builds its own object and always answers 200.
 */
#include "core/envelope.h"

namespace tq {

Json ErrorResponse::ToJSON() const {
  Json o = Json::object();
  o["success"] = Success;
  o["error_code"] = ErrorCode;
  o["message"] = Message;
  return o;
}

Json SuccessResponse::ToJSON() const& {
  Json o = Json::object();
  o["success"] = Success;
  if (Data.has_value()) o["data"] = *Data;
  if (!Message.empty()) o["message"] = Message;
  return o;
}

// Taken on an expiring response, such as from writeJSON's rvalue overload, so Data and Message are
// moved into the object instead of copied.
Json SuccessResponse::ToJSON() && {
  Json o = Json::object();
  o["success"] = Success;
  if (Data.has_value()) o["data"] = std::move(*Data);
  if (!Message.empty()) o["message"] = std::move(Message);
  return o;
}

std::string EncodeJSONBody(const Json& value) {
  std::string body = EncodeJSON(value);
  body.push_back('\n');
  return body;
}

void writeJSON(Response& res, int status, const Json& value) {
  res.status = status;
  SetBody(res, EncodeJSONBody(value), "application/json; charset=utf-8");
}

void WriteAPIError(Response& res, int status, const std::string& message) {
  // The HTTP status doubles as error_code, so 404 with "not found" gives
  // {"success":false,"error_code":404,"message":"not found"}.
  writeJSON(res, status, ErrorResponse{false, status, message});
}

void jsonResponse(Response& res, bool success, const std::string& message,
                  const std::optional<Json>& data) {
  Json o = Json::object();  // keys in lexical order: data, message, success
  if (data.has_value()) o["data"] = *data;
  o["message"] = message;
  o["success"] = success;
  // The status is 200 even when success is false, so a failure shows only in the body.
  res.status = 200;
  SetBody(res, EncodeJSONBody(o), "application/json; charset=utf-8");
}

}  // namespace tq
