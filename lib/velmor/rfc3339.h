// An instant with the zone offset it was given in, and its RFC 3339 text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace velmor {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z: a time never set.
  Time() = default;

  // Now, in the machine's local offset.
  static Time Now();
  // The moment `seconds` from now, in the machine's local offset of that moment (across a
  // daylight-saving change it differs from now's).
  static Time NowPlus(int64_t seconds);
  // The instant `unix_seconds` + `nanos`, shown in the local offset of that instant.
  static Time FromUnixLocal(int64_t unix_seconds, int32_t nanos = 0);
  // The instant shown at a fixed offset east of UTC.
  static Time FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds);

  // Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" and keeps the offset.
  static absl::StatusOr<Time> Parse(std::string_view text);

  bool IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }
  int64_t Unix() const { return unix_; }
  int32_t Nanos() const { return nanos_; }
  int32_t Offset() const { return offset_; }

  // Whole seconds: 2006-01-02T15:04:05+01:00 ("Z" for offset 0).
  std::string Format() const;
  // With the fraction when it is not zero, trailing zeros dropped.
  std::string FormatNano() const;
  // Day.month.year with two-digit day and month, in this time's own offset.
  std::string FormatDate() const;

  // The instant `seconds` later, still shown in this time's offset.
  Time AddSeconds(int64_t seconds) const;
  // The same instant in the local offset of the machine.
  Time Local() const;
  // The same instant with the fraction of a second dropped.
  Time Truncated() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_ == b.unix_ && a.nanos_ == b.nanos_;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix_ < b.unix_ || (a.unix_ == b.unix_ && a.nanos_ < b.nanos_);
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  // Same instant and same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t unix_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Writes the UTC instant `unix_seconds` (year 0 to 9999) as "YYYY-MM-DDThh:mm:ssZ" and a
// terminating zero into `out`, without allocating or touching the time zone: usable in a
// signal handler.
void FormatUTCStamp(int64_t unix_seconds, char (&out)[21]);

}  // namespace velmor
