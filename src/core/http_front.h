// The HTTP front: the outer route table (exact and subtree entries, longest
// match wins, 301 to cleaned paths and to the slash form of subtrees), the
// security-header layer, the sensitive-path refusal and the guarded file
// server for static trees. Tables are fixed once built; handlers are safe
// from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/http.h"

namespace tq {

// An outer route table. Entries ending in "/" match their whole subtree;
// other entries match only their own path.
class RouteTable {
 public:
  // True for the paths an entry answers without blocking work (no database,
  // no rendering): such requests may be answered on the listener's I/O
  // thread.
  using QuickTest = std::function<bool(const std::string& path)>;

  void Handle(std::string pattern, Handler handler, QuickTest quick = nullptr);

  // Answers the request through the longest matching entry, after the
  // redirect rules. Requires: every entry registered before serving.
  void Serve(const Request& req, Response& res) const;

  // True when Serve answers the request with a redirect or through an entry
  // whose quick test holds for its path.
  bool IsQuick(const Request& req) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    QuickTest quick;
  };
  const Entry* Match(const std::string& path) const;
  bool IsExact(const std::string& path) const;

  std::vector<Entry> entries_;  // constant after construction
};

// Sets the security headers, then runs `inner`.
Handler SecurityHeaders(Handler inner);

// Sets the security headers on an answer (HSTS only over https).
void ApplySecurityHeaders(const Request& req, Response& res);

// 403 "Forbidden".
void DenySensitiveHandler(const Request& req, Response& res);

// Serves the files of `folder` below `prefix`, only for relative paths that
// IsSafeStaticRelativePath accepts (else 403 "Forbidden"). Here and in
// PlainFileServer a file served for a request with a non-empty "v" query
// value (a versioned asset link) carries "Cache-Control: public,
// max-age=31536000, immutable".
Handler GuardedFileServer(std::string folder, std::string prefix);

// Serves everything below `folder` under `prefix` as plain files, folders as
// listings of their entries.
Handler PlainFileServer(std::string folder, std::string prefix);

// The handlers that the outer route table takes from higher modules; an empty
// one answers 404.
struct OuterHandlers {
  Handler language_asset;  // "/language/": language-pack flag images
  Handler favicon;         // "/favicon.ico"
  Handler router;          // everything else, behind the sensitive-path refusal
};

// The outer route table: "/data", "/cache", "/language", "/data/" and
// "/cache/" refused; "/language/" flag images; "/cache/logo/" and "/static/"
// guarded static trees; "/template/" plain files; "/favicon.ico"; and "/"
// through catchAllHandler. The refusals and the guarded static trees are
// quick; so is "/" for the sensitive paths it refuses.
RouteTable BuildOuterRouteTable(OuterHandlers handlers);

// Refuses sensitive paths with 403, else hands the request to `router`.
void catchAllHandler(const Handler& router, const Request& req, Response& res);

}  // namespace tq
