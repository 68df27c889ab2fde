/*
 * Decodes HTML character references by scanning for each "&" and letting DecodeOne consume one of
 * three forms: a numeric reference, a named one looked up in the table from the included list, or
 * a legacy name at the start of a longer run. Whatever DecodeOne cannot decode is copied
 * unchanged. The text and attribute forms differ only in the in_attribute flag, which keeps
 * unterminated names literal. The lookup map is built once and then only read.
 */
#include "engine/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>

#include "core/utf8.h"

namespace tq::engine {

namespace {

struct NamedRef {
  const char* name;
  char32_t first;
  char32_t second;  // 0 when the reference stands for one code point
};

constexpr NamedRef kNamedRefs[] = {
#include "engine/internal/html_entities.inc"
};

const std::unordered_map<std::string_view, const NamedRef*>& Entities() {
  // Allocated once and never freed, keyed by views into the constant table's names, so it stays
  // valid at exit. Static initialization makes the first call safe from several threads.
  static const auto* m = [] {
    auto* map = new std::unordered_map<std::string_view, const NamedRef*>();
    map->reserve(std::size(kNamedRefs));
    for (const auto& r : kNamedRefs) map->emplace(r.name, &r);
    return map;
  }();
  return *m;
}

// Windows-1252 meanings of the numeric references 0x80..0x9F.
constexpr char32_t kC1Replacement[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes one reference at s[0] == '&' into `out`; returns the bytes consumed.
size_t DecodeOne(std::string_view s, bool in_attribute, std::string& out) {
  if (s.size() <= 1) {
    out.push_back('&');
    return 1;
  }
  size_t i = 1;
  if (s[i] == '#') {
    // Fewer than four bytes, such as "&#1" at the very end, stay literal.
    if (s.size() <= 3) {
      out.push_back('&');
      return 1;
    }
    ++i;
    bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex) ++i;
    uint32_t x = 0;  // wraps like a 32-bit rune
    while (i < s.size()) {
      char c = s[i++];
      if (hex && c >= '0' && c <= '9') { x = 16 * x + (c - '0'); continue; }
      if (hex && c >= 'a' && c <= 'f') { x = 16 * x + (c - 'a' + 10); continue; }
      if (hex && c >= 'A' && c <= 'F') { x = 16 * x + (c - 'A' + 10); continue; }
      if (!hex && c >= '0' && c <= '9') { x = 10 * x + (c - '0'); continue; }
      if (c != ';') --i;
      break;
    }
    // No digit was read, as in "&#a" or "&#xg", so only the "&" is copied and scanning resumes
    // after it.
    if (i <= 3) {
      out.push_back('&');
      return 1;
    }
    int32_t r = static_cast<int32_t>(x);
    if (r >= 0x80 && r <= 0x9F) r = static_cast<int32_t>(kC1Replacement[r - 0x80]);
    else if (r <= 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = utf8::kReplacement;
    utf8::AppendRune(out, static_cast<char32_t>(r));
    return i;
  }
  while (i < s.size()) {
    char c = s[i++];
    if (IsAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  // The name keeps its ";" when one ended it, so "&amp;" is looked up as "amp;".
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    const auto& m = Entities();
    if (auto it = m.find(name); it != m.end()) {
      // Only "=" needs testing, because the scan above already consumed every letter and digit.
      if (in_attribute && name.back() != ';' && i < s.size() && s[i] == '=') {
        out.append(s.substr(0, i));
        return i;
      }
      utf8::AppendRune(out, it->second->first);
      if (it->second->second != 0) utf8::AppendRune(out, it->second->second);
      return i;
    }
    // The longest legacy name (at most 6 characters) that the name begins with.
    size_t max_len = std::min<size_t>(name.size() - 1, 6);
    for (size_t j = max_len; j > 1; --j) {
      auto it = m.find(name.substr(0, j));
      if (it != m.end() && it->second->second == 0) {
        // A legacy name followed by more letters or digits.
        if (in_attribute) break;
        utf8::AppendRune(out, it->second->first);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

std::string Unescape(std::string_view s, bool in_attribute) {
  // Text without "&" is copied whole without scanning.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp + DecodeOne(s.substr(amp), in_attribute, out);
  }
  return out;
}

}  // namespace

std::string UnescapeHTML(std::string_view s) { return Unescape(s, false); }

std::string UnescapeHTMLAttribute(std::string_view s) { return Unescape(s, true); }

}  // namespace tq::engine
