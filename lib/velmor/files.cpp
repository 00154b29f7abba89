/*
 * Reads and replaces whole files and judges who could have written them. The readers open a
 * descriptor and hand it to one loop that drains and closes it. Both writers end in writeAtomic,
 * which fills a temporary file beside the target and renames it only after a flush.
 * ReplaceSharedFile first looks at the old file to carry over its owner and mode, and
 * CheckWrittenByUserOrRoot takes the status that ReadSharedFile filled in.
 */
#include "velmor/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace velmor {

absl::Status ErrnoError(std::string_view op, std::string_view path, int err) {
  return absl::UnknownError(absl::StrFormat("%s %s: %s", op, path, std::strerror(err)));
}

namespace {

// Reads what is left of `fd` and closes it.
absl::StatusOr<std::string> readAndClose(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the cause is saved first.
      const int err = errno;
      close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// FailedPrecondition sets a refused kind of file apart from the Unknown status that ErrnoError
// gives.
absl::Status notRegular(std::string_view path, mode_t mode) {
  return absl::FailedPreconditionError(absl::StrFormat(
      "open %s: %s", path, S_ISLNK(mode) ? "is a symbolic link" : "not a regular file"));
}

// The owner that a replacing file takes over; none for a new file.
struct Owner {
  uid_t uid;
  gid_t gid;
};

absl::Status writeAtomic(const std::string& path, std::string_view data, mode_t mode,
                         const std::optional<Owner>& owner) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = absl::StrCat(path, ".tmp", rng() % 1000000000);
  // O_EXCL makes a taken name an error, even if it is a link; there is no second try. Mode 0600
  // keeps other users out until the final owner and mode are set.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path, errno);
  // Saves errno before the cleanup can change it. Only for use while `fd` is open, since it closes
  // it.
  const auto fail = [&](std::string_view op) {
    const int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return ErrnoError(op, path, err);
  };
  size_t done = 0;
  // write() may take less than offered: if it takes 4 of 10 bytes, the next call starts at byte 4
  // with 6 left.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The owner comes before the mode, because chown may clear the set-user-ID and set-group-ID bits
  // that fchmod then restores.
  if (owner && fchown(fd, owner->uid, owner->gid) != 0) return fail("chown");
  if (fchmod(fd, mode) != 0) return fail("chmod");
  // Without the flush, a system crash after the rename could leave `path` naming a file whose data
  // never reached the disk.
  if (fsync(fd) != 0) return fail("sync");
  // Not through fail(), which would close the descriptor a second time.
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return ErrnoError("close", path, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return ErrnoError("rename", path, err);
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK: a FIFO under the name reads as empty instead of hanging the reader.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError("open", path, errno);
  return readAndClose(fd, path);
}

absl::StatusOr<int> OpenRegularFile(const std::string& path, int flags, mode_t mode,
                                    struct stat* info) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the caller.
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    // A link as the last part gives ELOOP, but so does a loop among the folders above; there lstat
    // fails as well and the plain open error is returned.
    if (err == ELOOP && lstat(path.c_str(), &st) == 0) return notRegular(path, st.st_mode);
    return ErrnoError("open", path, err);
  }
  struct stat st;
  // fstat asks about the opened file itself, so swapping the name after the open does not change
  // the answer.
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return ErrnoError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return notRegular(path, st.st_mode);
  }
  if (info != nullptr) *info = st;
  return fd;
}

absl::StatusOr<std::string> ReadSharedFile(const std::string& path, struct stat* info) {
  absl::StatusOr<int> fd = OpenRegularFile(path, O_RDONLY, 0, info);
  if (!fd.ok()) return fd.status();
  return readAndClose(*fd, path);
}

// rename does not follow a link at `path`: the link itself is replaced and its target stays as it
// was.
absl::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, data, mode, std::nullopt);
}

absl::Status ReplaceSharedFile(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st;
  // lstat, because stat would report a dangling link as ENOENT and it would pass for a new file.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrnoError("stat", path, errno);
    return writeAtomic(path, data, mode, std::nullopt);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  // 07777 drops the file type and keeps the permission, set-ID and sticky bits; `mode` is not used
  // here.
  return writeAtomic(path, data, st.st_mode & 07777, Owner{st.st_uid, st.st_gid});
}

absl::Status CheckWrittenByUserOrRoot(const std::string& path, const struct stat& info) {
  const auto check = [](const std::string& name, const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      return absl::PermissionDeniedError(absl::StrFormat("%s belongs to user %d", name, st.st_uid));
    }
    // A root-owned folder with mode 1777 passes because of its sticky bit; with 0777 it is
    // refused.
    const bool replaceableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                                     !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
    if (replaceableByOthers) {
      return absl::PermissionDeniedError(absl::StrFormat("%s is writable by others", name));
    }
    return absl::OkStatus();
  };
  // The file is judged by the status the caller got when reading, not by a fresh look at a name
  // that may have changed.
  if (absl::Status s = check(path, info); !s.ok()) return s;
  // The folders as they really are: a link on the way is judged by where it leads.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A bare name such as "f.json" has an empty parent, which stands for the current folder.
  std::filesystem::path dir = std::filesystem::canonical(parent.empty() ? "." : parent, ec);
  if (ec) return ErrnoError("resolve", parent.string(), ec.value());
  // Climbs from /a/b to /a to /. The root is its own parent, so the loop has to stop there, after
  // checking it.
  for (;;) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return ErrnoError("stat", dir.string(), errno);
    if (absl::Status s = check(dir.string(), st); !s.ok()) return s;
    if (dir == dir.root_path()) return absl::OkStatus();
    dir = dir.parent_path();
  }
}

// stat follows links: a dangling link counts as absent, and a FIFO or device counts as a file.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

absl::Status MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path current;
  for (const auto& part : p) {
    // For "/a/b" this grows through "/", "/a" and "/a/b", so each parent exists before its child
    // is made.
    current /= part;
    if (current.empty() || DirExists(current.string())) continue;
    // EEXIST is accepted because another process may create the folder between the test and mkdir.
    if (mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir", current.string(), errno);
    }
  }
  return absl::OkStatus();
}

}  // namespace velmor
