// What tells one version of a file from another, for caches of parsed files that notice a
// file replaced or rewritten without a restart.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace mtls {

// A file replaced (new inode), rewritten (size, modification time) or touched in any other
// way (change time) differs.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  explicit FileVersion(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileVersion& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// A file modified this recently may still be being written within the same tick of the
// file system's clock, so that a later write would not change its times: it is parsed,
// but not remembered.
inline constexpr time_t kSettledSeconds = 2;

inline bool Settled(const FileVersion& v) {
  return std::time(nullptr) - v.mtime.tv_sec >= kSettledSeconds;
}

}  // namespace mtls
