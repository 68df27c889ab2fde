// UTF-8 decoding with the replacement rule used throughout the system: an
// invalid byte (bad lead, bad continuation, overlong form, surrogate, above
// U+10FFFF, truncated sequence) decodes as U+FFFD and consumes one byte.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;  // kReplacement when invalid
  size_t size;    // bytes consumed: 1..4 (1 for an invalid byte, 0 for empty input)
  bool invalid;
};

// Decodes the first rune of `s`.
Decoded DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// True when `s` is valid UTF-8.
bool Valid(std::string_view s);

}  // namespace tq::utf8
