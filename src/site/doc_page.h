// The document tree of the public site: every request path that no other
// route takes. Media are served as they are (archives and office documents
// as attachments), blocked types refused, documents answered as raw text on
// request or rendered into "doc.html" with sidebar, table of contents and
// search-engine metadata. Every answer reflects the files as they are at the
// request. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace tq::site {

// The document path handler (any method; HEAD gets the headers alone).
// Answers: 503 "not configured" without a configuration; the home page for
// an empty path; 403 "Forbidden" for blocked types and paths that leave the
// document root; the not-found page when nothing resolves or reads.
void HandleDocbasePath(const Request& req, Response& res);

// True when the request asks for the raw text: `format` of "md", "markdown"
// or "raw" (trimmed, any case), or an "Accept" naming "text/markdown" before
// "text/html" or without it.
bool wantsMarkdown(const Request& req);

// Serves the file at `doc_path` under `root` unchanged: byte ranges,
// conditional requests and HEAD; attachments for archives and office files.
// 403 for a path (or link) leading out of the root; the not-found page for a
// missing file or a folder.
void serveDocMedia(const Request& req, Response& res, const std::string& root,
                   const std::string& doc_path);

// The last path element without double quotes, line feeds and carriage
// returns, trimmed; "download" when that leaves "", "." or "..".
std::string safeDownloadFilename(std::string_view name);

// A front-matter date: RFC 3339, "2006-01-02", "2006/01/02",
// "2006-01-02 15:04:05" or "2006-01-02 15:04" (the last four in local time),
// as Unix seconds; nothing when no layout matches.
std::optional<int64_t> parseDocDate(std::string_view text);

// The extension of a path's last segment from its last ".", lower-cased.
std::string RequestExt(std::string_view path);

}  // namespace tq::site
