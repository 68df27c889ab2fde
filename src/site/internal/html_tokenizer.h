// A small HTML tokenizer for the page-body sanitiser: it splits a fragment
// into text, start tags, end tags and comments the way a browser's tokenizer
// reads a fragment in the body (tag and attribute names lower-cased,
// character references decoded, the raw-text elements' content kept as
// text). Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tq::site::internal {

struct HTMLAttr {
  std::string name;   // ASCII lower case
  std::string value;  // character references decoded
};

struct HTMLToken {
  enum class Kind { kText, kStartTag, kEndTag, kComment };
  Kind kind = Kind::kText;
  // Text: the decoded text. Tags: the ASCII lower-case name. Comments: the
  // comment, bogus comments and document types included.
  std::string data;
  std::vector<HTMLAttr> attrs;  // start tags only; of two equal names the first
  bool self_closing = false;
};

// The tokens of `html`. A tag cut off by the end of the input is dropped, as
// browsers drop it; an unclosed comment runs to the end. After a start tag of
// script, style, xmp, iframe, noembed, noframes or noscript the content up to
// the matching end tag is one text token (not decoded); after textarea or
// title the same, decoded; after plaintext the rest of the input is text.
// NUL characters are dropped.
std::vector<HTMLToken> TokenizeHTML(std::string_view html);

}  // namespace tq::site::internal
