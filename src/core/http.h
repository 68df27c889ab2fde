// The HTTP types every handler uses (cpp-httplib's request and response) and
// the one plain-text error form. Handlers run on the connection's thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/urlutil.h"

namespace tq {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

// Sets a response header, replacing every earlier value of that name.
void SetHeader(Response& res, const char* name, std::string_view value);

// Sets the body and its content type (replacing an earlier content type).
void SetBody(Response& res, std::string body, std::string_view content_type);

// The plain-text error form: `text` and a newline, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff". Used for "Forbidden", "Method Not Allowed",
// "404 page not found" and the like.
void WritePlainError(Response& res, int status, std::string_view text);

// 404 "404 page not found".
void NotFound(const Request& req, Response& res);

// A redirect with the given status and Location.
void Redirect(Response& res, int status, std::string_view location);

// The value of a request header ("" when absent).
std::string HeaderValue(const Request& req, const char* name);

// The request path as sent, before decoding, without the query.
std::string_view RawRequestPath(const Request& req);

// The value of the first cookie named `name`, or nothing when absent.
std::optional<std::string> FindCookie(const Request& req, std::string_view name);

// The value of the first cookie named `name` ("" when absent).
std::string CookieValue(const Request& req, std::string_view name);

// The request's query as parsed from its target (the body is never read).
QueryValues RequestQuery(const Request& req);

// The first value of a query key in the request target ("" when absent).
std::string QueryFirst(const Request& req, std::string_view key);

// Adds a header value, keeping earlier values of that name ("Set-Cookie").
void AddHeader(Response& res, const char* name, std::string_view value);

// The host part of a peer address ("1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1",
// a bare IPv6 address as it is).
std::string PeerHost(std::string_view peer);

// The client's address: with `trust_forwarded_host` of the published
// configuration on, the first item of "X-Forwarded-For", else of "X-Real-IP";
// otherwise (and when those are blank) the host part of the peer address.
std::string getClientIP(const Request& req);

// True when the request came over TLS or carries "X-Forwarded-Proto: https"
// (any case). The server speaks plain HTTP, so only the header counts.
bool RequestIsHTTPS(const Request& req);

}  // namespace tq
