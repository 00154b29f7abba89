#include "core/trusted_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    if (errno != ENOENT) return false;
    const std::string dir = folderOf(path);
    return stat(dir.c_str(), &st) == 0 && velmor::CheckWrittenByUserOrRoot(dir, st).ok();
  }
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         velmor::CheckWrittenByUserOrRoot(path, st).ok();
}

}  // namespace

absl::StatusOr<std::string> ReadTrustedFile(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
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
