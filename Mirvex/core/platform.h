// The operating-system facilities that start-up needs. One implementation per platform
// (platform/linux/ now); every function is thread-safe.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace mirvex::platform {

// A lock held for the life of the process (or of this object): one per logon.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// The lock file of the named lock: $XDG_RUNTIME_DIR/<name>, or, when that variable is unset
// or empty, <name> in the user's cache folder ($XDG_CACHE_HOME when it is an absolute path,
// else ~/.cache): always a folder of the user's own, never a name others can take first.
absl::StatusOr<std::string> lockPath(const std::string& name);

// Takes the named per-logon lock without waiting; creates a missing cache folder (0700).
// Fails with the system's error text when another holder (another process, or another lock
// object in this one) has it, and refuses a lock folder that is not the user's own or is
// writable by others, and a lock file that is a link or belongs to another user.
absl::StatusOr<InstanceLock> lockMutex(const std::string& name);

// Creates `dir` (and its parents) writable for every user of the machine, with the sticky
// bit (mode 1777): nobody removes or replaces another user's file there. When the
// direct creation is refused, asks for elevation with `pkexec /bin/mkdir -p -m 1777 --
// <dir>` (no shell) and waits for it; failure: "pkexec failed: <reason>".
absl::Status createDataDir(const std::string& dir);

// The full host name, dots included: "error getting hostname: ..." on failure is the
// caller's wrapping; the error here is the system's text.
absl::StatusOr<std::string> hostName();

// The current user's home folder: $HOME when set and not empty, else the user database's
// entry.
absl::StatusOr<std::string> userHomeDir();

}  // namespace mirvex::platform
