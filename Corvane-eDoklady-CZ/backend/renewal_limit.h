// How often one client may have eDoklady issue a new QR code for its counter.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "absl/status/status.h"

namespace corvane {

// Thread-safe. Remembers, per client, the renewals of the last kWindow; a client without
// one in that time costs nothing.
class RenewalLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A desktop renews its code when a clerk asks for a new printed code: a few times a day.
  static constexpr int kRenewals = 10;
  static constexpr std::chrono::minutes kWindow{10};

  explicit RenewalLimit(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // Counts one renewal of `client_id` now, or refuses it (not counted) with "too many QR
  // code renewals for client %s: at most 10 in 10 minutes" (kind resource exhausted) when
  // the client had kRenewals within the last kWindow already.
  absl::Status Take(const std::string& client_id);

 private:
  const Clock now_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> recent_;
};

}  // namespace corvane
