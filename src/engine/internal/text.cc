/*
 * Text routines for the engine: folding white space, lower-casing and counting runes over UTF-8
 * that may be invalid, a scan for HTML-special bytes with escaping, and a global regex replace.
 * Each walks its input once. It takes an ASCII fast path where it can and otherwise decodes runes
 * with utf8::DecodeRune. Patterns are compiled once and kept for the life of the process.
 */
#include "engine/internal/text.h"

#include <locale.h>
#include <wctype.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/strutil.h"
#include "core/utf8.h"

namespace tq::engine::internal {

// For example, "  a\tb  c " gives "a b c": a space is written only before a word that follows
// another, so blanks at either end vanish.
std::string JoinFields(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool in_word = false;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII: one byte, a blank exactly when IsSpaceRune says so.
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        in_word = false;
      } else {
        if (!in_word && !out.empty()) out.push_back(' ');
        in_word = true;
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // An invalid sequence is never a space, so its bytes stay in the current word.
    bool space = !d.invalid && IsSpaceRune(d.rune);
    if (space) {
      in_word = false;
    } else {
      if (!in_word && !out.empty()) out.push_back(' ');
      in_word = true;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

namespace {

// The locale is built once. It is null when neither locale name exists, and UnicodeLower then
// leaves non-ASCII runes unchanged.
locale_t UTF8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string UnicodeLower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) { ascii = false; break; }
  }
  std::string out;
  out.reserve(s.size());
  // Lowering byte by byte is exact here, since no byte of the text is part of a multi-byte
  // sequence.
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  locale_t loc = UTF8Locale();
  size_t i = 0;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    char32_t r = d.rune;
    if (!d.invalid) {
      if (r < 0x80) {
        if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
      } else if (loc != static_cast<locale_t>(0)) {
        r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
      }
    }
    // The rune goes through AppendRune, so an invalid sequence comes out re-encoded from d.rune
    // rather than as its original bytes.
    utf8::AppendRune(out, r);
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    i += utf8::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

const RE2& CompilePattern(const char* pattern) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  // Each pattern's memory is capped at 64 MiB. The RE2 is never freed, so the returned reference
  // stays valid.
  opt.set_max_mem(64 << 20);
  auto* re = new RE2(pattern, opt);
  if (!re->ok()) {
    std::fprintf(stderr, "engine: bad pattern %s: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

namespace {

// The bytes HTMLEscape rewrites.
constexpr bool IsEscapable(unsigned char c) {
  return c == '&' || c == '\'' || c == '<' || c == '>' || c == '"';
}

constexpr struct EscapableTable {
  bool at[256] = {};
  constexpr EscapableTable() {
    for (int c = 0; c < 256; ++c) at[c] = IsEscapable(static_cast<unsigned char>(c));
  }
} kEscapable;

// The index of the first escapable byte of p[i, n), else n.
inline size_t NextEscapable(const char* p, size_t i, size_t n) {
#ifdef __SSE2__
  // "&" and "'" differ only in bit 0, "<" and ">" only in bit 1.
  const __m128i amp_apos = _mm_set1_epi8(0x27), bit0 = _mm_set1_epi8(0x01);
  const __m128i lt_gt = _mm_set1_epi8(0x3E), bit1 = _mm_set1_epi8(0x02);
  const __m128i quot = _mm_set1_epi8(0x22);
  // Setting bit 0 turns 0x26 and 0x27 both into 0x27, and setting bit 1 turns 0x3C and 0x3E both
  // into 0x3E, so three compares cover all five bytes. The lowest set bit of the mask is the first
  // hit in the block.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit0), amp_apos),
                     _mm_cmpeq_epi8(_mm_or_si128(v, bit1), lt_gt)),
        _mm_cmpeq_epi8(v, quot));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !kEscapable.at[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t start = 0;
  while (true) {
    size_t i = NextEscapable(p, start, n);
    if (i == n) break;
    out.append(p + start, i - start);
    switch (p[i]) {
      case '&': out.append("&amp;", 5); break;
      case '\'': out.append("&#39;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      // Only the double quote reaches this case, because NextEscapable stops on one of just five
      // bytes.
      default: out.append("&#34;", 5); break;
    }
    start = i + 1;
  }
  out.append(p + start, n - start);
}

std::string ReplaceAllMatches(const RE2& re, std::string_view text, const MatchFn& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out.append(fn(groups.data()));
    // For example, "x*" over "ab" matches empty at 0, 1 and 2, giving fn()+"a"+fn()+"b"+fn(). pos
    // then passes the end, which ends the loop.
    if (end == start) {
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace tq::engine::internal
