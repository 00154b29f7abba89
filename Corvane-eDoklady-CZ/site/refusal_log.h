// The log of refused calls, kept short under a flood: the first refusal of one peer for one
// reason is logged at once; further ones in the same minute are only counted, and the count
// is logged once that minute is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/logger.h"

namespace corvane {

// Thread-safe.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{60};

  // `logger` must outlive this object; `now` is the clock of the minutes.
  explicit RefusalLog(Logger* logger, Clock now = std::chrono::steady_clock::now);

  // One refused call from `peer` (its address without port) for `reason`; `line` is what
  // is logged when this one is logged (as an error when `error`, else as a warning).
  void Refused(const std::string& peer, const std::string& reason, const std::string& line,
               bool error);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point since;  // when its last line was logged
    int64_t more = 0;                             // refusals counted since, not logged
    bool error = false;
  };
  void Log(bool error, const std::string& text);
  // Logs the counts of the minutes that are over and forgets their peers.
  void Sweep(std::chrono::steady_clock::time_point now);

  Logger* logger_;
  Clock now_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_sweep_;
  std::map<std::pair<std::string, std::string>, Seen> seen_;  // by peer and reason
};

}  // namespace corvane
