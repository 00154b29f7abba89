/*
 * Converts between Unix seconds, calendar fields and RFC 3339 text with its own integer
 * arithmetic; localtime_r supplies only the local offset. A Time holds UTC seconds, nanoseconds
 * and a display offset: Parse subtracts the offset from the clock reading, and the formatters add
 * it back before splitting the sum into fields. FormatUTCStamp shares that split but fills a
 * caller's buffer.
 */
#include "velmor/rfc3339.h"

#include <time.h>

#include <chrono>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace velmor {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February belong to the year before and the leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years: -1 gives era -1, where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, the formula gives the days before a month: 155 / 5 = 31 for April, 308
  // / 5 = 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t t) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  // Division truncates toward zero, so t = -1 gives day 0 and second -1; borrowing a day makes
  // that 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Day 1460 of an era, a 29 February, gives (1460
  // - 1) / 365 = 3 and stays in its year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(secs / 3600),
               static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60)};
}

int32_t LocalOffset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  // An instant that localtime_r cannot convert is shown in UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Checks the length before reading, so Parse can probe fixed positions in short text. `*out` is
// written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::string FormatWith(const Time& t, bool with_fraction) {
  const Civil c = CivilFromUnix(t.Unix() + t.Offset());
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                    c.minute, c.second);
  if (with_fraction && t.Nanos() != 0) {
    // Padding to nine digits keeps leading zeros: 120000000 ends as .12, but 1 as .000000001.
    std::string frac = absl::StrFormat("%09d", t.Nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    absl::StrAppend(&out, ".", frac);
  }
  if (t.Offset() == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the fields need the magnitude: -19800 gives -05:30.
    const int32_t off = t.Offset() < 0 ? -t.Offset() : t.Offset();
    absl::StrAppendFormat(&out, "%c%02d:%02d", t.Offset() < 0 ? '-' : '+', off / 3600,
                          off / 60 % 60);
  }
  return out;
}

}  // namespace

Time Time::Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t secs = ns / 1000000000;
  int32_t nanos = static_cast<int32_t>(ns % 1000000000);
  return FromUnixLocal(secs, nanos);
}

// The sum still carries the present offset; Local() looks up the one valid at the later moment.
Time Time::NowPlus(int64_t seconds) { return Now().AddSeconds(seconds).Local(); }

Time Time::FromUnixLocal(int64_t unix_seconds, int32_t nanos) {
  return FromUnix(unix_seconds, nanos, LocalOffset(unix_seconds));
}

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  t.unix_ = unix_seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

absl::StatusOr<Time> Time::Parse(std::string_view s) {
  const auto bad = [&] {
    return absl::InvalidArgumentError(
        absl::StrFormat("parsing time \"%s\": not an RFC 3339 time", s));
  };
  int year, month, day, hour, minute, second;
  // Twenty is the nineteen characters up to the seconds plus at least one for the zone, which
  // keeps the fixed indexes here and s[19] below in range.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked first because it indexes the table, whose February has 29 days; the leap
  // test then refuses that day in common years.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return absl::InvalidArgumentError(
        absl::StrFormat("parsing time \"%s\": value out of range", s));
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded, and
      // cannot overflow.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: .12 reads as 12 and is multiplied by ten seven
    // times.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Digits has only shown that pos + 3 characters exist, so the colon's own index needs a check.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nanos, offset);
}

void FormatUTCStamp(int64_t unix_seconds, char (&out)[21]) {
  const Civil c = CivilFromUnix(unix_seconds);
  // Fills from the last digit backwards, padding with zeros; digits beyond the width are lost.
  const auto put = [&](int at, int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      out[at + i] = static_cast<char>('0' + value % 10);
  };
  const char frame[] = "0000-00-00T00:00:00Z";
  for (int i = 0; i < 21; ++i) out[i] = frame[i];
  put(0, c.year, 4);
  put(5, c.month, 2);
  put(8, c.day, 2);
  put(11, c.hour, 2);
  put(14, c.minute, 2);
  put(17, c.second, 2);
}

std::string Time::Format() const { return FormatWith(*this, false); }
std::string Time::FormatNano() const { return FormatWith(*this, true); }

std::string Time::FormatDate() const {
  const Civil c = CivilFromUnix(unix_ + offset_);
  return absl::StrFormat("%02d.%02d.%d", c.day, c.month, c.year);
}

Time Time::AddSeconds(int64_t seconds) const { return FromUnix(unix_ + seconds, nanos_, offset_); }

Time Time::Local() const { return FromUnixLocal(unix_, nanos_); }

Time Time::Truncated() const { return FromUnix(unix_, 0, offset_); }

}  // namespace velmor
