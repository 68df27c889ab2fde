/*
 * Decodes and encodes single runes and checks whole texts, all under the header's one-byte
 * replacement rule. Valid, and the trimming and quoting helpers, rely on DecodeRune reporting the
 * exact number of bytes it used.
 */
#include "core/utf8.h"

namespace tq::utf8 {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, true};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, false};
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  const Decoded bad{kReplacement, 1, true};
  // Lead bytes C0 and C1 could only encode runes below 0x80, so they fall through to bad.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return bad;
    // For "\xC3\xA9": (0x03 << 6) | 0x29 = 0xE9.
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, false};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return bad;
    char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects overlong three-byte forms and UTF-16 surrogate halves.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, false};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return bad;
    char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Lead byte F4 can still encode a value above U+10FFFF, so the range is checked after
    // assembly.
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, false};
  }
  return bad;
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range runes and surrogates are written as U+FFFD (EF BF BD), never as bytes a decoder
  // would reject.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.invalid) return false;
    i += d.size;
  }
  return true;
}

}  // namespace tq::utf8
