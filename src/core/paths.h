// Path functions of the HTTP front: lexical cleaning, URL path normalisation,
// the sensitive-path guard, the static-file path test and the one resolver
// that keeps relative paths under their root. Pure (ResolveUnderRoot reads the
// working directory); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace tq {

// The escape error shared by every resolver under a root.
inline constexpr const char* kPathEscapesRoot = "path escapes document root";

// Lexical cleaning of a slash-separated path: repeated slashes become one,
// "." segments go, ".." removes the segment before it (dropped right after a
// leading "/", kept at the start of a relative path), a trailing slash goes,
// and an empty result is ".".
std::string CleanPath(std::string_view p);

// Joins two paths with "/" and cleans the result ("" parts are skipped).
std::string JoinPath(std::string_view a, std::string_view b);

// The normal form of a URL path: cleaned, with one leading "/"; "" and "." give "/".
std::string NormalizeURLPath(std::string_view p);

// True for "/data", "/cache", "/language" and everything below "/data/",
// "/cache/" and "/language/", except the logo tree "/cache/logo" and
// language-pack flag images.
bool IsBlockedSensitivePath(std::string_view p);

// True for "/language/<pack>/<file>.svg" (any case of ".svg").
bool IsLanguagePackFlagSVGPath(std::string_view p);

// True when a path relative to a static folder may be served: no "..", and
// an extension on the static allow list (css, js, map, images, fonts).
bool IsSafeStaticRelativePath(std::string_view rel);

// The absolute path of `rel` under `root`. Backslashes count as slashes; a
// path that leaves the root gives kPathEscapesRoot. Lexical only: symbolic
// links inside the root are followed when the file is opened.
Result<std::string> ResolveUnderRoot(std::string_view root, std::string_view rel);

// The absolute, cleaned form of a path against the working directory.
Result<std::string> AbsPath(std::string_view p);

// The extension of the last segment, from its last "." ("" when none).
std::string PathExt(std::string_view p);

}  // namespace tq
