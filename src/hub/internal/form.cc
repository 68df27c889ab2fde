// Form fields of URL-encoded bodies and the query.
#include "hub/internal/form.h"

#include "core/strutil.h"

namespace tq::hub::internal {

// A body of another content type gives ok true and no values, so callers fall back to the query. A
// pair without "=" becomes a key with an empty value. A broken escape sets ok false but later
// pairs are still read.
FormBody ParseFormBody(const Request& req) {
  FormBody out;
  const std::string type = AsciiLower(HeaderValue(req, "Content-Type"));
  if (!Contains(type, "application/x-www-form-urlencoded")) return out;
  if (req.body.size() > kMaxFormBody) {
    out.ok = false;
    return out;
  }
  for (const std::string& pair : Split(req.body, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    std::optional<std::string> v = Unescape(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (!k || !v) {
      out.ok = false;
      continue;
    }
    out.values[*k].push_back(*v);
  }
  return out;
}

std::string First(const QueryValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// The body is parsed again on every call. A broken body still supplies the pairs it did decode,
// and the query is consulted only when the body has no value for `key`.
std::string FormOrQuery(const Request& req, std::string_view key) {
  FormBody body = ParseFormBody(req);
  auto it = body.values.find(std::string(key));
  if (it != body.values.end() && !it->second.empty()) return it->second.front();
  return QueryFirst(req, key);
}

}  // namespace tq::hub::internal
