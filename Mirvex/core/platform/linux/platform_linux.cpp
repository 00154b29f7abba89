// Linux implementation of the start-up facilities: flock for the per-logon lock, pkexec
// for the elevated folder creation, gethostname, the user's home folder.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/platform.h"
#include "platform/process.h"
#include "velmor/files.h"

namespace mirvex::platform {

// Closing the descriptor gives up the flock; the lock file itself stays on disk. -1 marks an
// object that holds nothing, such as one that was moved from.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor and lose the
  // lock.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

absl::StatusOr<std::string> lockPath(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return absl::StrCat(runtime, "/", name);
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME such as "cache" is passed over, since the lock's place would then
  // depend on the working directory; with HOME=/home/u the result is /home/u/.cache/<name>.
  if (cache != nullptr && cache[0] == '/') return absl::StrCat(cache, "/", name);
  absl::StatusOr<std::string> home = userHomeDir();
  if (!home.ok()) return home.status();
  return absl::StrCat(*home, "/.cache/", name);
}

namespace {

// Ok when `st` describes something of this user that nobody else may write.
absl::Status ownedPrivately(const std::string& path, const struct stat& st) {
  if (st.st_uid != geteuid()) {
    return absl::PermissionDeniedError(absl::StrCat(path, " belongs to another user"));
  }
  // Only write permission counts: mode 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return absl::PermissionDeniedError(absl::StrCat(path, " is writable by other users"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<InstanceLock> lockMutex(const std::string& name) {
  absl::StatusOr<std::string> path = lockPath(name);
  if (!path.ok()) return path.status();
  const std::string dir = path->substr(0, path->rfind('/'));
  if (absl::Status s = velmor::MakeDirs(dir, 0700); !s.ok()) return s;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return velmor::ErrnoError("stat", dir, errno);
  if (absl::Status s = ownedPrivately(dir, st); !s.ok()) return s;
  // O_NOFOLLOW makes open fail when the last part of the path is a link. O_CLOEXEC keeps started
  // programs from inheriting the descriptor, which would hold the lock after this process ends.
  const int fd = open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return velmor::ErrnoError("open", *path, errno);
  // From here the object owns fd, so every error return below closes it.
  InstanceLock lock(fd);
  // Asks about the opened file and not the path, so the check and the lock concern the same file.
  if (fstat(fd, &st) != 0) return velmor::ErrnoError("stat", *path, errno);
  if (absl::Status s = ownedPrivately(*path, st); !s.ok()) return s;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because building the error text may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return absl::AlreadyExistsError(
          absl::StrFormat("%s is held by another instance of this logon", *path));
    }
    return velmor::ErrnoError("flock", *path, err);
  }
  // Returned by move: the local object is left with -1 and its destructor does not release the
  // lock.
  return lock;
}

absl::Status createDataDir(const std::string& dir) {
  if (velmor::MakeDirs(dir, 0777).ok()) {
    // The umask narrowed it. Every user of the machine adds files here; the sticky bit
    // keeps each from removing or replacing the files of another.
    if (chmod(dir.c_str(), 01777) == 0) return absl::OkStatus();
  }
  // The arguments go as a list, so spaces in dir need no quoting, and "--" keeps a name starting
  // with a dash from being read as an option.
  absl::StatusOr<velmor::platform::ProcessResult> run =
      velmor::platform::RunProcess({"pkexec", "/bin/mkdir", "-p", "-m", "1777", "--", dir});
  // The first failure means that the program could not be run, the second that it ran without
  // success.
  if (!run.ok()) return absl::UnknownError(absl::StrCat("pkexec failed: ", run.status().message()));
  if (!run->Succeeded())
    return absl::UnknownError(absl::StrCat("pkexec failed: ", run->Describe()));
  return absl::OkStatus();
}

absl::StatusOr<std::string> hostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) {
    return absl::UnknownError(absl::StrCat("gethostname: ", std::strerror(errno)));
  }
  // A name that fills the buffer may come back without a terminator, so one is set before the
  // string is built.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

absl::StatusOr<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw;
  struct passwd* result = nullptr;
  // The texts in pw point into this buffer, so pw_dir is copied into the result before the buffer
  // goes away.
  std::vector<char> buf(16384);
  const int err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
  // result is also null when the user has no entry; err is then 0 and no reason is added to the
  // message.
  if (result == nullptr) {
    return absl::NotFoundError(
        absl::StrFormat("user: unknown userid %d%s", getuid(),
                        err != 0 ? absl::StrCat(": ", std::strerror(err)) : std::string()));
  }
  return std::string(pw.pw_dir);
}

}  // namespace mirvex::platform
