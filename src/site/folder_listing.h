// Generated listings of document folders: what a section or folder URL
// shows when no index or README stands for it, so that every folder a page
// links to answers with its documents and sub-folders. Also the links that
// pages draw from file and folder names, percent-encoded. Reads the file
// system; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::site {

// The href of a site path built from file and folder names ("/guide/100%.md"
// gives "/guide/100%25.md"): PathEscape, so "/", letters, digits, "-._~" and
// "$&+,:;=@" stay and every other byte (blanks, "%", "#", "?", quotes,
// control and non-ASCII bytes) becomes "%XX" with upper-case digits.
std::string SitePathHref(std::string_view path);

// SitePathHref of FolderLinkPath: the href of the document standing for the
// folder `rel_folder` ("" for the section) of `slug` under the published
// document root, else of the folder's listing ("/guide/setup/"). "" without
// a published configuration.
std::string FolderHref(std::string_view slug, std::string_view rel_folder);

struct FolderEntry {
  bool is_dir = false;
  std::string name;   // file or folder name
  std::string title;  // a Markdown title, else the name
  std::string href;   // SitePathHref of the entry (FolderHref for a folder)
};

// The entries of the folder `rel_folder` ("" or "a/b") of section `slug`
// under `root`: its sub-folders, then its documents (IsAllowedDocExt), each
// group by lower-cased name; names beginning with "." are left out, and so
// is anything that resolves out of the root. Nothing when the section is no
// section name (isSafeDirectorySlug, no leading "."), a part of the path is
// hidden, or the path is no folder inside the root.
std::optional<std::vector<FolderEntry>> ListDocFolder(std::string_view root,
                                                      std::string_view slug,
                                                      std::string_view rel_folder);

// The listing as HTML: <ul class="tq-listing"> with one item per entry
// (escaped), or a paragraph with `empty_text` when there is none.
std::string RenderFolderListingHTML(const std::vector<FolderEntry>& entries,
                                    std::string_view empty_text);

}  // namespace tq::site
