/*
 * Chooses the agreement file for a language and turns its text into HTML. InstallAgreementPath
 * picks a path under "./install". LoadProductAgreementHTML reads that path and passes the text to
 * FormatProductAgreementHTML. That function unifies line ends, turns "#" headings into HTML
 * headings, and then either returns the result as HTML or wraps all of it in an escaped
 * preformatted block.
 */
#include "setup/agreement.h"

#include "core/fsutil.h"
#include "core/product.h"
#include "core/strutil.h"

namespace tq::setup {

// Candidates are tried in order and the first that exists wins: the IsQuenlyx English file, the
// IsQuenlyx file, the English file. The plain file is returned without a check. Input such as " EN
// " counts as English after trimming and lowering.
std::string InstallAgreementPath(std::string_view lang) {
  const bool english = AsciiLower(TrimSpace(lang)) == "en";
  if (IsQuenlyx()) {
    if (english && PathExists("./install/product_agreement_quenlyx_en.md")) {
      return "./install/product_agreement_quenlyx_en.md";
    }
    if (PathExists("./install/product_agreement_quenlyx.md")) {
      return "./install/product_agreement_quenlyx.md";
    }
  }
  if (english && PathExists("./install/product_agreement_en.md")) {
    return "./install/product_agreement_en.md";
  }
  return "./install/product_agreement.md";
}

// A read failure leaves html empty but still reports the path that was tried.
AgreementHTML LoadProductAgreementHTML(std::string_view lang) {
  AgreementHTML out;
  out.path = InstallAgreementPath(lang);
  Result<std::string> text = ReadFile(out.path);
  if (!text.ok()) {
    out.status = text.status();
    return out;
  }
  out.html = FormatProductAgreementHTML(*text);
  return out;
}

// Works line by line on the trimmed line. "  ## Terms " gives an h2 holding the escaped "Terms". A
// bare "#" or "# " trims to "#", matches no marker and is kept. Lines that are not headings are
// copied untrimmed.
std::string convertAgreementMarkdownHeadings(std::string_view text) {
  std::string out;
  size_t start = 0;
  bool first = true;
  // The "<=" lets an empty text, or one ending in '\n', still yield its last empty line; the npos
  // break ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    std::string_view t = TrimSpace(line);
    int level = 0;
    if (StartsWith(t, "### ")) {
      level = 3;
    } else if (StartsWith(t, "## ")) {
      level = 2;
    } else if (StartsWith(t, "# ")) {
      level = 1;
    }
    if (!first) out += '\n';
    first = false;
    // level + 1 skips the marker's hashes and the space after them.
    std::string_view rest = level > 0 ? TrimSpace(t.substr(level + 1)) : std::string_view();
    if (level > 0 && !rest.empty()) {
      const char digit = static_cast<char>('0' + level);
      out += "<h";
      out += digit;
      out += '>';
      out += HTMLEscape(rest);
      out += "</h";
      out += digit;
      out += '>';
    } else {
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The final trim drops blank lines left at either end.
  return std::string(TrimSpace(out));
}

// Only a CR directly followed by LF is dropped; a lone CR stays in the text.
std::string FormatProductAgreementHTML(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::string_view trimmed = TrimSpace(lf);
  if (trimmed.empty()) return "";
  std::string converted = convertAgreementMarkdownHeadings(trimmed);
  std::string low = AsciiLower(converted);
  // The test runs on the converted text, so one converted "# Title" line is enough for the whole
  // file to be returned as is. Only a text with no such tag is escaped into the pre block.
  if (Contains(low, "<p") || Contains(low, "<h1") || Contains(low, "<h2") || Contains(low, "<h3")) {
    return converted;
  }
  return "<pre class=\"product-agreement-pre\">" + HTMLEscape(converted) + "</pre>";
}

}  // namespace tq::setup
