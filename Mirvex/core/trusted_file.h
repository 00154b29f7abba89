// The files that route, expose or shape citizen data or what the clerk is shown (settings,
// terminal-server file, client identifier, printed code, templates) lie in the data folder
// that every user of the workstation may add files to. Each is honoured only when no other
// local user but root could have written it (velmor::CheckWrittenByUserOrRoot).
//
// The settings the clerk saves herself (config*.json, printQR.json) may also live in her own
// folder (~/Velmor): her copy there wins when it exists, and a save goes there whenever the
// shared file is not hers to replace, so she can always take her settings back from a file
// someone else planted.
//
// Thread safety: plain functions over the file system; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace mirvex {

// Reads `path` when no other local user but root could have written it. Errors: NotFound
// when there is no file ("open PATH: No such file or directory"); PermissionDenied of kind
// ErrorKind::kFileUntrusted with the reason when it is refused ("PATH belongs to user 1001",
// "FOLDER is writable by others");
// else velmor::ReadSharedFile's error (a link or anything but a regular file is refused).
absl::StatusOr<std::string> ReadTrustedFile(const std::string& path);

// `error`, a failure to open or read `path`, told with why this account may not: the file's
// owner, group and mode when they deny it ("open PATH: Permission denied (it belongs to user
// 0, group 0, mode 0600; this account is user 1000 in groups 1000 27)"), or the folder above
// it that this account may not enter. Any other error comes back unchanged.
absl::Status ExplainUnreadable(const std::string& path, const absl::Status& error);

// The user's own folder of the application: `<home>/Velmor`; empty when the home folder is
// unknown.
std::string personalDir();

// A settings file with its shared place in the data folder and the user's own copy.
struct SettingsFile {
  std::string shared;
  std::string personal;  // empty: the user has no folder of her own; only `shared` is used

  // The file to read: the personal copy when it exists, else the shared one.
  std::string readPath() const;
  // The file a save replaces: the personal copy when it exists, or when the shared file is
  // not one the user may keep using (it belongs to someone else, root included, or others
  // could replace it); else the shared one.
  std::string writePath() const;
};

// `file` read from readPath() under ReadTrustedFile's rules; `*path` (may be null) receives
// the path read.
absl::StatusOr<std::string> ReadSettingsFile(const SettingsFile& file, std::string* path);

// Writes `data` whole to writePath(): the shared file keeps its owner and mode
// (velmor::ReplaceSharedFile), a new one gets `mode`; the personal copy always gets `mode`,
// its folder made (0755) when missing. `*path` (may be null) receives the path written.
absl::Status WriteSettingsFile(const SettingsFile& file, std::string_view data, mode_t mode,
                               std::string* path);

}  // namespace mirvex
