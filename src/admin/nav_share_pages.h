// The console's top navigation and share bar editors: the pages
// "/admin/nav" and "/admin/share" (also "/admin/share-config") and their
// endpoints "/api/admin/nav" and "/api/admin/share" (also
// "/api/admin/share-config"). Saves are cleaned and checked whole on a copy
// of the published configuration and handed to SaveSiteSettings; a refusal
// changes nothing. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/http.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::admin {

inline constexpr size_t kMaxNavBody = 256 * 1024;
inline constexpr size_t kMaxShareBody = 16 * 1024;
inline constexpr size_t kMaxTopNavLinks = 50;
inline constexpr size_t kMaxTopNavChildren = 30;

// True for a link address a page may carry: http and https URLs, mailto,
// and addresses without a scheme (site-relative paths, "#" fragments),
// judged the way browsers read them (tabs and line breaks inside dropped,
// C0 controls and blanks around trimmed). Control characters are refused.
bool IsAllowedLinkURL(std::string_view url);

// The links as the editor stores them: texts, URLs and icons trimmed; links
// without text dropped; targets "_blank" (exactly) or "_self"; children
// without text or URL dropped; a link without URL dropped when it kept no
// child, else given "#". Refusals: "too many links (max 50)", "too many
// links under \"<text>\" (max 30)", "link URL must be http(s), site-relative
// or mailto: <url>".
Result<std::vector<TopNavLink>> cleanTopNavLinks(const std::vector<TopNavLink>& links);

// A JSON value as the bar flag: booleans as they are, numbers when not zero,
// texts "1", "true", "on", "yes" (lower-cased, trimmed) or a non-zero
// decimal integer; everything else false.
bool parseShareBarFlag(const Json* value);

// The share view of the published settings: share_bar_enabled, platforms,
// enabled_count, cache_path.
Json AdminShareView(bool bar_enabled);

void renderAdminNav(const Request& req, Response& res);
// The gate, then 503 "not configured", GET {top_nav, cache_path} "ok", POST
// a JSON save whatever the content type ("saved"), else 405 "GET/POST only".
void HandleAdminNavAPI(const Request& req, Response& res);

void renderAdminShare(const Request& req, Response& res);
// The gate, then 503 "not configured", GET the share view "ok", POST a JSON
// save (the view and "admin.share_config_saved"), else 405 "GET/POST only".
void HandleAdminShareAPI(const Request& req, Response& res);

}  // namespace tq::admin
