// The template lexer: see internal/lex.h.
#include "render/tpl/internal/lex.h"

#include <cstdio>

#include "core/utf8.h"

namespace tq::tpl::internal {
namespace {

constexpr std::string_view kOpenDelim = "{{";
constexpr std::string_view kCloseDelim = "}}";

// Only these four ASCII bytes count as white space, both for the trim markers and for separating
// tokens; a form feed or vertical tab inside an action is reported as a bad character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes of 0x80 and above count as name characters, so a multibyte UTF-8 name is taken whole
// without being decoded.
bool IsAlnum(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
         u == '_' || u >= 0x80;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One forward pass over `src_` with a single cursor `pos_`; every token text is a view into
// `src_`, so the source must outlive the token vector.
class Lexer {
 public:
  Lexer(std::string_view src, std::vector<Token>* out) : src_(src), out_(out) {}

  Status Run(uint32_t* error_pos) {
    // Carries the right trim marker of the previous action to the leading white space of the next
    // text run.
    bool trim_next = false;
    while (pos_ < src_.size()) {
      size_t open = src_.find(kOpenDelim, pos_);
      size_t text_end = open == std::string_view::npos ? src_.size() : open;
      size_t text_begin = pos_;
      if (trim_next) {
        while (text_begin < text_end && IsSpace(src_[text_begin])) ++text_begin;
      }
      // A left trim marker needs white space after the dash: "{{- .X}}" trims, but "{{-3}}" is an
      // action holding the number -3. The `open + 3 < size` test keeps both reads in range.
      bool trim_left = open != std::string_view::npos && open + 3 < src_.size() &&
                       src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      size_t kept_end = text_end;
      if (trim_left) {
        while (kept_end > text_begin && IsSpace(src_[kept_end - 1])) --kept_end;
      }
      // A run emptied by trimming emits no token, so two actions separated only by trimmed space
      // arrive adjacent.
      if (kept_end > text_begin) {
        Emit(Tok::kText, text_begin, kept_end - text_begin, false);
      }
      if (open == std::string_view::npos) break;
      // Skips "{{" and, when trimmed, the "- " as well, so the kOpen token spans two or four
      // bytes.
      pos_ = open + 2 + (trim_left ? 2 : 0);
      Status st = Action(open, &trim_next);
      if (!st.ok()) {
        *error_pos = static_cast<uint32_t>(err_pos_);
        return st;
      }
    }
    // A successful stream always ends in kEOF at the end offset with empty text.
    Emit(Tok::kEOF, src_.size(), 0, false);
    return Status::OK();
  }

 private:
  void Emit(Tok kind, size_t pos, size_t len, bool space) {
    out_->push_back(Token{kind, space, static_cast<uint32_t>(pos), src_.substr(pos, len)});
  }

  // Records the offset for `Run` to copy into `*error_pos`; every failing path inside an action
  // goes through here.
  Status Fail(size_t pos, std::string message) {
    err_pos_ = pos;
    return InvalidArgument(std::move(message));
  }

  // At a right delimiter: "}}" or a space then "-}}". Sets the length to skip.
  bool AtClose(size_t p, size_t* len, bool* trim) const {
    if (src_.compare(p, 2, kCloseDelim) == 0) {
      *len = 2;
      *trim = false;
      return true;
    }
    if (p < src_.size() && IsSpace(src_[p]) && src_.compare(p + 1, 3, "-}}") == 0) {
      *len = 4;
      *trim = true;
      return true;
    }
    return false;
  }

  // A comment must start right after the left delimiter (after any trim marker) and end right
  // before the right delimiter. It emits no tokens at all, not even kOpen, and only its right
  // marker affects trimming.
  Status Action(size_t open, bool* trim_next) {
    // A comment fills the whole action: {{/* ... */}}.
    if (src_.compare(pos_, 2, "/*") == 0) {
      size_t end = src_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return Fail(open, "unclosed comment");
      size_t p = end + 2;
      size_t len = 0;
      bool trim = false;
      if (!AtClose(p, &len, &trim)) return Fail(open, "comment ends before closing delimiter");
      pos_ = p + len;
      *trim_next = trim;
      return Status::OK();
    }
    Emit(Tok::kOpen, open, pos_ - open, false);
    // True when white space has been seen since the last token. This lets the parser tell ".A.B"
    // (kField ".A", kField ".B" with no space before the second) from ".A .B".
    bool space = false;
    int paren_depth = 0;
    while (true) {
      if (pos_ >= src_.size()) return Fail(open, "unclosed action");
      size_t len = 0;
      bool trim = false;
      // The close test comes before the white space skip, because skipping the space in " -}}"
      // first would leave "-}}", which fails as a bad character.
      if (AtClose(pos_, &len, &trim)) {
        if (paren_depth > 0) return Fail(pos_, "unclosed left paren");
        Emit(Tok::kClose, pos_, len, space);
        pos_ += len;
        *trim_next = trim;
        return Status::OK();
      }
      char c = src_[pos_];
      if (IsSpace(c)) {
        ++pos_;
        space = true;
        continue;
      }
      size_t start = pos_;
      Tok kind;
      if (c == '(') {
        ++pos_;
        ++paren_depth;
        kind = Tok::kLParen;
      } else if (c == ')') {
        if (paren_depth == 0) return Fail(pos_, "unexpected right paren");
        ++pos_;
        --paren_depth;
        kind = Tok::kRParen;
      } else if (c == '|') {
        ++pos_;
        kind = Tok::kPipe;
      } else if (c == ',') {
        ++pos_;
        kind = Tok::kComma;
      } else if (c == ':') {
        // A lone ":" is an error; only ":=" is a token.
        if (src_.compare(pos_, 2, ":=") != 0) return Fail(pos_, "expected :=");
        pos_ += 2;
        kind = Tok::kDeclare;
      } else if (c == '=') {
        ++pos_;
        kind = Tok::kAssign;
      } else if (c == '"') {
        Status st = Quoted('"', open);
        if (!st.ok()) return st;
        kind = Tok::kString;
      } else if (c == '`') {
        // A raw string may span lines and has no escapes, so it ends at the next backquote.
        size_t end = src_.find('`', pos_ + 1);
        if (end == std::string_view::npos) return Fail(start, "unterminated raw quoted string");
        pos_ = end + 1;
        kind = Tok::kRawString;
      } else if (c == '\'') {
        Status st = Quoted('\'', open);
        if (!st.ok()) return st;
        kind = Tok::kChar;
      } else if (c == '$') {
        ++pos_;
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        kind = Tok::kVar;
      } else if (c == '.' && !(pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
        ++pos_;
        if (pos_ < src_.size() && IsAlnum(src_[pos_])) {
          while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
          kind = Tok::kField;
        } else {
          kind = Tok::kDot;
        }
      } else if (IsDigit(c) || c == '.' ||
                 ((c == '+' || c == '-') && pos_ + 1 < src_.size() &&
                  (IsDigit(src_[pos_ + 1]) || src_[pos_ + 1] == '.'))) {
        Status st = Number();
        if (!st.ok()) return st;
        kind = Tok::kNumber;
      } else if (IsAlnum(c)) {
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        std::string_view word = src_.substr(start, pos_ - start);
        // Only these three words get their own kinds; keywords such as "if" or "end" stay kIdent
        // for the parser.
        kind = word == "true" || word == "false" ? Tok::kBool
               : word == "nil"                   ? Tok::kNil
                                                 : Tok::kIdent;
      } else {
        utf8::Decoded d = utf8::DecodeRune(src_.substr(pos_));
        char buf[16];
        std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(d.rune));
        return Fail(pos_, std::string("bad character ") + buf + " in action");
      }
      Emit(kind, start, pos_ - start, space);
      space = false;
    }
  }

  // A backslash skips the next byte unconditionally, so an escaped quote does not end the literal.
  // The escapes themselves are checked later by `Unquote`/`UnquoteChar`. A raw newline, or the end
  // of the source, fails at the literal's start.
  Status Quoted(char quote, size_t open) {
    size_t start = pos_;
    ++pos_;
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '\n') break;
      ++pos_;
      if (c == quote) return Status::OK();
    }
    return Fail(start, quote == '"' ? "unterminated quoted string" : "unterminated character constant");
  }

