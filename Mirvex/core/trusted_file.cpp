/*
 * Picks which copy of a settings file to read or replace, refuses content that another local user
 * could have written, and words permission failures so that their cause can be found. A load goes
 * through readPath() and then ReadTrustedFile(); a save goes through writePath() and then one of
 * two writers. Nothing is cached: each call asks the file system again, so a save that creates the
 * personal copy redirects the next load to it.
 */
#include "core/trusted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"

#include "core/errors.h"
#include "core/platform.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "."
// lead back to themselves, so a loop that climbs must stop there.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the user may go on using `path` as her own: her regular file (or none yet) that
// nobody else can replace.
bool ownTrusted(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // Only a missing file counts as none yet; after any other failure nothing is known about the
    // path, so it is not taken as hers.
    if (errno != ENOENT) return false;
    const std::string dir = folderOf(path);
    return stat(dir.c_str(), &st) == 0 && velmor::CheckWrittenByUserOrRoot(dir, st).ok();
  }
  // The owner is compared here as well because the check after it also accepts root's files, which
  // are not hers to replace.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         velmor::CheckWrittenByUserOrRoot(path, st).ok();
}

// The groups of this process, its effective group first.
std::vector<gid_t> accountGroups() {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  // getgroups may or may not list the effective group; removing it before putting it in front
  // lists it exactly once.
  groups.erase(std::remove(groups.begin(), groups.end(), getegid()), groups.end());
  groups.insert(groups.begin(), getegid());
  return groups;
}

// The first class that matches decides alone: with mode 0604 a member of the file's group is
// denied although others may read.
bool mayRead(const struct stat& st) {
  if (st.st_uid == geteuid()) return (st.st_mode & S_IRUSR) != 0;
  const std::vector<gid_t> groups = accountGroups();
  const bool member = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  return (st.st_mode & (member ? S_IRGRP : S_IROTH)) != 0;
}

// The outermost folder above `path` that this account may not enter, described; empty when
// there is none.
std::string closedFolder(const std::string& path) {
  std::vector<std::string> folders;
  for (std::string dir = folderOf(path);; dir = folderOf(dir)) {
    folders.push_back(dir);
    if (dir == "/" || dir == ".") break;
  }
  // The folders were collected innermost first, so for /a/b/f this tests /, then /a, then /a/b.
  // The first closed one can still be described, because stat needs only the folders above it to
  // be open.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    struct stat st;
    if (access(it->c_str(), X_OK) != 0 && errno == EACCES && stat(it->c_str(), &st) == 0) {
      return absl::StrFormat("the folder %s (user %d, group %d, mode %04o) is closed to it", *it,
                             st.st_uid, st.st_gid, st.st_mode & 07777);
    }
  }
  return "";
}

}  // namespace

absl::Status ExplainUnreadable(const std::string& path, const absl::Status& error) {
  if (error.ok() || geteuid() == 0) return error;
  struct stat st;
  std::string why;
  if (stat(path.c_str(), &st) == 0) {
    if (mayRead(st)) return error;
    why = absl::StrFormat("it belongs to user %d, group %d, mode %04o", st.st_uid, st.st_gid,
                          st.st_mode & 07777);
  } else if (errno == EACCES) {
    why = closedFolder(path);
  }
  if (why.empty()) return error;
  return absl::Status(error.code(), absl::StrFormat("%s (%s; this account is user %d in groups %s)",
                                                    error.message(), why, geteuid(),
                                                    absl::StrJoin(accountGroups(), " ")));
}

absl::StatusOr<std::string> ReadTrustedFile(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    const absl::Status s = velmor::ErrnoError("open", path, err);
    return err == ENOENT ? absl::NotFoundError(s.message()) : s;
  }
  absl::StatusOr<std::string> text = velmor::ReadSharedFile(path, &info);
  if (!text.ok()) return text.status();
  if (absl::Status s = velmor::CheckWrittenByUserOrRoot(path, info); !s.ok()) {
    return WithErrorKind(s, ErrorKind::kFileUntrusted);
  }
  return text;
}

std::string personalDir() {
  absl::StatusOr<std::string> home = platform::userHomeDir();
  return home.ok() ? velmor::JoinPath({*home, "Velmor"}) : "";
}

std::string SettingsFile::readPath() const {
  return !personal.empty() && exists(personal) ? personal : shared;
}

std::string SettingsFile::writePath() const {
  if (personal.empty()) return shared;
  // Once the personal copy exists it must take each save: readPath() prefers it and would hide a
  // newer shared file.
  if (exists(personal) || !ownTrusted(shared)) return personal;
  return shared;
}

absl::StatusOr<std::string> ReadSettingsFile(const SettingsFile& file, std::string* path) {
  const std::string from = file.readPath();
  if (path != nullptr) *path = from;
  return ReadTrustedFile(from);
}

absl::Status WriteSettingsFile(const SettingsFile& file, std::string_view data, mode_t mode,
                               std::string* path) {
  const std::string to = file.writePath();
  if (path != nullptr) *path = to;
  if (to == file.shared) return velmor::ReplaceSharedFile(to, data, mode);
  if (absl::Status s = velmor::MakeDirs(folderOf(to), 0755); !s.ok()) return s;
  return velmor::WriteFileAtomic(to, data, mode);
}

}  // namespace mirvex
