// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace velmor {

// Reads the whole file, never waiting for a writer: a FIFO reads as what is in it now.
// Errors read "open PATH: reason" or "read PATH: reason".
absl::StatusOr<std::string> ReadFile(const std::string& path);

// Writes `data` to a temporary file in the same folder, flushes it to disk, gives it
// `mode` and renames it over `path`, so that readers see the old or the new file, never a
// half-written one. Errors read "open PATH: reason" (and so on for write and rename).
absl::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Opens `path` with `flags` (and `mode` when it creates the file) without following a link
// and without blocking on a FIFO; refuses anything but a regular file. The descriptor is the
// caller's to close; `info`, when given, receives the file's status.
absl::StatusOr<int> OpenRegularFile(const std::string& path, int flags, mode_t mode,
                                    struct stat* info = nullptr);

// For files in a folder that other local users may write. The last part of `path` is
// opened without following a symbolic link and must be a regular file: a link or any other
// kind of file is refused ("open PATH: is a symbolic link" / "...: not a regular file"), so
// a name planted by someone else cannot point the reader at a file of its choosing.
// `info` (may be null) receives the file's status as opened: owner and mode of what was read.
absl::StatusOr<std::string> ReadSharedFile(const std::string& path, struct stat* info = nullptr);

// WriteFileAtomic for a file in such a folder. An existing `path` must be a regular file
// (not a link), and the new file keeps its owner, group and mode; only a new file gets
// `mode`. Fails with "chown PATH: ..." when the owner cannot be kept.
absl::Status ReplaceSharedFile(const std::string& path, std::string_view data, mode_t mode);

// Ok when no local user but this process's user and root can have written the file that
// `info` describes (as ReadSharedFile gave it) at `path`, nor put another file in its place:
// the file and every folder above it belong to this user or to root and are not writable by
// group or others, except folders with the sticky bit, where nobody replaces a file of
// another user. Else the reason: "PATH belongs to user 1001" or "PATH is writable by others".
absl::Status CheckWrittenByUserOrRoot(const std::string& path, const struct stat& info);

bool FileExists(const std::string& path);
bool DirExists(const std::string& path);

// Creates `path` and its missing parents with `mode` (before the umask).
absl::Status MakeDirs(const std::string& path, mode_t mode);

// "op path: strerror(errno)", the form of every file error.
absl::Status ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace velmor
