// The HTML context of a point in a template's output: where in the HTML, JS
// or CSS grammar the text written so far leaves a reader. The escaper follows
// the template text through these states to choose the escaping of each action.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "render/tpl/internal/escapers.h"

namespace tq::tpl::internal {

enum class State : uint8_t {
  kText,         // element content
  kTagOpen,      // just after "<" at the end of a text
  kEndTagOpen,   // just after "</" at the end of a text
  kTag,          // inside a tag, between attributes
  kAfterName,    // after an attribute name
  kBeforeValue,  // after "="
  kHTMLComment,  // inside <!-- -->
  kRCDATA,       // title or textarea content
  kRawText,      // content of a <script> whose type is not a script
  kAttr,         // a plain attribute value
  kURL,          // a URL attribute value
  kJS,           // JS expression position (script body or event attribute)
  kJSDqStr,
  kJSSqStr,
  kJSTmpl,       // inside a `...` literal
  kJSTmplExpr,   // inside ${...} of a `...` literal
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kCSS,          // CSS (style body or style attribute)
  kCSSDqStr,
  kCSSSqStr,
  kCSSBlockCmt,
  kDead,         // after {{break}} or {{continue}}: unreachable
};

enum class Delim : uint8_t { kNone, kDouble, kSingle, kUnquoted };
enum class UrlPart : uint8_t { kStart, kPreQuery, kQuery, kUnknown };
enum class JsCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle, kScriptData };
enum class Attr : uint8_t { kNone, kPlain, kURL, kSrcset, kJS, kCSS, kScriptType, kSrcdoc };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kStart;
  JsCtx js = JsCtx::kRegexp;
  Element element = Element::kNone;
  Attr attr = Attr::kNone;

  bool operator==(const Context&) const = default;
  uint64_t Key() const;
  std::string String() const;  // for messages: "attribute value (double-quoted) of a URL"
};

// Follows template text `s` from `*c`. Appends to `*out` the text to write
// (HTML comments removed). False with a message in `*err` on a fault.
bool Transition(Context* c, std::string_view s, std::string* out, std::string* err);

// The escaper of a printing action in `c` and the context after it; false with
// the reason in `*err` ("appears in an unquoted attribute value") when none fits.
bool EscaperFor(const Context& c, Escaper* e, Context* after, std::string* err);

// The context after two branches that end in `a` and `b`; false when they
// cannot be reconciled.
bool Join(const Context& a, const Context& b, Context* out);

// True when a template may end in `c` (text, or the body of a script, style,
// title or textarea element outside strings and comments).
bool EndsCleanly(const Context& c);

}  // namespace tq::tpl::internal
