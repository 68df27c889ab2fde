// Sidebar navigation of the public site: the tree of a section as nested list
// items with the current document active and the folders on its way expanded,
// the previous and next documents in reading order, and the home page's list
// of sections. Built from the disk on every call: a section's tree is cached
// only while the status of every folder and Markdown file it came from is
// unchanged and was settled when it was read: known from the kernel's change
// notices for its folders where they can be watched, else from a pass of
// status queries per request. Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/tpl/value.h"

namespace tq::site {

struct NavDoc {
  std::string URL;   // "/guide/setup/a.md"
  std::string Name;  // shown text: a Markdown title or the file name
};

struct DocNav {
  std::string html;  // <ul class="nav-list" id="sidebarNavList">...</ul>, or ""
  std::optional<NavDoc> prev;
  std::optional<NavDoc> next;
};

// The sidebar of section `slug` for the document path ("guide/setup/a.md",
// the request's path without its outer slashes). Without a published
// configuration, or when the section does not resolve inside the document
// root, the HTML is empty and there are no neighbours; an unreadable section
// gives only the home item.
DocNav buildDocNav(std::string_view slug, std::string_view doc_path);

// buildDocNav with the HTML shared instead of copied: the same sidebar, held
// by the section's cache for as long as the tree it was rendered from stays
// valid (null where buildDocNav gives "").
struct SharedDocNav {
  std::shared_ptr<const std::string> html;
  std::optional<NavDoc> prev;
  std::optional<NavDoc> next;
};
SharedDocNav buildSharedDocNav(std::string_view slug, std::string_view doc_path);

// The home page's sidebar: one item per visible section (maps with "slug",
// "alias", "icon", "icon_color"), none active.
std::string buildHomeNavHTML(const std::vector<tpl::ValueMap>& dirs);

// True when two document URLs name the same document: equal, or equal once
// one ".md" or ".markdown" suffix (any case) is dropped from each.
bool navURLMatch(std::string_view a, std::string_view b);

// The title of a Markdown file for the sidebar: ExtractDocTitle of its first
// 8192 bytes, trimmed; `fallback` for an unreadable or empty file or an
// empty title.
std::string navMarkdownTitle(const std::string& path, const std::string& fallback);

}  // namespace tq::site
