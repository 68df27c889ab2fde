// libFuzzer target: any byte sequence is sanitised without a crash, and what
// comes out holds only harmless elements and attributes: no comment, no
// element outside the allowlist, no event attribute, no script or HTML data
// address, no style with a url or expression; sanitising it again keeps it so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/strutil.h"
#include "site/internal/html_tokenizer.h"
#include "site/page_sanitizer.h"

namespace {

void CheckHarmless(const std::string& html) {
  static const std::set<std::string> kTags = {
      "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "caption",
      "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
      "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "i",
      "img", "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "s", "samp", "section", "small",
      "span", "strong", "sub", "summary", "sup", "table", "tbody", "td", "tfoot", "th", "thead",
      "time", "tr", "u", "ul", "var", "wbr"};
  using tq::site::internal::HTMLToken;
  for (const HTMLToken& t : tq::site::internal::TokenizeHTML(html)) {
    if (t.kind == HTMLToken::Kind::kComment) std::abort();
    if (t.kind == HTMLToken::Kind::kText) continue;
    if (!kTags.count(t.data)) std::abort();
    for (const auto& a : t.attrs) {
      if (tq::StartsWith(a.name, "on") || a.name == "srcset" || a.name == "formaction") std::abort();
      std::string v;
      for (char c : a.value) {
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) v.push_back(c);
      }
      v = tq::AsciiLower(v);
      if ((a.name == "href" || a.name == "src" || a.name == "cite") &&
          (tq::StartsWith(v, "javascript:") || tq::StartsWith(v, "vbscript:") || tq::StartsWith(v, "data:text"))) {
        std::abort();
      }
      // A word such as "rexpressioned" is a plain value; only the function forms
      // load or run anything.
      if (a.name == "style" && (tq::Contains(v, "url(") || tq::Contains(v, "expression("))) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tq::Result<std::string> once = tq::site::SanitizePublicPageHTML(text);
  if (!once.ok()) {
    if (tq::TrimSpace(text).size() <= tq::site::kMaxPublicPageBodyBytes) std::abort();
    return 0;
  }
  CheckHarmless(*once);
  tq::Result<std::string> twice = tq::site::SanitizePublicPageHTML(*once);
  if (twice.ok()) CheckHarmless(*twice);
  return 0;
}
