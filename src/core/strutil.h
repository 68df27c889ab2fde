// Small text helpers shared by every module. ASCII-only where named so;
// TrimSpace trims the Unicode white space set. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq {

// Trims leading and trailing Unicode white space (ASCII \t\n\v\f\r and blank,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// True for the white-space runes TrimSpace removes.
bool IsSpaceRune(char32_t r);
std::string TrimSpaceCopy(std::string_view s);

// ASCII case mapping.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view part);

// Removes every trailing occurrence of `c`.
std::string TrimRightChar(std::string_view s, char c);

std::vector<std::string> Split(std::string_view s, char sep);

// Replaces the five characters & ' < > " by &amp; &#39; &lt; &gt; &#34;.
std::string HTMLEscape(std::string_view s);

// A double-quoted text with backslash escapes in the form Go's %q prints:
// \a \b \f \n \r \t \v \\ \", other control runes as \xNN or \uNNNN, invalid
// bytes as \xNN; printable runes stay as they are.
std::string QuoteText(std::string_view s);

// Lower-case hexadecimal form of bytes (two digits a byte).
std::string HexEncode(std::string_view bytes);

}  // namespace tq
