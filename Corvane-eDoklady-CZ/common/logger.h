// The gateway's logger: information, warning and error entries, one message each.
#pragma once

#include <memory>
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

}  // namespace corvane
