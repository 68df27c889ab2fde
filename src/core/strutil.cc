/*
 * Text helpers that walk UTF-8 with utf8::DecodeRune where runes matter (TrimSpace, QuoteText) and
 * work byte by byte elsewhere. Both rune-aware helpers rely on the decoder treating an invalid
 * byte as one rune of one byte, so neither skips or splits a valid sequence; the other helpers
 * treat their input as plain bytes.
 */
#include "core/strutil.h"

#include <cstdio>

#include "core/utf8.h"

namespace tq {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The U+2000..U+200A block of fixed-width spaces is tested as one range instead of eleven
      // cases.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(b));
    // An invalid byte ends the trim, so a damaged lead byte is kept rather than dropped.
    if (d.invalid || !IsSpaceRune(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t start = e - 1;
    // Backs over at most three continuation bytes, the most a four-byte rune has, and never past
    // b, so the two ends cannot cross.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) {
      --start;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(start, e - start));
    // The decode must use every byte from start to e; otherwise the tail is a stray continuation
    // byte or a truncated rune and trimming stops. For U+3000 (E3 80 80), start steps back twice
    // and the three bytes decode as a space.
    if (d.invalid || d.size != e - start || !IsSpaceRune(d.rune)) break;
    e = start;
  }
  // The result is a view into the caller's text, so it must not outlive s.
  return s.substr(b, e - b);
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Empty input gives one empty part; "a,,b," gives "a", "", "b", "".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  // One eighth of extra room is a guess for the few entities; the string still grows as needed.
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string QuoteText(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    char32_t r = d.rune;
    // The decoder consumed only one byte, so each bad byte prints as its own \xNN.
    if (d.invalid) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7f) {
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7f) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 15];
      }
    } else if ((r >= 0x80 && r < 0xa0) || r == 0xad || r == 0x2028 || r == 0x2029 ||
               r == 0xfeff || (r >= 0x200b && r <= 0x200f)) {
      char buf[12];
      if (r <= 0xffff) {
        snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      } else {
        snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      }
      out += buf;
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace tq
