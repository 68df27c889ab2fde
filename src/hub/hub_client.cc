// The hub base, the URL builder, the plain GET and the notices proxy.
#include "hub/hub_client.h"

#include <fmt/core.h>

#include "core/config.h"
#include "core/envelope.h"
#include "core/log.h"
#include "core/product.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "hub/internal/hooks.h"

namespace tq::hub {

// A non-empty test override wins and is only trimmed. Otherwise the official base is trimmed and
// loses its trailing slashes. When that leaves nothing, the brand URL is returned exactly as
// given, without any trimming.
std::string HubBase() {
  std::string test = internal::HubBaseOverride();
  if (!test.empty()) return TrimRightChar(TrimSpace(test), '/');
  std::string base = TrimRightChar(TrimSpace(OfficialHubBase()), '/');
  if (base.empty()) base = GetBrandURL();
  return base;
}

// Leading slashes are stripped and exactly one "/" is put back after the base. Entries with a
// blank key or value are dropped before encoding. Example: path " //api/x" with {{"a","1"},{"b","
// "}} gives base + "/api/x?a=1".
std::string officialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query) {
  std::string_view p = TrimSpace(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  QueryValues kept;
  for (const auto& [k, v] : query) {
    if (TrimSpace(k).empty() || TrimSpace(v).empty()) continue;
    kept[k].push_back(v);
  }
  std::string url = HubBase() + "/" + std::string(p);
  std::string q = EncodeQuery(kept);
  if (!q.empty()) url += "?" + q;
  return url;
}

std::map<std::string, std::string> hubVersionQuery() {
  return {{"product", ProductID()}, {"current", kVersion}, {"release", kReleaseDate}, {"edition", kVariantQuery}};
}

HubGetResult hubGet(const std::string& url, std::chrono::milliseconds timeout, size_t cap) {
  HubGetResult out;
  HTTPClientRequest req;
  req.url = url;
  HTTPClientOptions opt;
  opt.timeout = timeout;
  opt.connect_timeout = timeout;
  opt.follow_redirects = true;
  opt.max_redirects = 10;
  // The body is gathered here, so that an answer over the cap still shows
  // its status (a refused body, not a failed connection).
  bool too_large = false;
  // The status is recorded as soon as the head arrives, so a later body failure still reports
  // got_head and the real status.
  opt.on_head = [&out](const HTTPClientResponse& head) {
    out.got_head = true;
    out.status = head.status;
    return true;
  };
  // The transfer is aborted once the next piece would pass `cap`. Example: cap 10, 6 bytes held
  // and a 5-byte piece sets too_large and returns false.
  opt.on_body = [&](std::string_view piece) {
    if (out.body.size() + piece.size() > cap) {
      too_large = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt, &out.kind);
  // too_large is checked first because aborting from on_body also makes SendHTTPRequest fail; the
  // capped error then replaces that status and kind.
  if (too_large) {
    out.kind = HTTPErrorKind::kTooLarge;
    out.error = Status(Code::kUnavailable, fmt::format("GET \"{}\": response body larger than {} bytes", url, cap));
  } else if (!res.ok()) {
    out.error = res.status();
  }
  // On any error the partial body is cleared, so callers never see a cut reply. got_head and
  // status keep whatever the head callback stored.
  if (!out.error.ok()) {
    out.body.clear();
    return out;
  }
  out.got_head = true;
  // On success the status is taken from the final response returned by SendHTTPRequest.
  out.status = res->status;
  return out;
}

Result<hubEnvelope> parseHubEnvelope(std::string_view body) {
  Result<Json> j = ParseJSON(body);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return InvalidArgument("hub reply is not a JSON object");
  hubEnvelope env;
  // A missing or null `success` leaves it false. A `message` that is not a string is ignored
  // rather than rejected.
  auto s = j->find("success");
  if (s != j->end() && !s->is_null()) {
    if (!s->is_boolean()) return InvalidArgument("hub reply: success is not a boolean");
    env.success = s->get<bool>();
  }
  auto m = j->find("message");
  if (m != j->end() && m->is_string()) env.message = m->get<std::string>();
  auto d = j->find("data");
  if (d != j->end() && !d->is_null()) {
    if (!d->is_object()) return InvalidArgument("hub reply: data is not an object");
    env.data = *d;
  }
  return env;
}

bool hubDebugOn() {
  std::shared_ptr<const tq::Config> cfg = GetConfig();
  return cfg != nullptr && cfg->App.Debug;
}

// The checks run in order: no head, then a non-200 status, then a body error. Each case gets its
// own 502 message, and a good body is passed through unparsed.
void adminNoticesProxy(const Request& req, Response& res) {
  if (req.method != "GET") return WritePlainError(res, 405, "Method Not Allowed");
  const std::string url = officialHubAPIURL(kHubNoticesPath, {{"limit", "20"}, {"product", ProductID()}});
  if (hubDebugOn()) Logf("[adminNoticesProxy] GET {}", url);
  auto fail = [&res](const char* message) {
    ErrorResponse e;
    e.ErrorCode = 502;
    e.Message = message;
    writeJSON(res, 502, e);
  };
  HubGetResult got = hubGet(url, std::chrono::seconds(15), kHubReplyCap);
  if (!got.got_head) {
    Logf("[adminNoticesProxy] request notices failed: {} url={}", got.error.message(), url);
    return fail("Failed to fetch notices.");
  }
  if (got.status != 200) {
    Logf("[adminNoticesProxy] notices API returned status: {} url={}", got.status, url);
    return fail("Notices API unavailable.");
  }
  // Reached when a 200 head arrived but the body failed, including a reply over kHubReplyCap.
  if (!got.error.ok()) return fail("Failed to read notices.");
  res.status = 200;
  SetBody(res, std::move(got.body), "application/json; charset=utf-8");
}

}  // namespace tq::hub
