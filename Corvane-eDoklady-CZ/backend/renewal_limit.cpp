/*
 * Keeps a sliding window of renewal times per client under one mutex and drops expired times
 * before it counts.
 */
#include "backend/renewal_limit.h"

#include "absl/strings/str_format.h"

namespace corvane {

absl::Status RenewalLimit::Take(const std::string& client_id) {
  const std::chrono::steady_clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  // The sweep covers all clients, so idle ones leave the map; a time exactly kWindow old has
  // expired.
  for (auto it = recent_.begin(); it != recent_.end();) {
    std::deque<std::chrono::steady_clock::time_point>& times = it->second;
    while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
    it = times.empty() ? recent_.erase(it) : std::next(it);
  }
  std::deque<std::chrono::steady_clock::time_point>& times = recent_[client_id];
  // A refusal adds no time, so retrying does not prolong the wait.
  if (times.size() >= kRenewals) {
    return absl::ResourceExhaustedError(
        absl::StrFormat("too many QR code renewals for client %s: at most %d in %d minutes",
                        client_id, kRenewals, kWindow.count()));
  }
  times.push_back(now);
  return absl::OkStatus();
}

}  // namespace corvane
