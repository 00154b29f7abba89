// The process's memory as a test watches it while hostile input arrives.
#pragma once

#include <sys/resource.h>

namespace velmor::testing {

// The highest resident size the process has reached so far, in KiB.
inline long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// AddressSanitizer keeps freed memory in quarantine (256 MB by default) instead of reusing
// it: a peak measured under it may be this much higher.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kSanitizerQuarantineKiB = 320 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr long kSanitizerQuarantineKiB = 320 * 1024;
#else
inline constexpr long kSanitizerQuarantineKiB = 0;
#endif
#else
inline constexpr long kSanitizerQuarantineKiB = 0;
#endif

}  // namespace velmor::testing
