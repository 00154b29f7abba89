/*
 * Turns messages into single log lines and writes them to one process-wide destination, whose
 * settings sit in a mutex-guarded state. logMessage drops records below the threshold, then picks
 * the plain or the key=value form depending on whether setLogger has run, and hands the line to
 * writeAll. setLogger does everything that can fail before it touches the shared state, and
 * resetLogger puts the starting values back. Helpers called while the mutex is held must not take
 * it again, because std::mutex is not recursive.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "core/platform.h"
#include "velmor/datadir.h"
#include "velmor/files.h"
#include "velmor/rfc3339.h"

namespace mirvex {
namespace {

struct LoggerState {
  std::mutex mu;
  bool set = false;
  LogLevel level = LogLevel::kInfo;
  int fd = -1;  // the log file; -1 writes to standard output (once set) or error (before)
};

// The state is allocated on first use and not deleted, so a message logged from a static object's
// destructor still finds a live mutex.
LoggerState& state() {
  static LoggerState* s = new LoggerState;  // lives until exit; used from any thread
  return *s;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The whole sequence must fit before the loop below reads s[i + k]: a two-byte lead such as 0xC3
  // at the very end of the text gives 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A backslash alone does not ask for quotes: a\b is written as it stands, and quote doubles the
// backslash only when something else forces the quotes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      if (n == 0) return true;
      // The loop's own ++i takes the last step, so a three-byte sequence adds 2 here.
      i += n - 1;
    } else if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) {
      return true;
    }
  }
  return false;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c >= 0x80) {
      if (const size_t n = utf8Length(s, i); n != 0) {
        out.append(s.substr(i, n));
        i += n - 1;
        continue;
      }
    } else if (c >= ' ' && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    // Reached by the remaining control bytes, 0x7F and bytes for which utf8Length gave 0: 0x07
    // becomes \x07 and a lone 0x80 becomes \x80.
    absl::StrAppend(&out, absl::StrFormat("\\x%02x", c));
  }
  out += '"';
  return out;
}

// 2025-03-01T14:05:00.123+01:00
std::string timeText(const velmor::Time& t) {
  // The milliseconds go between the first 19 characters, date and time to the second, and the zone
  // after them. The division cuts and does not round: 5999999 ns give .005.
  std::string whole = t.Format();
  return absl::StrFormat("%s.%03d%s", whole.substr(0, 19), t.Nanos() / 1000000, whole.substr(19));
}

// One write may take only part of the data, so the rest is offered again until none is left; a
// call interrupted by a signal is repeated.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log line that cannot be written is dropped
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

LogLevel logLevelFromText(std::string_view text) {
  if (text == "debug") return LogLevel::kDebug;
  if (text == "warn") return LogLevel::kWarn;
  if (text == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

std::string logFormatLine(std::string_view time, LogLevel level, std::string_view msg) {
  return absl::StrFormat("time=%s level=%s msg=%s", time, levelName(level),
                         needsQuoting(msg) ? quote(msg) : std::string(msg));
}

absl::StatusOr<std::string> logFilePath() {
  absl::StatusOr<std::string> home = platform::userHomeDir();
  if (!home.ok()) {
    return absl::UnknownError(
        absl::StrCat("error getting current user: ", std::string(home.status().message())));
  }
  return velmor::JoinPath({*home, "Velmor", "mirvex.log"});
}

absl::Status setLogger(const tConfig& config) {
  // The path is needed even for standard output, because the closing message names it, so an
  // unknown home folder fails the set-up in both cases.
  absl::StatusOr<std::string> path = logFilePath();
  if (!path.ok()) return path.status();
  LogLevel level = LogLevel::kInfo;
  int fd = -1;
  if (!config.Logger.empty()) {
    level = logLevelFromText(config.Logger);
    const std::string dir = path->substr(0, path->rfind('/'));
    if (absl::Status s = velmor::MakeDirs(dir, 0755); !s.ok()) return s;
    // O_APPEND puts each write at the current end of the file, so processes sharing the log do not
    // overwrite each other's lines.
    fd = open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return absl::UnknownError(absl::StrCat("failed to open log file: ",
                                             velmor::ErrnoError("open", *path, errno).message()));
    }
  }
  {
    LoggerState& s = state();
    std::lock_guard lock(s.mu);
    // The old file is closed under the mutex that logMessage holds while writing, so no writer is
    // left with a closed or reused descriptor.
    if (s.fd >= 0) close(s.fd);
    s.fd = fd;
    s.level = level;
    s.set = true;
  }
  writeAll(STDOUT_FILENO, absl::StrCat("Logger set - data path: ", *path, "\n"));
  return absl::OkStatus();
}

std::string logPlainTime() {
  // The pieces are cut by position: 2025-03-01T14:05:00+01:00 gives "2025/03/01 14:05:00".
  const std::string t = velmor::Time::Now().Format();
  return absl::StrFormat("%s/%s/%s %s", t.substr(0, 4), t.substr(5, 2), t.substr(8, 2),
                         t.substr(11, 8));
}

bool loggerIsSet() {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  return s.set;
}

void logMessage(LogLevel level, std::string_view msg) {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  // The starting level is info (0), so debug (-4) is dropped before set-up as well; error (8)
  // passes at every level.
  if (static_cast<int>(level) < static_cast<int>(s.level)) return;
  if (!s.set) {
    // Before set-up: the plain form of the platform's standard logger.
    writeAll(STDERR_FILENO, absl::StrFormat("%s %s %s\n", logPlainTime(), levelName(level), msg));
    return;
  }
  writeAll(s.fd >= 0 ? s.fd : STDOUT_FILENO,
           absl::StrCat(logFormatLine(timeText(velmor::Time::Now()), level, msg), "\n"));
}

void resetLogger() {
  LoggerState& s = state();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.level = LogLevel::kInfo;
  s.set = false;
}

}  // namespace mirvex
