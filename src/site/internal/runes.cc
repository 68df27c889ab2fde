/*
 * Counts, cuts and trims UTF-8 text by stepping through it with utf8::DecodeRune, advancing by
 * each decoded size.
 */
#include "site/internal/runes.h"

#include "core/utf8.h"

namespace tq::site::internal {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(utf8::DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string CutRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  // Fewer than `n` code points in `s`: returns all of `s`.
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += utf8::DecodeRune(s.substr(pos)).size;
  return std::string(s.substr(0, pos));
}

std::string_view SkipBOM(std::string_view s) {
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  return s;
}

}  // namespace tq::site::internal
