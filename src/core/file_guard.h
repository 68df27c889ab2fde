// The guards every file tree applies to what it serves: the real path of a
// file (symbolic links resolved) stays inside the real path of its root, and
// a file of an active type (HTML, SVG, XML: documents that can hold script)
// carries a sandboxing Content-Security-Policy, so that it never runs script
// in the site's origin. Pure apart from file-status queries; safe from any
// thread. A path given below its root is resolved by the kernel from the
// root's folder with no step allowed out of it (one lookup); only a path it
// cannot settle that way (an absolute link, a ".." out and back, another
// form of the path) is resolved whole and compared with the root's real
// path. The real path of a root is resolved once and kept while the root's
// path and the kept real path still name the folder it was resolved from
// (two status queries instead of a resolution per request).
#pragma once

#include <string>
#include <string_view>

namespace tq {

// The policy of an active file: sandboxed (an opaque origin, no script, no
// forms, no plug-ins), its own images, media, styles and fonts allowed.
inline constexpr const char* kSandboxedFilePolicy =
    "sandbox; default-src 'none'; img-src 'self' data: blob: https:; "
    "media-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline' https:; "
    "font-src 'self' data: https:; frame-ancestors 'self'";

// True when `path` and `root` both resolve (realpath) and the resolved path
// is the resolved root or lies below it. A missing file, a dangling link or
// a link that leads out of the root gives false.
// A negative answer from a kept root is checked again against a fresh one.
bool RealPathUnder(const std::string& root, const std::string& path);

// The real path of `root` ("" for "."'s when empty), or "" when it does not
// resolve. Kept per root as above.
std::string RealRootPath(const std::string& root);

// True when `real` (a resolved path) is `real_root` or lies below it.
bool RealPathWithin(const std::string& real_root, const std::string& real);

// True for a content type (parameters ignored, any case) that a browser runs
// as a document with script: text/html, application/xhtml+xml,
// image/svg+xml, text/xml, application/xml, application/xslt+xml, text/xsl.
bool IsActiveContentType(std::string_view content_type);

}  // namespace tq
