// The template lexer: splits a source into text runs and the tokens of its
// actions. Trim markers are applied to the text runs and comments are dropped
// here, so the parser sees only text, action delimiters and action tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tq::tpl::internal {

enum class Tok : uint8_t {
  kText,      // template text (already trimmed)
  kOpen,      // "{{" or "{{- "
  kClose,     // "}}" or " -}}"
  kIdent,     // a name: function or keyword
  kField,     // ".Name"
  kVar,       // "$" or "$name"
  kDot,       // "."
  kString,    // "..." (text is the quoted source)
  kRawString, // `...`
  kChar,      // 'x'
  kNumber,
  kBool,      // true, false
  kNil,
  kLParen,
  kRParen,
  kPipe,      // "|"
  kDeclare,   // ":="
  kAssign,    // "="
  kComma,
  kEOF,
};

struct Token {
  Tok kind;
  bool space_before;      // white space separates it from the token before
  uint32_t pos;           // byte offset in the source
  std::string_view text;  // a view into the source
};

// Tokenises `src`. Errors carry the byte offset of the fault in `*error_pos`.
Status Lex(std::string_view src, std::vector<Token>* out, uint32_t* error_pos);

// Decodes a quoted text into `*out`: "..." with the escapes \a \b \f \n \r \t
// \v \\ \" \xHH \ooo \uHHHH \UHHHHHHHH, or `...` taken as written (without
// carriage returns). False on a bad escape.
bool Unquote(std::string_view quoted, std::string* out);

// Decodes a character literal ('a', '\n', '\u00e9') into its code point.
bool UnquoteChar(std::string_view quoted, int64_t* out);

}  // namespace tq::tpl::internal
