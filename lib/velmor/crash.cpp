/*
 * Puts the crash log under the data folder and passes FormatUTCStamp, which a signal handler may
 * call.
 */
#include "velmor/crash.h"

#include "platform/crash.h"
#include "velmor/datadir.h"
#include "velmor/rfc3339.h"

namespace velmor {

absl::Status StartCrashHandler(std::string_view file_name) {
  return platform::StartCrashHandler(GetDataDir({"log", file_name}), FormatUTCStamp);
}

}  // namespace velmor
