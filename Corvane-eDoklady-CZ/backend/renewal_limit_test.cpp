/*
 * Drives the renewal limit with a hand-set clock through one client's full window and out of it
 * again, with a second client alongside.
 */
#include "backend/renewal_limit.h"

#include <chrono>
#include <string>

#include "gtest/gtest.h"

namespace corvane {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(RenewalLimitTest, EachClientHasItsOwnSlidingWindow) {
  std::chrono::steady_clock::time_point now{};
  // The lambda captures `now` by reference, so assigning to it moves the limiter's time without
  // waiting.
  RenewalLimit limit([&] { return now; });
  const int full = RenewalLimit::kRenewals;
  // The client's renewals so far happened one a second from now on.
  for (int i = 0; i < full; ++i) {
    ASSERT_TRUE(limit.Take("c1").ok()) << "renewal " << i + 1;
    now += seconds(1);
  }
  const std::chrono::steady_clock::time_point first{};
  // The steps share one limiter and build on each other, so their order matters. At minute 10 the
  // renewal of second 0 drops out and one is allowed; seconds 1 to 9 plus the new one make ten
  // again, so the next is refused until the renewal of second 1 leaves.
  const struct {
    std::string what;
    std::chrono::steady_clock::time_point at;
    std::string client;
    bool allowed;
  } steps[] = {
      {"one more within the window", first + minutes(1), "c1", false},
      {"another client is not held back", first + minutes(1), "c2", true},
      {"just before the first renewal leaves the window",
       first + RenewalLimit::kWindow - seconds(1), "c1", false},
      {"the first renewal has left the window", first + RenewalLimit::kWindow, "c1", true},
      {"the refused ones were not counted, the second is still inside",
       first + RenewalLimit::kWindow, "c1", false},
      {"the second has left too", first + RenewalLimit::kWindow + seconds(1), "c1", true},
  };
  for (const auto& step : steps) {
    now = step.at;
    const absl::Status s = limit.Take(step.client);
    EXPECT_EQ(s.ok(), step.allowed) << step.what;
    if (!step.allowed) {
      EXPECT_TRUE(absl::IsResourceExhausted(s)) << step.what;
      EXPECT_EQ(s.message(), "too many QR code renewals for client " + step.client + ": at most " +
                                 std::to_string(full) + " in " +
                                 std::to_string(RenewalLimit::kWindow.count()) + " minutes")
          << step.what;
    }
  }
}

}  // namespace
}  // namespace corvane
