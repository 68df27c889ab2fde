/*
 * Builds generated folder listings and the percent-encoded hrefs that pages draw from file and
 * folder names. ListDocFolder first checks the section name and each part of the path. It then
 * resolves the folder under the root and confirms that it is a directory inside the real root.
 * Next it reads the folder's entries, keeping sub-folders and allowed documents, and sorts them
 * with folders first. RenderFolderListingHTML turns that list into escaped HTML, and every href,
 * both entries' and FolderHref's, goes through SitePathHref so it is encoded the same way.
 */
#include "site/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/config.h"
#include "core/directory_settings.h"
#include "core/fsutil.h"
#include "core/file_guard.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "engine/doc_resolve.h"
#include "engine/doc_types.h"
#include "site/internal/file_state.h"
#include "site/internal/folder_doc_cache.h"
#include "site/nav.h"

namespace tq::site {

namespace {

// Strips every leading and trailing slash, so "/a/b/" and "a/b" name the same folder and "///"
// gives an empty string.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Takes the text from the last dot, lower-cased with the dot kept ("Guide.MD" gives ".md"); a name
// with no dot gives an empty string.
std::string NameExt(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : AsciiLower(name.substr(dot));
}

}  // namespace

std::string SitePathHref(std::string_view path) { return PathEscape(path); }

// Reads the published configuration on each call; KeptFolderLinkPath chooses between the folder's
// standing document and its listing path.
std::string FolderHref(std::string_view slug, std::string_view rel_folder) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return "";
  return SitePathHref(internal::KeptFolderLinkPath(cfg->Document.Root, slug, rel_folder));
}

std::optional<std::vector<FolderEntry>> ListDocFolder(std::string_view root,
                                                      std::string_view slug,
                                                      std::string_view rel_folder) {
  // A section name with a leading dot or surrounding blanks is refused before the file system is
  // touched.
  if (!isSafeDirectorySlug(slug) || slug.front() == '.' || TrimSpace(slug) != slug) {
    return std::nullopt;
  }
  const std::string rel(TrimSlashes(rel_folder));
  // Empty parts (from "a//b") and parts beginning with "." are refused, so "." and ".." never
  // reach ResolveUnderRoot.
  if (!rel.empty()) {
    for (const std::string& part : Split(rel, '/')) {
      if (part.empty() || part[0] == '.') return std::nullopt;
    }
  }
  const std::string slug_s(slug);
  Result<std::string> dir = ResolveUnderRoot(root, rel.empty() ? slug_s : slug_s + "/" + rel);
  if (!dir.ok()) return std::nullopt;
  struct stat st;
  // stat follows links, so a link to a folder passes here; the ResolvesUnder check then keeps only
  // folders whose real location is inside the root.
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string real_root = RealRootPath(std::string(root));
  if (real_root.empty() || !internal::ResolvesUnder(real_root, *dir)) return std::nullopt;

  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return std::nullopt;
  // closedir runs on every way out of the function once the directory is open.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<FolderEntry> out;
  // Only document hrefs are built from this prefix; folder hrefs go through KeptFolderLinkPath so
  // that a folder can link to its standing document.
  const std::string prefix = "/" + slug_s + "/" + (rel.empty() ? "" : rel + "/");
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Skips ".", ".." and every hidden entry.
    if (name.empty() || name[0] == '.') continue;
    const std::string full = *dir + "/" + name;
    struct stat est;
    // An entry that stat cannot read, such as a dangling link, is dropped, and so is a link whose
    // target lies outside the real root.
    if (::stat(full.c_str(), &est) != 0) continue;
    if (!internal::ResolvesUnder(real_root, full)) continue;
    FolderEntry entry;
    entry.name = name;
    if (S_ISDIR(est.st_mode)) {
      entry.is_dir = true;
      entry.title = name;
      entry.href = SitePathHref(
          internal::KeptFolderLinkPath(root, slug_s, rel.empty() ? name : rel + "/" + name));
    } else if (S_ISREG(est.st_mode)) {
      const std::string ext = NameExt(name);
      if (!engine::IsAllowedDocExt(ext)) continue;
      // Only Markdown files get a title read from their contents; other documents show their file
      // name.
      entry.title = (ext == ".md" || ext == ".markdown") ? navMarkdownTitle(full, name) : name;
      entry.href = SitePathHref(prefix + name);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  // Folders come before files. Within each group, entries sort by lower-cased name, and names that
  // are equal when lower-cased ("Read.md", "read.md") fall back to their raw bytes, which gives a
  // fixed order.
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    const std::string la = AsciiLower(a.name), lb = AsciiLower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return out;
}

std::string RenderFolderListingHTML(const std::vector<FolderEntry>& entries,
                                    std::string_view empty_text) {
  if (entries.empty()) {
    return "<p class=\"tq-empty\">" + HTMLEscape(empty_text) + "</p>";
  }
  std::string html = "<ul class=\"tq-listing\">";
  for (const FolderEntry& e : entries) {
    html += e.is_dir ? "<li class=\"tq-listing__item tq-listing__item--folder\">"
                     : "<li class=\"tq-listing__item\">";
    html += "<a class=\"tq-listing__link\" href=\"" + HTMLEscape(e.href) + "\"><i class=\"bx ";
    html += e.is_dir ? "bx-folder" : "bx-file";
    html += "\" aria-hidden=\"true\"></i> <span>" + HTMLEscape(e.title) + "</span></a></li>";
  }
  html += "</ul>";
  return html;
}

}  // namespace tq::site
