// The rendered form of document files, kept while each file's status is
// unchanged: the raw text, its HTML, table of contents, title, front matter
// and description. Bounded in bytes (the oldest entries go first).
// Safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "site/internal/file_state.h"

namespace tq::site::internal {

struct RenderedDoc {
  FileSig sig;
  std::string text;          // the file's bytes
  std::string content_html;  // RenderDocument of the text
  std::string toc_html;      // BuildTOCHTML of content_html ("" when none)
  std::string title;         // ExtractDocTitle of the text and the relative path
  std::string author;        // front matter (Markdown only)
  std::string fm_description;
  std::string fm_date;
  std::string description;   // fm_description, else ExtractDocDescription (320)
  bool has_h1 = false;       // content_html holds a level-1 heading
};

// The rendered document at `abs_path` (relative path `rel_path` inside its
// section, links resolved against `base_path`), built from the file as it is
// now: a cached entry is used only when the file's status equals `sig` and
// was settled when the entry was read. Null when the file cannot be read.
std::shared_ptr<const RenderedDoc> LoadRenderedDoc(const std::shared_ptr<const Config>& cfg,
                                                   const std::string& abs_path,
                                                   const std::string& rel_path,
                                                   const std::string& base_path,
                                                   const FileSig& sig);

}  // namespace tq::site::internal
