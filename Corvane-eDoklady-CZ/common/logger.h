// The gateway's logger: information, warning and error entries, one message each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace corvane {

// Thread-safe: entries from concurrent handlers never interleave.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
};

// Started by systemd (INVOCATION_ID set): syslog with `service_name` as identifier, which
// journald records. Otherwise standard error, "I: ", "W: " or "E: ", the local time as
// hh:mm:ss and a space before each message.
absl::StatusOr<std::unique_ptr<Logger>> NewLogger(const std::string& service_name);

// The console form, writing to `fd`.
std::unique_ptr<Logger> NewConsoleLogger(int fd);

// Passes at most `lines` entries per `period` on to `out`, so that a source that others can
// make talk (gRPC's own messages about every failed connection) cannot fill the log. The
// entries beyond are left out and counted; the count goes to `out` as a warning
// ("N more `what` messages were left out") before the first entry of a later period.
// Thread-safe; `out` must outlive it.
class RateLimitedLogger : public Logger {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimitedLogger(Logger& out, std::string what, int lines, std::chrono::seconds period,
                    Clock now = std::chrono::steady_clock::now);
  void Info(std::string_view m) override;
  void Warning(std::string_view m) override;
  void Error(std::string_view m) override;

 private:
  // Calls `write` when the current period has room for the entry, after writing the count
  // of the entries left out before it; else counts the entry as left out.
  template <typename Write>
  void Pass(Write write);

  Logger& out_;
  const std::string what_;
  const int lines_;
  const std::chrono::seconds period_;
  const Clock now_;
  std::mutex mu_;
  // Guarded by mu_: the start of the current period, entries passed in it, entries left out
  // and not yet reported.
  std::chrono::steady_clock::time_point begin_;
  int passed_ = 0;
  uint64_t left_out_ = 0;
};

}  // namespace corvane
