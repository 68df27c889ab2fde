// Where a request says it comes from and which host it names: the one check
// of host values before they go into absolute URLs (robots.txt, sitemap.xml,
// canonical links, llms.txt, the site address written at installation), and
// the refusal of state-changing requests sent from another site. Forwarded
// headers count only with app.trust_forwarded_host. Pure apart from reading
// the published configuration; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"

namespace tq {

// True for a plain host: a name of letters, digits, "-", "_" and "." (not
// beginning or ending with "." or "-"), or a bracketed IPv6 address of hex
// digits, ":" and "."; then optionally ":" and a port of 1 to 5 digits.
// Anything else (blanks, CR, LF, "/", "\", "%", "@", ",", "?", "#", empty)
// is not a host.
bool IsPlainHost(std::string_view host);

// Which part of a trusted X-Forwarded-Host names the host.
enum class ForwardedHostForm { kFirstItem, kWholeValue };

// The host a request names for absolute URLs: with app.trust_forwarded_host
// on, X-Forwarded-Host (its first comma-separated item, or the whole value),
// trimmed; else, or when that is not a plain host, the Host header,
// trimmed. "" when neither is a plain host.
std::string RequestURLHost(const Request& req, ForwardedHostForm form);

// The configured site address (admin.site_url) as "scheme://host" when it is
// an http or https URL with a plain host; "" otherwise.
std::string ConfiguredSiteBase();

// The base URL to use when a request names no usable host: the configured
// site address, else `local` (the rule's own local address).
std::string FallbackSiteBase(std::string_view local);

// True for a POST, PUT, PATCH or DELETE whose Origin header, or without one
// its Referer, names a host other than this site's: the request's Host, a
// trusted X-Forwarded-Host, or the host of the configured site address
// (default ports ignored, letters compared without case). An Origin of
// "null" or one that cannot be read is another site's. A request that
// carries neither header (a script or a tool, not a browser) is not refused.
bool IsCrossSiteStateChange(const Request& req);

}  // namespace tq
