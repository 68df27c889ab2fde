// Checks of the administrator's custom head and footer HTML before they are
// stored: the head may hold only meta and link tags and comments; the footer
// may hold any markup except the forbidden tags, inline event attributes,
// script protocols, HTML data addresses and non-http resource addresses.
// The scanners are hand-written and run in linear time. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tq {

inline constexpr size_t kMaxCustomMetaHTML = 8192;     // code points
inline constexpr size_t kMaxCustomFooterHTML = 32768;  // code points

// The head HTML to store: the meta and link tags and comments of the trimmed
// text, each as found, one per line ("" for an empty text). Failures (the
// text is not stored), checked in this order:
//   "content exceeds max length (8192 characters)"
//   "illegal control characters are not allowed" (a NUL)
//   the markup errors of validateCustomHTMLMarkup
//   "only <meta>, <link> tags and HTML comments are allowed in head meta HTML"
//   "head meta HTML must contain only meta/link tags and comments"
Result<std::string> SanitizeCustomMetaHTML(std::string_view text);

// The footer HTML to store: the trimmed text itself. The bodies of script
// elements are not checked (a body ends where an HTML parser ends it: at
// "</script" followed by a blank, "/" or ">"); the rest of the text must pass
// validateCustomHTMLMarkup.
// Failures: "content exceeds max length (32768 characters)", the NUL error,
// the markup errors.
Result<std::string> SanitizeCustomFooterHTML(std::string_view text);

// ---- Building blocks ----

// Empty passes; then the length limit (code points; an invalid byte counts
// as one), the NUL test and validateCustomHTMLMarkup.
Status validateCustomHTMLCommon(std::string_view text, size_t limit);

// The first finding, in this order:
//   "forbidden HTML tags are not allowed" (html, head, body, iframe, object,
//     embed, applet, form, base, svg, math; opening or closing, any case)
//   "inline event attributes are not allowed" (on<letters> then "=")
//   "javascript:/vbscript: protocols are not allowed" (also when ASCII tab,
//     CR or LF are inserted in the word, as URL parsers drop them)
//   "data:text/html is not allowed"
//   then validateCustomHTMLResourceURLs.
Status validateCustomHTMLMarkup(std::string_view text);

// Every quoted src= or href= value (after a word boundary) must be blank, a "#fragment", or begin with "http://", "https://", "//" or "/"
// (any case). Failure: "resource URLs must use http(s), //, or site-relative
// paths".
Status validateCustomHTMLResourceURLs(std::string_view text);

}  // namespace tq
