/*
 * Routes the outer layer of requests and builds the handlers it routes to. A RouteTable keeps
 * entries in call order; Match picks the longest pattern that equals the path or, when the pattern
 * ends in '/', prefixes it. Serve answers an unclean path or a bare subtree root with a 301 before
 * it runs the matched entry. IsQuick follows the same decisions, so the listener can tell which
 * answers need no worker. BuildOuterRouteTable fills one table with refusals, two file servers and
 * a catch-all that sits behind the sensitive-path check.
 */
#include "core/http_front.h"

#include "core/file_server.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/urlutil.h"

namespace tq {
namespace {

constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
    "style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; "
    "font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src 'self' https:; "
    "frame-ancestors 'self'; base-uri 'self'; form-action 'self'";

// Lexical cleaning that keeps a trailing slash, as route matching needs.
std::string CleanRoutePath(const std::string& p) {
  // Serve also sends an empty or unrooted path here: "" becomes "/", and "a/b" is rooted as "/a/b"
  // before cleaning.
  if (p.empty()) return "/";
  std::string np = p[0] == '/' ? p : "/" + p;
  std::string c = CleanPath(np);
  // Puts back a trailing slash of the input, except when the cleaned path is the root, which would
  // otherwise become "//".
  if (np.size() > 1 && np.back() == '/' && c != "/") c.push_back('/');
  return c;
}

// True when CleanRoutePath would leave the path as it is (no empty, "." or
// ".." segments), without building the cleaned copy.
bool RoutePathIsClean(std::string_view p) {
  // The loop runs until start passes the end, so the segment after a final slash is checked too:
  // "/a/" is clean, and "/a//b" is not.
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;  // "//"
    start = end + 1;
  }
  return true;
}

// Copies the raw query, '?' included, onto a redirect, so a request for "/a//b?x=1" keeps "?x=1"
// on its new location.
std::string WithQuery(std::string location, const Request& req) {
  std::string_view t = req.target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) location.append(t.substr(q));
  return location;
}

}  // namespace

// When two patterns have equal length, Match keeps the earlier entry; a null quick test means the
// entry is never quick.
void RouteTable::Handle(std::string pattern, Handler handler, QuickTest quick) {
  entries_.push_back({std::move(pattern), std::move(handler), std::move(quick)});
}

// A path that Serve would redirect or answer with NotFound counts as quick without asking any
// entry.
bool RouteTable::IsQuick(const Request& req) const {
  const std::string& path = req.path;
  if (!RoutePathIsClean(path)) return true;
  const Entry* e = Match(path);
  if (e == nullptr) return true;
  if (!IsExact(path)) {
    for (const auto& other : entries_) {
      if (other.pattern == path + "/") return true;
    }
  }
  return e->quick && e->quick(path);
}

// Example: "/cache/logo/a.png" matches "/", "/cache/" and "/cache/logo/", and the longest one
// wins.
const RouteTable::Entry* RouteTable::Match(const std::string& path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    bool subtree = !e.pattern.empty() && e.pattern.back() == '/';
    bool hit = subtree ? StartsWith(path, e.pattern) : path == e.pattern;
    if (hit && (best == nullptr || e.pattern.size() > best->pattern.size())) best = &e;
  }
  return best;
}

bool RouteTable::IsExact(const std::string& path) const {
  for (const auto& e : entries_) {
    if (e.pattern == path) return true;
  }
  return false;
}

// Cleaning comes first, so the slash-form check and Match only ever see clean paths.
void RouteTable::Serve(const Request& req, Response& res) const {
  const std::string& path = req.path;
  if (!RoutePathIsClean(path)) {
    return Redirect(res, 301, WithQuery(PathEscape(CleanRoutePath(path)), req));
  }
  // A subtree root named without its slash goes to the slash form, unless the
  // bare path is an entry of its own.
  if (!IsExact(path)) {
    std::string with_slash = path + "/";
    for (const auto& e : entries_) {
      if (e.pattern == with_slash) {
        return Redirect(res, 301, WithQuery(PathEscape(with_slash), req));
      }
    }
  }
  const Entry* e = Match(path);
  if (e == nullptr) return NotFound(req, res);
  e->handler(req, res);
}

