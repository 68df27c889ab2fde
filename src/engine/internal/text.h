// Text helpers private to the document engine: Unicode white space, word
// joining, Unicode lower-casing, rune counting and a linear-time global
// replace over RE2 patterns. Pure; safe from any thread.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/strutil.h"

namespace tq::engine::internal {

// The Unicode white-space set (the same set TrimSpace trims).
using tq::IsSpaceRune;

// The words of `s` (runs of characters between Unicode white space) joined by
// single spaces; invalid bytes belong to words and are copied unchanged.
std::string JoinFields(std::string_view s);

// Unicode simple lower-casing; an ASCII-only text is lowered byte-wise, any
// other text rune by rune, with each invalid byte written as U+FFFD.
std::string UnicodeLower(std::string_view s);

// The number of runes, an invalid byte counting as one (U+FFFD).
size_t RuneCount(std::string_view s);

// Compiles a pattern once in Latin-1 mode, so that "." and negated classes
// consume any single byte (invalid UTF-8 included) and every literal in the
// engine's patterns is ASCII. Aborts on a pattern that does not compile: the
// patterns are constants of the program. The result lives for the process.
const RE2& CompilePattern(const char* pattern);

// Replaces every non-overlapping match of `re` in `text`, leftmost first, by
// what `fn` returns for the match's groups (groups[0] is the whole match).
// Runs in time linear in the text; an empty match copies one byte and moves on.
using MatchFn = std::function<std::string(const re2::StringPiece* groups)>;
std::string ReplaceAllMatches(const RE2& re, std::string_view text, const MatchFn& fn);

}  // namespace tq::engine::internal

namespace tq::engine::internal {

// TrimSpace with a shortcut for the common case of a text that begins and
// ends, past its ASCII white space, with an ASCII byte; same result as
// TrimSpace for every input.
inline std::string_view TrimText(std::string_view s) {
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && ascii_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 &&
                    static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return TrimSpace(s);
}

// Appends HTMLEscape(s) to `out`.
void AppendEscaped(std::string& out, std::string_view s);

}  // namespace tq::engine::internal
