// The public answers "/llms.txt" and "/llms-full.txt": the request's base URL,
// the cached text from the llms generator, one AI-usage record per answer,
// and the plain-text answer or refusal. Safe from any thread.
#pragma once

#include <string>

#include "core/http.h"

namespace tq::site {

// "https://<Host>" when the forwarded headers are trusted (trust_forwarded_host)
// and "X-Forwarded-Proto" is "https" (any case), else "http://<Host>"; the
// "Host" header (port included), trimmed. A missing Host, or one that is not a
// plain host, gives the configured site address, else "" (site-relative links).
std::string publicBaseURL(const Request& req);

// Answers llms.txt (`full` false) or llms-full.txt for any method: 200 with
// "text/plain; charset=utf-8" and "Cache-Control: public, max-age=300", or
// the generator's refusal as a plain-text error (503 "not configured", 404
// "llms.txt disabled", 403 "llms-full disabled"). Every answer is recorded
// as feature "llms_txt" or "llms_full" with its status and body size.
void serveLlms(Response& res, const Request& req, bool full);

// The two routes.
void HandleLlmsTxt(const Request& req, Response& res);
void HandleLlmsFullTxt(const Request& req, Response& res);

}  // namespace tq::site
