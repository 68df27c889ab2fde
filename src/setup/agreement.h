// The product agreement: which Markdown file of "./install" is shown for a
// language and identity, and the small conversion to HTML (three heading
// levels; a text without HTML structure is shown preformatted). Files are read
// on every use. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace tq::setup {

// "./install/product_agreement[_quenlyx][_en].md" by identity and language
// (English only for the code "en"); the last candidate is returned whether it
// exists or not.
std::string InstallAgreementPath(std::string_view lang);

struct AgreementHTML {
  std::string html;  // "" on a read error or for an empty file
  std::string path;  // the file that was tried
  Status status;     // the read error, if any
};
AgreementHTML LoadProductAgreementHTML(std::string_view lang);

std::string FormatProductAgreementHTML(std::string_view text);
std::string convertAgreementMarkdownHeadings(std::string_view text);

}  // namespace tq::setup
