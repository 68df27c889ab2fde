// Display overrides of the top-level directories: one JSON file per directory
// slug in "./cache/directories", the only store of the overrides; the
// configuration's nav.directories holds their content in memory. Safe from
// any thread: each file is written or removed whole, and the in-memory map
// changes only by publishing a new configuration record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/status.h"

namespace tq {

using DirectoryMap = std::map<std::string, NavDirectory>;

inline constexpr const char* kDirectoryConfigDir = "./cache/directories";

// True when `slug`, trimmed, can name a section: not empty, not "." or "..",
// valid UTF-8 of at most 128 code points, no ".." anywhere, and none of: a
// control character (below U+0020, U+007F, U+0080 to U+009F), "/" or "\".
// Blanks inside, quotes, ":", "*", "?", "|", "<", ">", "%" and non-ASCII
// letters are allowed: the settings file name carries them encoded.
bool isSafeDirectorySlug(std::string_view slug);

// "./cache/directories/<name>.json" where <name> is the trimmed slug with
// '"', "*", ":", "<", ">", "?", "|", "%", "/", "\", control bytes and a
// leading "." written as "%XX" (upper-case hexadecimal), so that the file
// stays inside the folder and a name of an older release (which held none
// of these but "%") is its own encoding. Does not test the slug: every
// caller tests it with isSafeDirectorySlug first. A slug holding "%" may
// also have a file of its own name from an older release: it is read when
// the encoded one is missing and removed when the slug is saved or deleted.
std::string DirectoryConfigPath(std::string_view slug);

// "#rrggbb" in lower case for "#rgb"/"#rrggbb" in either case ("#" optional,
// three digits doubled); "" for an empty or invalid text.
std::string NormalizeDirectoryIconColor(std::string_view text);

// The override stored for `slug`; nothing for an unsafe slug, a missing or
// unreadable file, or a file that is not a JSON object of the record. A
// leading UTF-8 byte-order mark is skipped.
std::optional<NavDirectory> LoadDirectoryConfigFile(std::string_view slug);

// Writes the override of `slug` (4-space indent, one trailing newline, mode
// 0644; folder created 0755). Failures: "invalid directory slug" for an
// unsafe slug (nothing written); the folder or write error unchanged.
Status SaveDirectoryConfigFile(std::string_view slug, const NavDirectory& dir);

// Removes the file of `slug`; a missing file counts as removed. Failures:
// "invalid directory slug"; the removal error.
Status DeleteDirectoryConfigFile(std::string_view slug);

// Every override of the folder, by slug: each regular "*.json" file (any case
// of the extension) whose name decodes to a safe slug (DirectoryConfigPath),
// or, for a name with a "%" that is no encoding, an older release's file of
// that very slug (a file of today's name for the same slug wins).
// Never fails: an unreadable folder gives an empty map, bad files are skipped.
DirectoryMap LoadAllDirectoryConfigFiles();

// Saves each entry whose trimmed key is safe (unsafe keys are skipped); the
// first failure ends the operation and is returned (earlier files stay).
// A null map does nothing.
Status SaveAllDirectoryConfigFiles(const DirectoryMap* dirs);

// The `directories` object of "<root>/doc_config.json"; empty for a blank
// root or a missing or invalid file.
DirectoryMap readLegacyDocbaseDocConfig(std::string_view root);

// Fills the folder once from an older store while the configuration is being
// loaded. Creates the folder (0755). When it already holds overrides, they
// win: `inline_dirs` is emptied and cfg->Nav.Directories becomes the folder's
// content. Otherwise the entries of `inline_dirs` (or, when it is empty,
// those of the legacy "doc_config.json" of cfg's document root) are written
// as files, `inline_dirs` is emptied and cfg->Nav.Directories becomes them.
// Failures: the folder or file-write error. Requires: cfg and inline_dirs
// not null.
Status EnsureDirectoryConfigs(Config* cfg, DirectoryMap* inline_dirs);

// cfg->Nav.Directories becomes a fresh map of the folder's content.
void SyncNavDirectoriesFromCache(Config* cfg);

// Writes the override file of `slug`, then publishes a copy of the published
// configuration (when there is one) carrying the override. Failures, nothing
// published: those of SaveDirectoryConfigFile. Saves and deletes of
// overrides are serialised against each other.
Status SaveDirectoryOverride(std::string_view slug, const NavDirectory& dir);

// Removes the override file of `slug`, then publishes a copy of the published
// configuration without it. Failures: those of DeleteDirectoryConfigFile.
Status DeleteDirectoryOverride(std::string_view slug);

}  // namespace tq
