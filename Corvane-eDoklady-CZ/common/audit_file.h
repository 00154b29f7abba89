// The audit trail's own file in the data folder, beside the log: AUDIT lines only, so that
// no number of other log lines can crowd one out, and the journal's rate limit or size
// limit never decides whether a line is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace corvane {

class AuditFile {
 public:
  // When the file would grow beyond `max_bytes`, it becomes `path`.1 (the older ones move
  // up by one, `path`.`keep` is the oldest kept, `keep` at least 1) and a new file is begun.
  struct Rotation {
    uint64_t max_bytes = uint64_t{32} << 20;
    int keep = 30;
  };

  // The archive's part in keeping the trail: rotated files (`path`.1 and up) are archived by
  // moving them out of the folder. A rotated file still there whose last line is younger
  // than `retention` has not been archived yet, and rotation must not drop it unnoticed:
  // when the next rotation would drop one, a warning is logged and `at_risk(true)` told
  // (`at_risk(false)` once none is); when a rotation drops one, an error is logged and
  // `dropped()` called.
  struct ArchiveWatch {
    std::chrono::seconds retention;
    std::function<void(bool)> at_risk;
    std::function<void()> dropped;
  };

  // The file name the gateway uses in its data folder.
  static constexpr char kFileName[] = "audit.log";

  // `errors` hears when lines cannot be written (once until writing works again) and must
  // outlive this object. Nothing is opened before the first line.
  AuditFile(std::string path, Logger& errors, Rotation rotation);
  AuditFile(std::string path, Logger& errors) : AuditFile(std::move(path), errors, Rotation()) {}
  ~AuditFile();
  AuditFile(const AuditFile&) = delete;
  AuditFile& operator=(const AuditFile&) = delete;

  // Thread-safe. Appends `line` and a line break with one write(2) on a file opened for
  // appending, created with mode 0640 (less by the umask) when missing; a symbolic link or
  // anything but a regular file in its place is refused, never followed or written.
  void Append(std::string_view line);

  // Watches the rotated files from now on (none is watched before), starting with the next
  // line. Thread-safe.
  void WatchArchive(ArchiveWatch watch);

 private:
  absl::Status WriteLocked(const std::string& record);
  absl::Status OpenLocked();
  absl::Status RotateLocked();
  // Whether `name` is a rotated file not yet archived; its last change in `when`.
  bool UnarchivedLocked(const std::string& name, std::string* when) const;
  // Tells whether the next rotation drops a file not yet archived.
  void CheckOldestLocked();

  const std::string path_;
  Logger& errors_;
  const Rotation rotation_;
  std::mutex mu_;
  // Guarded by mu_: the open file (-1 before the first line and after a failure), its size,
  // and whether the last line failed.
  int fd_ = -1;
  uint64_t size_ = 0;
  bool failing_ = false;
  std::optional<ArchiveWatch> watch_;
  bool checked_ = false;  // whether the oldest file was looked at since the watch began
};

}  // namespace corvane
