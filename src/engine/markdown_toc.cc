// The table of contents read back from rendered HTML.
#include <string>

#include "core/strutil.h"
#include "engine/html_entities.h"
#include "engine/internal/text.h"
#include "engine/markdown.h"

namespace tq::engine {

namespace {

std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

}  // namespace

// Each h2 or h3 with an id attribute preceded by whitespace becomes one list item linking to
// "#id", in document order; with no such heading the result is empty.
std::string BuildTOCHTML(std::string_view html) {
  // The lazy group stops at the first closing h2 or h3 of either level, and a heading whose text
  // spans lines does not match.
  static const RE2& heading = internal::CompilePattern(
      "(?i)<h([23])[^>]*[\t\n\f\r ]id=\"([^\"]+)\"[^>]*>(.*?)</h[23]>");
  static const RE2& tag = internal::CompilePattern("<[^>]+>");
  std::string out;
  re2::StringPiece g[4];
  re2::StringPiece input(html.data(), html.size());
  size_t pos = 0;
  while (pos < html.size() &&
         heading.Match(input, pos, html.size(), RE2::UNANCHORED, g, 4)) {
    // The next search starts after the whole match, which is never empty, so the loop always
    // advances.
    pos = static_cast<size_t>(g[0].data() - html.data()) + g[0].size();
    std::string text = internal::ReplaceAllMatches(
        tag, View(g[3]), [](const re2::StringPiece*) { return std::string(); });
    out += "<li class=\"toc-item toc-level-";
    out += View(g[1]);
    out += "\"><a class=\"toc-link\" href=\"#";
    out += HTMLEscape(View(g[2]));
    out += "\">";
    // Unescaping first keeps "&amp;" in a heading as "&amp;" instead of "&amp;amp;".
    out += HTMLEscape(UnescapeHTML(text));
    out += "</a></li>";
  }
  return out;
}

}  // namespace tq::engine
