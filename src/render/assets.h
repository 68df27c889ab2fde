// Asset links: a template's link to a style sheet, script or image gets a
// version ("v=") so browsers fetch it again after a change: the file's
// modification time when found on disk, else the asset version set at start-up.
// A link is worked out once and looked at again on disk at most once a second
// (a page links the same few files on every request), so a changed file gets
// its new version within a second. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::render {

// Stores the trimmed fallback version (start-up sets the build version).
void SetAssetVersion(std::string_view version);

// The link with "?v=" (or "&v=" when it holds a query) and the version; "" for
// a blank path. Nothing in the link is escaped or cleaned.
std::string AssetURL(std::string_view path);

// Changes whenever a kept link changes; first looks again at every kept link
// whose second has passed. A page made from links of an earlier version may
// name an old one.
uint64_t AssetLinksVersion();

}  // namespace tq::render
