/*
 * Maps a section slug and a sub-path to a file by building an ordered list of candidate relative
 * paths. The first candidate that ResolveUnderRoot accepts and stat shows to be a non-folder wins.
 * FolderLinkPath builds its link from ResolveFolderDocument's answer. ReadDocumentRawByURLPath
 * splits an address before calling ResolveDocFile. No state is kept between calls.
 */
#include "engine/doc_resolve.h"

#include <sys/stat.h>

#include <vector>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "engine/doc_types.h"

namespace tq::engine {

namespace {

// Strips every leading and trailing "/", so "//a/b/" gives "a/b" and "///" gives the empty view.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

DocFile ResolveDocFile(std::string_view root, std::string_view slug, std::string_view sub_path) {
  std::string sub(TrimSlashes(sub_path));
  std::vector<std::string> candidates;
  if (sub.empty()) {
    candidates = {"index.md", "index.markdown", "README.md", "README.txt", "index.txt"};
  } else {
    std::string ext = AsciiLower(PathExt(sub));
    if (!ext.empty()) {
      // An extension that is not an allowed document type leaves the list empty, so such a path is
      // never found.
      if (IsAllowedDocExt(ext)) candidates.push_back(sub);
    } else {
      // For "setup" with the built-in list, "setup.md" and "setup.markdown" come first, and the
      // folder names follow every extension.
      for (const auto& e : AllowedDocExts()) candidates.push_back(sub + e);
      for (const char* home :
           {"/index.md", "/index.markdown", "/README.md", "/index.txt", "/README.txt"}) {
        candidates.push_back(sub + home);
      }
    }
  }
  // The root made absolute once: every candidate is then joined to it without
  // asking for the working folder again.
  Result<std::string> abs_root = AbsPath(root);
  if (!abs_root.ok()) return DocFile{};
  // The slug is not checked here; ResolveUnderRoot decides whether each joined path stays under
  // the root.
  std::string prefix = std::string(slug) + "/";
  for (const auto& c : candidates) {
    Result<std::string> abs = ResolveUnderRoot(*abs_root, prefix + c);
    if (!abs.ok()) continue;
    struct stat st;
    // stat follows symbolic links, so a link to a file counts as that file and a link to a folder
    // is skipped.
    if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return DocFile{*abs, c, true, st};
  }
  return DocFile{};
}

DocFile ResolveFolderDocument(std::string_view root, std::string_view slug,
                              std::string_view rel_folder) {
  const std::string rel(TrimSlashes(rel_folder));
  static const char* const kSection[] = {"index.md", "index.markdown", "README.md", "README.txt",
                                         "index.txt"};
  static const char* const kFolder[] = {"index.md", "index.markdown", "README.md", "index.txt",
                                        "README.txt"};
  Result<std::string> abs_root = AbsPath(root);
  if (!abs_root.ok()) return DocFile{};
  const std::string prefix = std::string(slug) + "/" + (rel.empty() ? "" : rel + "/");
  for (const char* name : rel.empty() ? kSection : kFolder) {
    Result<std::string> abs = ResolveUnderRoot(*abs_root, prefix + name);
    if (!abs.ok()) continue;
    struct stat st;
    if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // rel_path stays relative to the section, so FolderLinkPath can put "/" slug "/" in front of
    // it.
    return DocFile{*abs, rel.empty() ? std::string(name) : rel + "/" + name, true, st};
  }
  return DocFile{};
}

std::string FolderLinkPath(std::string_view root, std::string_view slug,
                           std::string_view rel_folder) {
  const std::string rel(TrimSlashes(rel_folder));
  DocFile f = ResolveFolderDocument(root, slug, rel);
  if (f.found) return "/" + std::string(slug) + "/" + f.rel_path;
  return "/" + std::string(slug) + "/" + (rel.empty() ? "" : rel + "/");
}

DocRaw ReadDocumentRawByURLPath(std::string_view root, std::string_view url_path) {
  std::string_view p = TrimSlashes(TrimSpace(url_path));
  if (p.empty() || Contains(p, "..")) return DocRaw{};
  size_t slash = p.find('/');
  // "guide/setup/intro.md" splits into slug "guide" and sub-path "setup/intro.md"; "guide" alone
  // gives an empty sub-path and the section's index candidates.
  std::string_view slug = slash == std::string_view::npos ? p : p.substr(0, slash);
  std::string_view sub = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  DocFile f = ResolveDocFile(root, slug, sub);
  if (!f.found) return DocRaw{};
  Result<std::string> text = ReadFile(f.abs_path);
  if (!text.ok()) return DocRaw{};
  return DocRaw{std::move(*text), f.abs_path, f.rel_path, true};
}

}  // namespace tq::engine
