// The llms.txt files for language-model agents: "llms.txt", a Markdown index
// of the published documents by section, and "llms-full.txt", their raw
// texts one after the other, built from the document index, cached as plain
// text in "./cache/llms", rebuilt after every reindex job and served from the
// cache. Safe from any thread: refreshes run one at a time under the llms
// lock; answers take no lock and read files that are replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"

namespace tq::engine {

inline constexpr const char* kLlmsCacheDir = "./cache/llms";
inline constexpr int64_t kLlmsFullCap = 8388608;  // 8 MiB
// Appended to a refreshed llms-full.txt that was cut short.
inline constexpr const char* kLlmsFullNotice =
    "\n\n# NOTICE\n> llms-full.txt exceeded size limit; truncated. Export Skill per directory "
    "or disable full export.\n";

// The rows whose directory_slug equals one of `included` (trimmed, exact
// case), in their order; all rows when the list is empty or holds "" or "*".
std::vector<DBRow> filterLlmsDocs(const std::vector<DBRow>& rows,
                                  const std::vector<std::string>& included);

// The llms.txt text: "# <site>", "> <description>" when there is one, the
// fixed line, and per section a "## <alias or slug>" line followed by one
// link line per document (descriptions cut to 120 characters). Links are
// site-relative without a base URL, else the base (trimmed of blanks and
// trailing "/") followed by the path.
std::string BuildLlmsTxt(std::string_view site_name, std::string_view description,
                         std::string_view base_url, const std::vector<DBRow>& rows);

struct LlmsFullText {
  std::string text;
  bool cut_short = false;
};

// The indexed plain text of a document by id, for documents whose file cannot
// be read; "" when there is none.
using IndexedTextFn = std::function<std::string(int64_t doc_id)>;

// The llms-full.txt text: a header, then one entry per document with its raw
// text read from disk under `root` (its indexed text when the file cannot
// be read). With a cap above 0, the first entry that would take the text
// beyond it and all later ones are left out and the text is marked cut short.
// `indexed_text` defaults to a lookup in the published database.
LlmsFullText BuildLlmsFullTxt(std::string_view site_name, std::string_view description,
                              std::string_view root, const std::vector<DBRow>& rows, int64_t cap,
                              const IndexedTextFn& indexed_text = nullptr);

// Rebuilds both cache files from the published configuration, AI settings
// and database (llms-full.txt only when it is enabled): llms.txt with
// site-relative links, llms-full.txt capped at 8 MiB with the notice
// appended when cut short. Does nothing when llms.txt is disabled or no
// configuration is published; keeps the old files when the documents cannot
// be listed. Write failures are ignored.
void RefreshLlmsCache();

struct LlmsAnswer {
  std::string body;
  int status = 200;
  std::string error;  // the refusal text for a status other than 200
};

// The answer for llms.txt (`full` false) or llms-full.txt, for a request whose
// base URL (scheme "://" host) is `base_url` (may be empty). Refusals: 503 "not
// configured", 404 "llms.txt disabled", 403 "llms-full disabled". A cached
// llms.txt is served only to a request with exactly the base URL it was built
// with (recorded beside it with a digest of its text); any other request gets
// a freshly built text that is not cached. A missing or empty cache file is
// built, written and served.
LlmsAnswer ServeLlmsCached(bool full, std::string_view base_url);

}  // namespace tq::engine
