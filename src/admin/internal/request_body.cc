/*
 * Reads console request bodies. The content-type test and the size cap look only at the header and
 * the body length. FormBody picks a parser from the Content-Type, and FormValue and JSONObjectBody
 * pull a single value or a whole object out of what was parsed.
 */
#include "admin/internal/request_body.h"

#include "core/multipart.h"
#include "core/strutil.h"

namespace tq::admin {

bool IsJSONRequest(const Request& req) {
  return Contains(AsciiLower(HeaderValue(req, "Content-Type")), "application/json");
}

bool BodyTooLarge(const Request& req) { return req.body.size() > kMaxConsoleBody; }

QueryValues FormBody(const Request& req) {
  const std::string type = AsciiLower(HeaderValue(req, "Content-Type"));
  // The type is lower-cased and trimmed before the prefix test, so
  // "application/x-www-form-urlencoded; charset=utf-8" in any case still matches.
  if (StartsWith(TrimSpace(type), "application/x-www-form-urlencoded")) return ParseQuery(req.body);
  QueryValues out;
  if (StartsWith(TrimSpace(type), "multipart/form-data")) {
    Result<std::vector<MultipartPart>> parts = ParseMultipartForm(req);
    // A multipart body that does not parse gives no fields rather than an error.
    if (!parts.ok()) return out;
    for (MultipartPart& part : *parts) {
      // Parts with a file name are uploads and are skipped. A repeated name appends its values in
      // body order.
      if (part.filename.empty()) out[part.name].push_back(std::move(part.content));
    }
  }
  return out;
}

std::string FormValue(const QueryValues& form, std::string_view key) {
  auto it = form.find(std::string(key));
  if (it == form.end() || it->second.empty()) return "";
  return it->second.front();
}

std::optional<Json> JSONObjectBody(const Request& req) {
  Result<Json> doc = ParseJSON(req.body);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace tq::admin
