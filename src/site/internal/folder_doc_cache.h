// The links of folders (a section or a folder below it) to the document that
// stands for them, kept while nothing changed: an entry holds while the
// change notices of its folder (internal/tree_watch.h) stayed put and the
// folder's path still leads to the folder that is watched. An answer that a
// notice cannot cover (no watch could be set, a candidate name is a link) is
// looked up afresh every time. Answers are exactly engine::FolderLinkPath's.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::site::internal {

// engine::FolderLinkPath(root, slug, rel_folder), from the kept entry when
// it still holds.
std::string KeptFolderLinkPath(std::string_view root, std::string_view slug,
                               std::string_view rel_folder);

}  // namespace tq::site::internal
