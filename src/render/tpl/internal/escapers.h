// Output escapers: how a printing action writes its value, chosen at parse time
// from the HTML context of the action. Each appends into the output; none
// allocates for text values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "render/tpl/value.h"

namespace tq::tpl::internal {

enum class Esc : uint8_t {
  kNone,      // a non-printing action (declaration, assignment)
  kDrop,      // evaluated, output discarded (HTML comments, unreachable code)
  kText,      // element text: HTML-escaped; trusted HTML passes
  kRCDATA,    // title / textarea / non-script <script> body: everything HTML-escaped
  kAttr,      // quoted attribute value: everything HTML-escaped
  kSrcdoc,    // srcdoc attribute: HTML-escaped twice (the value is a document)
  kURLStart,  // start of a URL: scheme filter, normalised
  kURLPath,   // later in a URL before "?" or "#": normalised
  kURLQuery,  // query or fragment of a URL: query-escaped
  kJSValue,   // JS expression: JSON; trusted script passes
  kJSStr,     // inside a JS '...' or "..." literal
  kJSTmpl,    // inside a JS `...` literal
  kJSRegexp,  // inside a JS regular expression literal
  kCSSValue,  // CSS outside strings: value filter
  kCSSStr,    // inside a CSS string
};

struct Escaper {
  Esc esc = Esc::kNone;
  bool attr = false;  // inside an attribute value: the result is attribute-escaped
};

// The replacement of a value refused by a filter.
inline constexpr std::string_view kFiltered = "ZgotmplZ";

// Appends `v` escaped by `e`. `buf` is a scratch buffer reused between calls.
void AppendEscaped(std::string& out, const Value& v, Escaper e, std::string& buf);

// Five-character HTML escape of `s`.
void AppendHTMLEscaped(std::string& out, std::string_view s);

// The name of an escaper for messages and tests ("text", "url-start", ...).
const char* EscName(Esc e);

}  // namespace tq::tpl::internal
