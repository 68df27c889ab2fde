#include "core/fts_text.h"

#include "core/utf8.h"

namespace tq {

bool IsFTSSegmentedRune(char32_t r) {
  if (r < 0x1100) return false;
  return (r >= 0x1100 && r <= 0x11FF) ||    // Hangul Jamo
         (r >= 0x3040 && r <= 0x30FF) ||    // Hiragana, Katakana
         (r >= 0x3100 && r <= 0x312F) ||    // Bopomofo
         (r >= 0x3130 && r <= 0x318F) ||    // Hangul compatibility Jamo
         (r >= 0x31A0 && r <= 0x31BF) ||    // Bopomofo extended
         (r >= 0x31F0 && r <= 0x31FF) ||    // Katakana phonetic extensions
         (r >= 0x3400 && r <= 0x4DBF) ||    // CJK extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||    // CJK unified ideographs
         (r >= 0xA960 && r <= 0xA97F) ||    // Hangul Jamo extended A
         (r >= 0xAC00 && r <= 0xD7FF) ||    // Hangul syllables, Jamo extended B
         (r >= 0xF900 && r <= 0xFAFF) ||    // CJK compatibility ideographs
         (r >= 0xFF66 && r <= 0xFF9F) ||    // half-width Katakana
         (r >= 0xFFA0 && r <= 0xFFDC) ||    // half-width Hangul
         (r >= 0x20000 && r <= 0x3134F);    // CJK extensions B to G, supplement
}

std::string FTSSegmentText(std::string_view text) {
  // Most texts hold no byte of a multi-byte character at all.
  bool any_high = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0xE1) {
      any_high = true;
      break;
    }
  }
  if (!any_high) return std::string(text);

  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t i = 0;
  while (i < text.size()) {
    // ASCII is never segmented: a run of it is copied at once.
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    if (!d.invalid && IsFTSSegmentedRune(d.rune)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      out.append(text.substr(i, d.size));
      out.push_back(' ');
      i += d.size;
      // A blank right after the character is already written.
      if (i < text.size() && text[i] == ' ') ++i;
      continue;
    }
    out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

}  // namespace tq
