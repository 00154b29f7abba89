#include "common/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "absl/strings/str_cat.h"

namespace corvane {
namespace {

// Each entry is one write(2) of its whole line, made before the call returns: a line that
// was logged is in the file (or pipe, or terminal) even if the process crashes right after,
// and readers see it at once. What the line costs besides that call is kept small: the
// time stamp is formatted once per second, and the line is put together in a buffer that
// is kept from one entry to the next.
class ConsoleLogger : public Logger {
 public:
  explicit ConsoleLogger(int fd) : fd_(fd) {}
  void Info(std::string_view m) override { Write("I: ", m); }
  void Warning(std::string_view m) override { Write("W: ", m); }
  void Error(std::string_view m) override { Write("E: ", m); }

 private:
  // "I: " and "hh:mm:ss " before the message.
  static constexpr size_t kPrefix = 3, kStamp = 9;
  // A buffer grown beyond this by a long message is given back afterwards.
  static constexpr size_t kKeep = 64 * 1024;

  void Write(const char* prefix, std::string_view message) {
    const time_t now = time(nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    if (now != stamp_time_) {
      struct tm local;
      localtime_r(&now, &local);
      char stamp[kStamp + 1];
      strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
      stamp_.assign(stamp);
      stamp_time_ = now;
    }
    line_.assign(prefix, kPrefix);
    line_ += stamp_;
    line_ += message;
    line_ += '\n';
    size_t done = 0;
    while (done < line_.size()) {
      const ssize_t n = write(fd_, line_.data() + done, line_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (line_.capacity() > kKeep) std::string().swap(line_);
  }

  int fd_;
  std::mutex mu_;
  // Guarded by mu_: the stamp of second `stamp_time_`, and the line being written.
  time_t stamp_time_ = -1;
  std::string stamp_;
  std::string line_;
};

class SyslogLogger : public Logger {
 public:
  explicit SyslogLogger(std::string ident) : ident_(std::move(ident)) {
    // openlog keeps the pointer: ident_ lives as long as the logger.
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SyslogLogger() override { closelog(); }
  void Info(std::string_view m) override { Write(LOG_INFO, m); }
  void Warning(std::string_view m) override { Write(LOG_WARNING, m); }
  void Error(std::string_view m) override { Write(LOG_ERR, m); }

 private:
  static void Write(int level, std::string_view message) {
    syslog(level, "%.*s", static_cast<int>(message.size()), message.data());
  }
  std::string ident_;
};

}  // namespace

RateLimitedLogger::RateLimitedLogger(Logger& out, std::string what, int lines,
                                     std::chrono::seconds period, Clock now)
    : out_(out), what_(std::move(what)), lines_(lines), period_(period), now_(std::move(now)) {
  begin_ = now_();
}

void RateLimitedLogger::Info(std::string_view m) {
  Pass([&] { out_.Info(m); });
}
void RateLimitedLogger::Warning(std::string_view m) {
  Pass([&] { out_.Warning(m); });
}
void RateLimitedLogger::Error(std::string_view m) {
  Pass([&] { out_.Error(m); });
}

template <typename Write>
void RateLimitedLogger::Pass(Write write) {
  const std::chrono::steady_clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  if (now - begin_ >= period_) {
    begin_ = now;
    passed_ = 0;
  }
  if (passed_ >= lines_) {
    ++left_out_;
    return;
  }
  ++passed_;
  if (left_out_ > 0) {
    out_.Warning(absl::StrCat(left_out_, " more ", what_, " messages were left out"));
    left_out_ = 0;
  }
  write();
}

std::unique_ptr<Logger> NewConsoleLogger(int fd) { return std::make_unique<ConsoleLogger>(fd); }

absl::StatusOr<std::unique_ptr<Logger>> NewLogger(const std::string& service_name) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') {
    return std::unique_ptr<Logger>(std::make_unique<SyslogLogger>(service_name));
  }
  return NewConsoleLogger(STDERR_FILENO);
}

}  // namespace corvane
