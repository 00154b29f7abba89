/*
 * Checks the time type on fixed instants: the zero value, parsing and both text forms, rejected
 * inputs, the buffer stamp, and local offsets in winter and summer. The last test changes the time
 * zone of the whole process through TZ.
 */
#include "velmor/rfc3339.h"

#include <cstdlib>
#include <ctime>

#include "gtest/gtest.h"

namespace velmor {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero time lies far before 1970, so this also exercises the calendar arithmetic on negative
  // seconds.
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatNano(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, ParseKeepsOffsetAndRoundTrips) {
  // An input, its two expected texts and its UTC seconds. The first two cases are one instant at
  // different offsets, so their seconds agree.
  struct Case {
    const char* in;
    const char* whole;
    const char* nano;
    int64_t unix;
  } cases[] = {
      {"2025-03-01T14:05:00+01:00", "2025-03-01T14:05:00+01:00", "2025-03-01T14:05:00+01:00",
       1740834300},
      {"2025-03-01T13:05:00Z", "2025-03-01T13:05:00Z", "2025-03-01T13:05:00Z", 1740834300},
      {"2024-02-29T23:59:59.120-05:30", "2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59.12-05:30",
       1709270999},
      {"1999-12-31T23:59:59.000000001+00:00", "1999-12-31T23:59:59Z",
       "1999-12-31T23:59:59.000000001Z", 946684799},
  };
  for (const Case& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.status();
    EXPECT_EQ(t->Format(), c.whole);
    EXPECT_EQ(t->FormatNano(), c.nano);
    EXPECT_EQ(t->Unix(), c.unix);
  }
}

TEST(TimeTest, ParseRejects) {
  // Among these are 29 February in a common year, hour 24, a zone hour of one digit, and a point
  // with no digits after it.
  for (const char* in :
       {"", "2025-03-01", "2025-03-01T14:05:00", "2025-03-01 14:05:00Z", "2025-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T14:05:00+1:00",
        "2025-03-01T14:05:00Zjunk", "2025-03-01T14:05:00.Z", "25-03-01T14:05:00Z"}) {
    EXPECT_FALSE(Time::Parse(in).ok()) << in;
  }
}

TEST(TimeTest, UTCStampWithoutAllocating) {
  char out[21];
  FormatUTCStamp(1740834300, out);
  EXPECT_STREQ(out, "2025-03-01T13:05:00Z");
  FormatUTCStamp(0, out);
  EXPECT_STREQ(out, "1970-01-01T00:00:00Z");
}

TEST(TimeTest, LocalOffsetAndDate) {
  const char* old = std::getenv("TZ");
  setenv("TZ", "Europe/Prague", 1);
  // localtime_r need not notice a changed TZ by itself, so tzset follows the change.
  tzset();
  const Time winter = Time::FromUnixLocal(1736942400);  // 2025-01-15T12:00:00Z
  EXPECT_EQ(winter.Format(), "2025-01-15T13:00:00+01:00");
  const Time summer = Time::FromUnixLocal(1752580800);  // 2025-07-15T12:00:00Z
  EXPECT_EQ(summer.Format(), "2025-07-15T14:00:00+02:00");
  EXPECT_EQ(summer.FormatDate(), "15.07.2025");
  // The date is taken in the offset carried over from `winter`, since AddSeconds does not look it
  // up again.
  EXPECT_EQ(winter.AddSeconds(7 * 86400).FormatDate(), "22.01.2025");
  if (old != nullptr) {
    setenv("TZ", old, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace velmor