void ApplySecurityHeaders(const Request& req, Response& res) {
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  SetHeader(res, "Referrer-Policy", "strict-origin-when-cross-origin");
  SetHeader(res, "X-Frame-Options", "SAMEORIGIN");
  SetHeader(res, "Content-Security-Policy", kContentSecurityPolicy);
  SetHeader(res, "Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  if (RequestIsHTTPS(req)) {
    SetHeader(res, "Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  }
}

Handler SecurityHeaders(Handler inner) {
  return [inner = std::move(inner)](const Request& req, Response& res) {
    ApplySecurityHeaders(req, res);
    inner(req, res);
  };
}

void DenySensitiveHandler(const Request&, Response& res) {
  WritePlainError(res, 403, "Forbidden");
}

namespace {

// A versioned link ("?v=" and the build or file version) names one content
// for good: caches may keep a file served for it for a year without asking.
void MarkVersionedAsset(const Request& req, Response& res) {
  // Only a delivered or confirmed file (200, 206, 304) gets the year-long lifetime;
  // "/static/app.js?v=12" answered 404 does not.
  const bool served = res.status == 200 || res.status == 206 || res.status == 304;
  if (served && !QueryFirst(req, "v").empty()) {
    SetHeader(res, "Cache-Control", "public, max-age=31536000, immutable");
  }
}

}  // namespace

// Normalized once: the folder loses a trailing slash and stays as given when AbsPath fails, and a
// prefix of "/static" becomes "/static/".
Handler GuardedFileServer(std::string folder, std::string prefix) {
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  // The working folder never changes, so the folder is made absolute once.
  if (Result<std::string> abs = AbsPath(folder); abs.ok()) folder = *abs;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return [folder = std::move(folder), prefix = std::move(prefix)](const Request& req,
                                                                  Response& res) {
    // Example: "/static/css/a.css" with prefix "/static/" gives "css/a.css"; a path outside the
    // prefix is taken whole.
    std::string rel = StartsWith(req.path, prefix) ? req.path.substr(prefix.size()) : req.path;
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    if (!IsSafeStaticRelativePath(rel)) return WritePlainError(res, 403, "Forbidden");
    ServeFromRoot(req, res, folder, rel);
    MarkVersionedAsset(req, res);
  };
}

Handler PlainFileServer(std::string folder, std::string prefix) {
  if (Result<std::string> abs = AbsPath(folder); abs.ok()) folder = *abs;
  return [folder = std::move(folder), prefix = std::move(prefix)](const Request& req,
                                                                  Response& res) {
    // Unlike GuardedFileServer, the prefix is used as given, and a path outside it is NotFound.
    // The remainder is rooted with '/' and passed to CleanPath instead of
    // IsSafeStaticRelativePath.
    if (!StartsWith(req.path, prefix)) return NotFound(req, res);
    std::string rel = req.path.substr(prefix.size());
    ServeFromRoot(req, res, folder, CleanPath("/" + rel));
    MarkVersionedAsset(req, res);
  };
}

void catchAllHandler(const Handler& router, const Request& req, Response& res) {
  if (IsBlockedSensitivePath(req.path)) return WritePlainError(res, 403, "Forbidden");
  router(req, res);
}

RouteTable BuildOuterRouteTable(OuterHandlers h) {
  // An empty handler becomes NotFound, so every entry built from one can be called.
  auto or_not_found = [](Handler x) { return x ? std::move(x) : Handler(NotFound); };
  auto always = [](const std::string&) { return true; };
  RouteTable t;
  // Registering the bare forms as well keeps Serve from redirecting "/data" to "/data/"; both
  // forms are refused.
  t.Handle("/data", DenySensitiveHandler, always);
  t.Handle("/cache", DenySensitiveHandler, always);
  t.Handle("/language", DenySensitiveHandler, always);
  t.Handle("/data/", DenySensitiveHandler, always);
  Handler language = h.language_asset;
  if (!language) {
    // Without a flag handler, everything below "/language/" except a flag
    // path is refused and flags are not found.
    language = [](const Request& req, Response& res) {
      if (!IsLanguagePackFlagSVGPath(req.path)) return WritePlainError(res, 403, "Forbidden");
      NotFound(req, res);
    };
  }
  // No quick test, so a clean "/language/..." request always goes to a worker.
  t.Handle("/language/", std::move(language));
  // This pattern is longer than "/cache/", so logo files are served while the rest of that tree is
  // refused.
  t.Handle("/cache/logo/", GuardedFileServer("./cache/logo", "/cache/logo/"), always);
  t.Handle("/cache/", DenySensitiveHandler, always);
  t.Handle("/static/", GuardedFileServer("./static", "/static/"), always);
  t.Handle("/template/", PlainFileServer("./template", "/template/"));
  t.Handle("/favicon.ico", or_not_found(std::move(h.favicon)));
  // Quick only for the paths catchAllHandler refuses; every other path reaches the router on a
  // worker.
  t.Handle(
      "/",
      [router = or_not_found(std::move(h.router))](const Request& req, Response& res) {
        catchAllHandler(router, req, res);
      },
      [](const std::string& path) { return IsBlockedSensitivePath(path); });
  return t;
}

}  // namespace tq
