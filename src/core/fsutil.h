// File-system helpers over POSIX: whole-file reads, crash-safe whole-file
// writes (temporary file in the same folder, fsync, rename), folder creation
// and errno translation. Safe from any thread; WriteFileAtomic serialises its
// callers so that two saves of the same file never interleave.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tq {

// "op path: strerror(errno)", e.g. "open config.json: no such file or directory".
// Missing files get Code::kNotFound.
// ErrnoText gives the lower-case text alone ("address already in use").
Status ErrnoStatus(std::string_view op, std::string_view path, int err);
std::string ErrnoText(int err);

// Reads the whole file. Missing file: a kNotFound status.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file whole: the data goes to a temporary file beside it, which
// is flushed to disk and renamed over the target, so that readers and the next
// start see either the old or the new content, never a truncated one. The
// final mode is `mode` even when the file existed. The folder must exist
// unless `make_dir` is set (then it is created with 0755).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       bool make_dir = false);

// True for the name of WriteFileAtomic's temporary file beside its target:
// "<name>.tmp-<pid>-<digits>", the name not empty. Sets `*pid`.
bool IsSaveTemporaryName(std::string_view name, long* pid);

// At start-up: removes the temporary files of saves that were interrupted
// (the process was killed between writing and renaming) from `dir` and, to
// `depth` levels, its subfolders. A file is left alone while the process
// named in it runs and is not this one. Symbolic links are not followed.
// Returns the paths removed; a missing or unreadable folder gives none.
std::vector<std::string> RemoveStaleSaveTemporaries(const std::string& dir, int depth);

// Creates the folder and its parents with `mode`; an existing folder is fine.
Status MakeDirs(const std::string& path, mode_t mode);

// True when a status query on the path succeeds (any kind of file).
bool PathExists(const std::string& path);

// True when the path names a regular file.
bool IsRegularFile(const std::string& path);

// The folder part of a path ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace tq
