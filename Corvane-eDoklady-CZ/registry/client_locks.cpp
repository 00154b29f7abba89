/*
 * Makes the calls of one client take turns. Lock finds or creates the client's entry, waits on its
 * condition variable and returns a Held, whose destructor passes the lock on. One mutex guards all
 * entries, and an entry lives while its `users` count is above zero.
 */
#include "registry/client_locks.h"

#include <algorithm>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace corvane {

absl::StatusOr<ClientLocks::Held> ClientLocks::Lock(
    const std::string& id, std::chrono::steady_clock::time_point deadline) {
  const auto busy = [&id] {
    return absl::UnavailableError(
        absl::StrFormat("client busy: another call of client %s is still running", id));
  };
  std::unique_lock<std::mutex> lock(mu_);
  const Entries::iterator entry = entries_.try_emplace(id).first;
  // `users` includes the holder: with 4 waiting it is 5, so the next call is refused.
  if (entry->second.users > kMostWaiting) return busy();  // a holder and kMostWaiting
  ++entry->second.users;
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kLongestWait);
  if (!entry->second.released.wait_until(lock, until, [&] { return !entry->second.held; })) {
    // Without this the count would never return to zero and the entry would stay.
    LeaveLocked(entry);
    return busy();
  }
  entry->second.held = true;
  return Held(this, entry);
}

void ClientLocks::LeaveLocked(Entries::iterator entry) {
  if (--entry->second.users == 0) entries_.erase(entry);
}

ClientLocks::Held::~Held() {
  if (locks_ == nullptr) return;
  std::lock_guard<std::mutex> lock(locks_->mu_);
  entry_->second.held = false;
  // Must come before LeaveLocked, which may destroy the condition variable.
  entry_->second.released.notify_one();
  locks_->LeaveLocked(entry_);
}

int ClientLocks::Calls(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto entry = entries_.find(id);
  return entry == entries_.end() ? 0 : entry->second.users;
}

size_t ClientLocks::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace corvane
