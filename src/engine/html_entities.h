// HTML character references: the decoder of the named (the full HTML table),
// decimal and hexadecimal references, in the two forms browsers use, for
// text and for attribute values. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::engine {

// `s` with every character reference decoded as in text content: a named
// reference with or without its ";" (the legacy names only without it), a
// numeric one with or without its ";" (0x80..0x9F read as Windows-1252,
// 0, surrogates and values above U+10FFFF as U+FFFD). Anything else that
// begins with "&" stays as written.
std::string UnescapeHTML(std::string_view s);

// The same for an attribute value: a named reference without its ";" that is
// followed by "=" or a letter or digit stays as written ("?a=1&copy=2" keeps
// "&copy").
std::string UnescapeHTMLAttribute(std::string_view s);

}  // namespace tq::engine
