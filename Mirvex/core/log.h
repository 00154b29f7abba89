// The program's leveled logger: key=value lines (time, level, msg) in the form
//   time=2025-03-01T14:05:00.123+01:00 level=INFO msg="Logger set"
// Until setLogger has run, messages go to standard error as "YYYY/MM/DD hh:mm:ss msg".
// Every function here is thread-safe; the logger is process-wide, like the standard
// streams it may write to.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "core/config.h"

namespace mirvex {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug", "warn" and "error" give their level; everything else (also "WARN") gives info.
LogLevel logLevelFromText(std::string_view text);

// One record without its line break: `msg` is quoted (Go-style escapes) when it is empty
// or holds a space, '"', '=', a control or a non-printable character.
std::string logFormatLine(std::string_view time, LogLevel level, std::string_view msg);

// Sets up the process-wide logger from `config.Logger`: empty gives standard output at
// level info and no file; otherwise `<home>/Velmor/mirvex.log` (folder mode 0755, file
// mode 0666, appended) at the chosen level, where <home> is $HOME or the user database's
// home folder. Then prints "Logger set - data path: <path of mirvex.log>" on standard
// output. Errors: "error getting current user: ...", the folder's creation error
// unchanged, "failed to open log file: ...". On error the logger stays as it was.
absl::Status setLogger(const tConfig& config);

// The path setLogger writes to for the current user, or an error as setLogger gives it.
absl::StatusOr<std::string> logFilePath();

// True once setLogger has succeeded.
bool loggerIsSet();

// "YYYY/MM/DD hh:mm:ss" of the local time now: the stamp of the plain standard-error lines
// (before setLogger, and fatal start-up errors).
std::string logPlainTime();

// Writes `msg` at `level` when the logger's level lets it through.
void logMessage(LogLevel level, std::string_view msg);

template <typename... Args>
void LogDebug(const absl::FormatSpec<Args...>& format, const Args&... args) {
  logMessage(LogLevel::kDebug, absl::StrFormat(format, args...));
}
template <typename... Args>
void LogInfo(const absl::FormatSpec<Args...>& format, const Args&... args) {
  logMessage(LogLevel::kInfo, absl::StrFormat(format, args...));
}
template <typename... Args>
void LogWarn(const absl::FormatSpec<Args...>& format, const Args&... args) {
  logMessage(LogLevel::kWarn, absl::StrFormat(format, args...));
}
template <typename... Args>
void LogError(const absl::FormatSpec<Args...>& format, const Args&... args) {
  logMessage(LogLevel::kError, absl::StrFormat(format, args...));
}

// Restores the state before setLogger (standard error, no file). For tests.
void resetLogger();

}  // namespace mirvex
