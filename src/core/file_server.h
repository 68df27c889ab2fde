// Serving files from disk: content type by extension, Last-Modified and the
// conditional headers (If-Modified-Since, If-Unmodified-Since, If-Range),
// byte ranges (one range as 206, several as multipart/byteranges), HEAD, and
// a plain file server for a folder with directory listings. Bodies stream
// from the file; nothing is held in memory beyond one chunk.
// Stateless; safe from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/http.h"

namespace tq {

// The MIME type for a file extension such as ".css" (any case); "" when unknown.
std::string ContentTypeByExtension(std::string_view ext);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(time_t t);
// Parses the three HTTP date layouts; -1 when none matches.
time_t ParseHTTPDate(std::string_view s);

// Serves the regular file at `path` as the answer. `content_type` overrides
// the extension's type when not empty. A file of an active type
// (IsActiveContentType) carries kSandboxedFilePolicy as its
// Content-Security-Policy. A missing file, or a name too long for the file
// system, answers 404 "404 page not found", an unreadable one 403 or 500.
void ServeFile(const Request& req, Response& res, const std::string& path,
               std::string_view content_type = "");

// Serves `content` as a resource without a modification time: no
// Last-Modified, If-Modified-Since ignored, If-Range never matching (the
// whole content is sent), byte ranges (one as 206, several as
// multipart/byteranges), and the headers alone for HEAD. `content_type` is
// the answer's type.
void ServeContent(const Request& req, Response& res, std::string_view content,
                  std::string_view content_type);

// A file server for `root`: the handler serves `rel_path` (a slash path
// relative to the root, already cleaned) with directory listings, the
// index.html of a folder, and the slash redirects of directories. A file or
// folder whose real path (links resolved) leaves the root is not found.
void ServeFromRoot(const Request& req, Response& res, const std::string& root,
                   const std::string& rel_path);

}  // namespace tq
