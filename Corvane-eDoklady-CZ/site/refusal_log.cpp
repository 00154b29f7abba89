/*
 * Counts repeated refusals per peer and reason and logs the counts later. No timer runs: each
 * refusal may first sweep out entries whose minute is over, so a count waits for the next refusal
 * from anyone.
 */
#include "site/refusal_log.h"

#include "absl/strings/str_format.h"

namespace corvane {

RefusalLog::RefusalLog(Logger* logger, Clock now) : logger_(logger), now_(std::move(now)) {}

void RefusalLog::Log(bool error, const std::string& text) {
  if (error) {
    logger_->Error(text);
  } else {
    logger_->Warning(text);
  }
}

void RefusalLog::Sweep(std::chrono::steady_clock::time_point now) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second.since < kWindow) {
      ++it;
      continue;
    }
    if (it->second.more > 0) {
      Log(it->second.error,
          absl::StrFormat("Refused %d more calls from %s in the minute after the line before: %s",
                          it->second.more, it->first.first, it->first.second));
    }
    it = seen_.erase(it);
  }
}

void RefusalLog::Refused(const std::string& peer, const std::string& reason,
                         const std::string& line, bool error) {
  const std::chrono::steady_clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  // Counts are logged within a second of their minute's end.
  if (now - last_sweep_ >= std::chrono::seconds(1)) {
    Sweep(now);
    last_sweep_ = now;
  }
  // An existing entry is left untouched, so its minute runs from the logged line and is not
  // extended by later refusals. This must follow the sweep, which removes an expired entry so that
  // a new line is logged.
  const auto [it, fresh] = seen_.try_emplace({peer, reason}, Seen{now, 0, error});
  if (!fresh) {
    ++it->second.more;
    return;
  }
  Log(error, line);
}

}  // namespace corvane
