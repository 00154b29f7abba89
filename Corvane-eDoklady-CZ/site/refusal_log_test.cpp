// The refusal log under repeated refusals: one line per peer and reason a minute, the rest
// counted and told when the minute is over.
#include "site/refusal_log.h"

#include <string>
#include <vector>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(RefusalLogTest, OneLinePerPeerAndReasonAMinuteWithTheCountOfTheRest) {
  RecordingLogger logger;
  std::chrono::steady_clock::time_point now{};
  RefusalLog log(&logger, [&] { return now; });
  struct Step {
    int at;  // seconds
    const char* peer;
    const char* reason;
    bool error;
    std::vector<std::string> logged;  // the lines this refusal adds
  } steps[] = {
      {0, "10.0.0.1", "denied", false, {"W 10.0.0.1 denied"}},
      {1, "10.0.0.1", "denied", false, {}},
      {2, "10.0.0.1", "denied", false, {}},
      {3, "10.0.0.2", "denied", false, {"W 10.0.0.2 denied"}},
      {4, "10.0.0.1", "revoked", false, {"W 10.0.0.1 revoked"}},
      {30, "[::1]", "list expired", true, {"E [::1] list expired"}},
      {59, "10.0.0.1", "denied", false, {}},
      // The first minute of 10.0.0.1's "denied" is over: its count, then a line again.
      {60,
       "10.0.0.1",
       "denied",
       false,
       {"W Refused 3 more calls from 10.0.0.1 in the minute after the line before: denied",
        "W 10.0.0.1 denied"}},
      {61, "10.0.0.2", "denied", false, {}},
      // 10.0.0.2's minute ends at 63, told at the next refusal of anyone.
      {89,
       "[::1]",
       "list expired",
       true,
       {"W Refused 1 more calls from 10.0.0.2 in the minute after the line before: denied"}},
      {90,
       "[::1]",
       "list expired",
       true,
       {"E Refused 1 more calls from [::1] in the minute after the line before: list expired",
        "E [::1] list expired"}},
      // Minutes over without more refusals are forgotten without a line.
      {200, "10.0.0.3", "denied", false, {"W 10.0.0.3 denied"}},
  };
  size_t seen = 0;
  for (const Step& s : steps) {
    now = std::chrono::steady_clock::time_point{} + seconds(s.at);
    log.Refused(s.peer, s.reason, std::string(s.peer) + " " + s.reason, s.error);
    const std::vector<std::string> lines = logger.lines();
    ASSERT_GE(lines.size(), seen) << s.at;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()),
              s.logged)
        << "at " << s.at << " s";
    seen = lines.size();
  }
}

}  // namespace
}  // namespace corvane