  // Greedily takes every name character and point, so "12abc" is one token that the parser
  // rejects. A sign continues the token only after an exponent letter (`| 0x20` lowercases it). In
  // a hex literal "e" is a digit: "1e+5" is one token, but "0x1e+5" stops before the "+", while
  // "0x1p+5" continues.
  Status Number() {
    size_t start = pos_;
    if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
    std::string_view rest = src_.substr(pos_);
    bool hex = rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
    // Digits, prefixes, points, exponents and their signs; validated by the parser.
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (IsAlnum(c) || c == '.') {
        ++pos_;
        continue;
      }
      if ((c == '+' || c == '-') && pos_ > start) {
        char prev = static_cast<char>(src_[pos_ - 1] | 0x20);
        if ((prev == 'e' && !hex) || prev == 'p') {
          ++pos_;
          continue;
        }
      }
      break;
    }
    return Status::OK();
  }

  std::string_view src_;
  std::vector<Token>* out_;
  size_t pos_ = 0;
  size_t err_pos_ = 0;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape after a backslash at s[*i]; appends bytes or a rune.
bool DecodeEscape(std::string_view s, size_t* i, char quote, std::string* out) {
  if (*i >= s.size()) return false;
  char c = s[(*i)++];
  switch (c) {
    case 'a': out->push_back('\a'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'v': out->push_back('\v'); return true;
    case '\\': out->push_back('\\'); return true;
    case '"':
    case '\'':
      if (c != quote) return false;
      out->push_back(c);
      return true;
    case 'x': {
      if (*i + 2 > s.size()) return false;
      int h = HexVal(s[*i]), l = HexVal(s[*i + 1]);
      if (h < 0 || l < 0) return false;
      out->push_back(static_cast<char>(h * 16 + l));
      *i += 2;
      return true;
    }
    case 'u':
    case 'U': {
      size_t n = c == 'u' ? 4 : 8;
      if (*i + n > s.size()) return false;
      uint32_t r = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = HexVal(s[*i + k]);
        if (h < 0) return false;
        r = r * 16 + static_cast<uint32_t>(h);
      }
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
      *i += n;
      utf8::AppendRune(*out, r);
      return true;
    }
    default:
      // Octal takes exactly three digits at most \377: "\400" gives 256 and fails.
      if (c >= '0' && c <= '7') {
        if (*i + 2 > s.size()) return false;
        int v = c - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[*i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        *i += 2;
        out->push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

}  // namespace

Status Lex(std::string_view src, std::vector<Token>* out, uint32_t* error_pos) {
  // Reserves about one token per eight source bytes, plus room for the delimiters and kEOF.
  out->reserve(src.size() / 8 + 4);
  return Lexer(src, out).Run(error_pos);
}

// Raw strings drop carriage returns, so a CRLF source yields the same text as an LF one.
// Single-quoted input is refused here.
bool Unquote(std::string_view quoted, std::string* out) {
  out->clear();
  if (quoted.size() < 2) return false;
  char q = quoted.front();
  if (quoted.back() != q) return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (q == '`') {
    out->reserve(body.size());
    for (char c : body) {
      if (c != '\r') out->push_back(c);
    }
    return true;
  }
  if (q != '"') return false;
  out->reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '\\') {
      ++i;
      if (!DecodeEscape(body, &i, '"', out)) return false;
    } else {
      out->push_back(c);
      ++i;
    }
  }
  return true;
}

// A \x or octal escape gives its byte value as the code point ('\xe9' is 233, not decoded as
// UTF-8). Any other body must decode as exactly one valid UTF-8 rune, so 'ab' and '' fail.
bool UnquoteChar(std::string_view quoted, int64_t* out) {
  if (quoted.size() < 3 || quoted.front() != '\'' || quoted.back() != '\'') return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string bytes;
  if (body[0] == '\\') {
    size_t i = 1;
    if (body.size() > 1 && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7'))) {
      if (!DecodeEscape(body, &i, '\'', &bytes) || i != body.size()) return false;
      *out = static_cast<unsigned char>(bytes[0]);
      return true;
    }
    if (!DecodeEscape(body, &i, '\'', &bytes) || i != body.size()) return false;
  } else {
    bytes.assign(body);
  }
  utf8::Decoded d = utf8::DecodeRune(bytes);
  if (d.invalid || d.size != bytes.size()) return false;
  *out = d.rune;
  return true;
}

}  // namespace tq::tpl::internal
