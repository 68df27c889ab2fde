/*
 * Serves the two llms text routes: it derives the base URL from Host and, when configured, the
 * forwarded scheme, fetches the generator's cached answer for that base, records one AI-usage
 * event, then writes the text or the error.
 */
#include "site/llms_answer.h"

#include <chrono>
#include <memory>

#include "core/config.h"
#include "core/request_origin.h"
#include "core/strutil.h"
#include "engine/llms.h"
#include "site/ai_usage.h"

namespace tq::site {

std::string publicBaseURL(const Request& req) {
  std::shared_ptr<const Config> cfg = GetConfig();
  // No config, or forwarding not trusted, means X-Forwarded-Proto is ignored and the scheme stays
  // http.
  const bool trusted = cfg != nullptr && cfg->App.TrustForwardedHost;
  const bool https =
      trusted && EqualFoldAscii(TrimSpace(HeaderValue(req, "X-Forwarded-Proto")), "https");
  const std::string host(TrimSpace(HeaderValue(req, "Host")));
  // A Host that is not a plain host never reaches the links.
  if (!IsPlainHost(host)) return FallbackSiteBase("");
  return (https ? "https://" : "http://") + host;
}

void serveLlms(Response& res, const Request& req, bool full) {
  // Latency covers the generator call and ends before the answer is written.
  const auto start = std::chrono::steady_clock::now();
  engine::LlmsAnswer answer = engine::ServeLlmsCached(full, publicBaseURL(req));

  AIUsageEvent ev;
  ev.Feature = full ? "llms_full" : "llms_txt";
  ev.Action = "get";
  ev.OK = answer.status == 200;
  ev.IP = getClientIP(req);
  ev.UserAgent = HeaderValue(req, "User-Agent");
  ev.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  ev.Meta = {{"status", answer.status}, {"bytes", static_cast<int64_t>(answer.body.size())}};
  RecordAIUsage(ev);

  // The event is recorded before this branch, so refusals are logged too; a 404 logs OK false with
  // status 404.
  if (answer.status != 200) return WritePlainError(res, answer.status, answer.error);
  res.status = 200;
  SetHeader(res, "Cache-Control", "public, max-age=300");
  SetBody(res, std::move(answer.body), "text/plain; charset=utf-8");
}

void HandleLlmsTxt(const Request& req, Response& res) { serveLlms(res, req, false); }
void HandleLlmsFullTxt(const Request& req, Response& res) { serveLlms(res, req, true); }

}  // namespace tq::site
