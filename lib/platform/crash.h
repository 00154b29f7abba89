// The process's fatal-error reporting: a second destination, beside standard error, for the
// report of a fatal signal or std::terminate. One implementation per platform.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace velmor::platform {

// Writes the instant `unix_seconds` as a text of at most 20 characters and a terminating
// zero into `out`. Runs in a dying process: only async-signal-safe operations, no allocation.
using CrashStamp = void (*)(int64_t unix_seconds, char (&out)[21]);

// Opens `path` for appending (creating the file, never its folder) and installs, once per
// process, handlers for fatal signals and std::terminate that write the time (through
// `stamp`), the reason, the thread and a backtrace of every thread to that file and to
// standard error before the process dies the way it would have. A second call only moves the
// reports to its file. Returns the open error and changes nothing when the file cannot be
// opened.
absl::Status StartCrashHandler(const std::string& path, CrashStamp stamp);

}  // namespace velmor::platform
