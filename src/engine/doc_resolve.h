// Document addresses: maps a section slug and a sub-path to a file under the
// document root (with extension, index and README fallbacks), and reads a
// document's raw text from its stored address. Reads the file system and the
// published configuration; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace tq::engine {

struct DocFile {
  std::string abs_path;  // absolute path of the file; empty when not found
  std::string rel_path;  // the matching candidate inside the section ("index.md")
  bool found = false;
  struct stat st {};     // the file's status when it was found
};

// Resolves `sub_path` (trimmed of "/") inside the section `slug` under
// `root`. Candidates, first existing non-folder wins:
//   ""            index.md, index.markdown, README.md, README.txt, index.txt
//   with ext      the sub-path itself when IsAllowedDocExt accepts the extension
//   without ext   sub-path + each of AllowedDocExts(), then sub-path +
//                 /index.md, /index.markdown, /README.md, /index.txt, /README.txt
// A candidate that would leave the root (ResolveUnderRoot), is missing,
// cannot be examined or is a folder is skipped. Never fails: not found is
// `found == false` with empty paths.
DocFile ResolveDocFile(std::string_view root, std::string_view slug, std::string_view sub_path);

// The document that stands for the folder `rel_folder` ("" for the section
// itself, else "a/b") of section `slug`: the first existing non-folder of
// index.md, index.markdown, README.md, README.txt, index.txt for the section
// and of index.md, index.markdown, README.md, index.txt, README.txt for a
// sub-folder, as ResolveDocFile tries them. `found == false` when the folder
// has none.
DocFile ResolveFolderDocument(std::string_view root, std::string_view slug,
                              std::string_view rel_folder);

// The URL path (not escaped) that a link to a folder takes: "/" slug "/"
// and the relative path of its ResolveFolderDocument when there is one, else
// the folder itself with a trailing "/" ("/guide/", "/guide/setup/"), which
// the document handler answers with a listing.
std::string FolderLinkPath(std::string_view root, std::string_view slug,
                           std::string_view rel_folder);

struct DocRaw {
  std::string text;
  std::string abs_path;
  std::string rel_path;
  bool found = false;
};

// Reads the document at a stored address ("guide/setup/intro.md"): trimmed of
// white space and "/", split at its first "/" into slug and sub-path and
// resolved with ResolveDocFile. An empty address, one holding "..", an
// unresolved one or a read failure give `found == false` and empty fields.
DocRaw ReadDocumentRawByURLPath(std::string_view root, std::string_view url_path);

}  // namespace tq::engine
