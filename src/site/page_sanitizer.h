// The sanitiser of the HTML bodies that administrators write for site pages,
// announcements and the privacy-compliance sections, which public pages show
// as trusted HTML. It bounds their size, removes the patterns of active HTML
// (script-capable and embedding tags, inline event attributes, script and
// HTML data links), and then rebuilds the fragment from a real parse keeping
// only an allowlist of elements and attributes, with link addresses checked
// after decoding. Keeps no state; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tq::site {

// The largest body, in bytes after trimming, that the sanitiser accepts.
inline constexpr size_t kMaxPublicPageBodyBytes = 32768;
inline constexpr const char* kPageBodyTooLong = "page body too long";

// The trimmed body made harmless. Empty input (after trimming) gives "".
// Failure: "page body too long" above kMaxPublicPageBodyBytes.
//
// What survives: the text (script and style contents too, as text), and the
// elements of a fixed allowlist of text, list, table, quotation, heading,
// section and image elements with their allowed attributes; every other tag,
// every comment and every disallowed attribute is dropped. Addresses (href,
// src, cite) are read with character references decoded and blanks and
// control characters removed, and stay only when relative or http, https,
// mailto or tel (img src also a PNG, JPEG, GIF or WebP data address). A style
// attribute keeps only plain declarations of a fixed set of properties. The
// output is well-formed: every kept element is closed, text and attribute
// values are escaped, so that a browser parses it to the same tree.
Result<std::string> SanitizePublicPageHTML(std::string_view html);

// True when `url` (an attribute value with its references decoded) may stay
// in an href or cite; `image` also allows the image data addresses of src.
bool IsSafePageURL(std::string_view url, bool image);

}  // namespace tq::site
