/*
 * Provides two Logger implementations and chooses between them by environment. systemd sets
 * INVOCATION_ID for the services it starts, so there messages go to syslog with a priority;
 * elsewhere they go to standard error with a level letter and local time.
 */
#include "host/logger.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace corvane {
namespace {

class ConsoleLogger : public Logger {
 public:
  explicit ConsoleLogger(int fd) : fd_(fd) {}
  void Info(std::string_view m) override { Write("I: ", m); }
  void Warning(std::string_view m) override { Write("W: ", m); }
  void Error(std::string_view m) override { Write("E: ", m); }

 private:
  void Write(const char* prefix, std::string_view message) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The format yields nine characters, such as "14:03:27 ", plus the terminating zero.
    char stamp[16];
    strftime(stamp, sizeof stamp, "%H:%M:%S ", &local);
    std::string line = prefix;
    line += stamp;
    line += message;
    line += '\n';
    // Held over the whole loop, since one line may take several writes and another thread's line
    // must not land in between.
    std::lock_guard<std::mutex> lock(mu_);
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(fd_, line.data() + done, line.size() - done);
      // A failed write drops the rest of the line; logging never reports an error to its caller.
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int fd_;
  std::mutex mu_;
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
    // A string_view need not end in a zero byte, so the length is passed along.
    syslog(level, "%.*s", static_cast<int>(message.size()), message.data());
  }
  std::string ident_;
};

}  // namespace

std::unique_ptr<Logger> NewConsoleLogger(int fd) { return std::make_unique<ConsoleLogger>(fd); }

absl::StatusOr<std::unique_ptr<Logger>> NewLogger(const std::string& service_name) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') {
    return std::unique_ptr<Logger>(std::make_unique<SyslogLogger>(service_name));
  }
  return NewConsoleLogger(STDERR_FILENO);
}

}  // namespace corvane
