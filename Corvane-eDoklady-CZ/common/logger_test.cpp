#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/recording_logger.h"
#include "gtest/gtest.h"

namespace corvane {
namespace {

// A pipe whose read end is drained by a thread of its own while the logger writes, so that
// long lines reach the reader in several pieces.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, n);
    });
  }
  ~Pipe() {
    if (fds_[1] >= 0) Finish();
    close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  // Closes the write end and returns everything written.
  const std::string& Finish() {
    close(fds_[1]);
    fds_[1] = -1;
    reader_.join();
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line break";
  return lines;
}

std::string Stamp(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  char s[16];
  strftime(s, sizeof s, "%H:%M:%S", &local);
  return s;
}

class ConsoleLoggerTest : public ::testing::Test {
 protected:
  // A zone with an offset of its own, so that a stamp in UTC would not pass.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_.has_value()) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(ConsoleLoggerTest, OneLinePerEntryWithLevelAndLocalTime) {
  Pipe out;
  const std::unique_ptr<Logger> log = NewConsoleLogger(out.fd());
  std::vector<std::pair<time_t, time_t>> when;
  const auto timed = [&](auto entry) {
    const time_t before = time(nullptr);
    entry();
    when.emplace_back(before, time(nullptr));
  };
  timed([&] { log->Info("GRPC-Info received: "); });
  timed([&] { log->Warning("Could not open config file"); });
  timed([&] { log->Error(""); });
  timed([&] { log->Info(std::string_view("with\0zero", 9)); });
  // The next second: the stamp moves on with the clock.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(time(nullptr) + 1) +
                                std::chrono::milliseconds(20));
  timed([&] { log->Info("a second later"); });
  const std::vector<std::string> lines = Lines(out.Finish());
  ASSERT_EQ(lines.size(), 5u);
  const std::pair<std::string, std::string> expected[] = {{"I: ", "GRPC-Info received: "},
                                                          {"W: ", "Could not open config file"},
                                                          {"E: ", ""},
                                                          {"I: ", std::string("with\0zero", 9)},
                                                          {"I: ", "a second later"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& [level, message] = expected[i];
    EXPECT_TRUE(lines[i] == level + Stamp(when[i].first) + " " + message ||
                lines[i] == level + Stamp(when[i].second) + " " + message)
        << lines[i] << ": not level, local time of the entry, message";
  }
  EXPECT_NE(lines[4].substr(3, 8), lines[0].substr(3, 8));
}

// Entries of many threads, some far longer than a pipe takes at once, come out whole and
// one after the other.
TEST_F(ConsoleLoggerTest, ConcurrentEntriesNeverInterleave) {
  Pipe out;
  const std::unique_ptr<Logger> log = NewConsoleLogger(out.fd());
  constexpr int kThreads = 8, kEntries = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        const size_t length = i % 50 == 0 ? 200'000 : 20 + i;
        log->Info(std::to_string(t) + ":" + std::to_string(i) + ":" +
                  std::string(length, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> lines = Lines(out.Finish());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
  std::map<int, int> next;  // per thread: the entry expected next
  for (const std::string& line : lines) {
    // "I: hh:mm:ss T:I:" and the thread's letter repeated.
    ASSERT_GE(line.size(), 12u);
    EXPECT_EQ(line.substr(0, 3), "I: ");
    EXPECT_EQ(line.find_first_not_of("0123456789:", 3), 11u) << line.substr(0, 80);
    const size_t colon = line.find(':', 12), letters = line.find(':', colon + 1) + 1;
    ASSERT_NE(colon, std::string::npos);
    const int t = std::stoi(line.substr(12, colon - 12));
    const int i = std::stoi(line.substr(colon + 1, letters - colon - 2));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(i, next[t]++) << "entries of one thread keep their order";
    const size_t length = i % 50 == 0 ? 200'000 : 20 + i;
    EXPECT_EQ(line.substr(letters), std::string(length, static_cast<char>('a' + t)))
        << line.substr(0, 80);
  }
}

// A source that talks without end gets `lines` entries per period through; the rest are
// counted, and the count comes out before the next entry that goes through.
TEST(RateLimitedLoggerTest, PassesAFewEntriesPerPeriodAndCountsTheRest) {
  RecordingLogger out;
  std::chrono::steady_clock::time_point now{};
  RateLimitedLogger limited(out, "gRPC", 2, std::chrono::seconds(10), [&] { return now; });
  struct Entry {
    int second;
    char level;
    const char* message;
  };
  const Entry entries[] = {{0, 'I', "a"},  {1, 'E', "b"},  {2, 'E', "c"},  {9, 'W', "d"},
                           {10, 'W', "e"}, {11, 'I', "f"}, {12, 'E', "g"}, {19, 'E', "h"},
                           {40, 'E', "i"}, {41, 'I', "j"}};
  for (const Entry& e : entries) {
    now = std::chrono::steady_clock::time_point(std::chrono::seconds(e.second));
    if (e.level == 'I') limited.Info(e.message);
    if (e.level == 'W') limited.Warning(e.message);
    if (e.level == 'E') limited.Error(e.message);
  }
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "I a", "E b",                                   // 0..9: c, d out
                             "W 2 more gRPC messages were left out", "W e",  // 10..19: g, h out
                             "I f", "W 2 more gRPC messages were left out", "E i", "I j"}));
}

}  // namespace
}  // namespace corvane
