// Fatal-error reports: a crash log in the machine-wide log folder beside standard error.
#pragma once

#include <string_view>

#include "absl/status/status.h"

namespace velmor {

// Opens `<data root>/log/<file_name>` for appending (the log folder itself is never
// created) and installs, once per process, handlers for fatal signals and
// std::terminate that write the time, the reason, the thread and a backtrace to that file
// and to standard error before the process dies the way it would have. Returns the open
// error and changes nothing when the file cannot be opened.
absl::Status StartCrashHandler(std::string_view file_name);

}  // namespace velmor
