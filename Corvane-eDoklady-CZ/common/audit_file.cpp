/*
 * Appends audit lines to one file and rotates it by size, with one mutex held from the size check
 * through the write. Append leads to WriteLocked, which opens the file on demand, rotates when the
 * line would not fit and writes it. A failed write or rotation leaves the descriptor at -1, so the
 * next line starts with a fresh open. With a watch set, the oldest rotated file is examined before
 * the first line and again after each rotation.
 */
#include "common/audit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "velmor/files.h"
#include "velmor/rfc3339.h"

namespace corvane {

AuditFile::AuditFile(std::string path, Logger& errors, Rotation rotation)
    : path_(std::move(path)), errors_(errors), rotation_(rotation) {}

AuditFile::~AuditFile() {
  if (fd_ >= 0) close(fd_);
}

void AuditFile::Append(std::string_view line) {
  std::string record(line);
  record += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  const absl::Status s = WriteLocked(record);
  // Only a change of state is logged: a run of failing lines gives one error, and the first line
  // that succeeds afterwards gives one information entry.
  if (!s.ok() && !failing_) {
    errors_.Error(absl::StrCat("Could not write the audit file: ", s.message()));
  } else if (s.ok() && failing_) {
    errors_.Info(absl::StrCat("Writing the audit file ", path_, " again"));
  }
  failing_ = !s.ok();
}

void AuditFile::WatchArchive(ArchiveWatch watch) {
  std::lock_guard<std::mutex> lock(mu_);
  watch_ = std::move(watch);
  checked_ = false;
}

bool AuditFile::UnarchivedLocked(const std::string& name, std::string* when) const {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
  // The modification time stands for the last line's time, since renaming a file leaves it
  // unchanged.
  if (std::chrono::system_clock::now() - changed >= watch_->retention) return false;
  *when = velmor::Time::FromUnixLocal(st.st_mtime).Format();
  return true;
}

void AuditFile::CheckOldestLocked() {
  checked_ = true;
  const std::string oldest = absl::StrCat(path_, ".", rotation_.keep);
  std::string when;
  const bool at_risk = UnarchivedLocked(oldest, &when);
  if (at_risk) {
    errors_.Warning(absl::StrCat("The audit file ", oldest, " (last line ", when,
                                 ") has not been archived and the next rotation drops it: move ",
                                 path_, ".1 and up to the archive"));
  }
  if (watch_->at_risk) watch_->at_risk(at_risk);
}

absl::Status AuditFile::WriteLocked(const std::string& record) {
  if (fd_ < 0) {
    if (absl::Status s = OpenLocked(); !s.ok()) return s;
  }
  if (watch_ && !checked_) CheckOldestLocked();
  // With a limit of 100 and records of 40 bytes, two fit (80) and the third (120) rotates first.
  // An empty file takes a record of any size, as rotating would gain no room.
  if (size_ > 0 && size_ + record.size() > rotation_.max_bytes) {
    if (absl::Status s = RotateLocked(); !s.ok()) return s;
  }
  ssize_t n;
  do {
    n = write(fd_, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0) size_ += static_cast<uint64_t>(n);
  if (n == static_cast<ssize_t>(record.size())) return absl::OkStatus();
  const int err = n < 0 ? errno : ENOSPC;  // a short write: the device is full
  close(fd_);
  fd_ = -1;
  return velmor::ErrnoError("write", path_, err);
}

absl::Status AuditFile::OpenLocked() {
  struct stat st;
  absl::StatusOr<int> fd = velmor::OpenRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0640, &st);
  if (!fd.ok()) return fd.status();
  fd_ = *fd;
  // Lines already in the file count towards the limit, so a restart does not begin a new
  // allowance.
  size_ = static_cast<uint64_t>(st.st_size);
  return absl::OkStatus();
}

absl::Status AuditFile::RotateLocked() {
  close(fd_);
  fd_ = -1;
  const std::string oldest = absl::StrCat(path_, ".", rotation_.keep);
  std::string when;
  if (watch_ && UnarchivedLocked(oldest, &when)) {
    errors_.Error(absl::StrCat("Rotation dropped the audit file ", oldest, " (last line ", when,
                               "), which had not been archived"));
    if (watch_->dropped) watch_->dropped();
  }
  // The oldest kept file is replaced by the one before it, and so on down to the current
  // file; rename(2) moves a name, whatever it names, and never follows a link.
  for (int i = rotation_.keep; i >= 1; --i) {
    const std::string from = i == 1 ? path_ : absl::StrCat(path_, ".", i - 1);
    const std::string to = absl::StrCat(path_, ".", i);
    // A missing name is normal: fewer than `keep` rotations have happened, or the archive has
    // moved files away.
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return velmor::ErrnoError("rename", from, errno);
    }
  }
  absl::Status opened = OpenLocked();
  // The renames have put another file in the oldest place, so the earlier answer no longer holds.
  if (watch_) CheckOldestLocked();
  return opened;
}

}  // namespace corvane
