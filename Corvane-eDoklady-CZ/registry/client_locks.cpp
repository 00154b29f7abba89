/*
 * Serialises calls per client id. A call either takes a free entry at once or is queued in two
 * places: the entry's deque, which decides who is next, and the deadline-ordered waits_, which
 * tells the timer thread whose wait ends first. Both are changed under mu_ in one step, so a
 * waiter is granted or timed out, not both. Continuations run with mu_ released, because they may
 * lock or release again.
 */
#include "registry/client_locks.h"

#include <algorithm>
#include <future>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"

namespace corvane {
namespace {

absl::Status Busy(const std::string& id) {
  return absl::UnavailableError(
      absl::StrFormat("client busy: another call of client %s is still running", id));
}

}  // namespace

ClientLocks::~ClientLocks() {
  {
    // Released before the join: EndWaits needs mu_ to see stopping_ and return.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  waits_changed_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void ClientLocks::Lock(const std::string& id, Deadline deadline, Granted granted) {
  std::unique_lock<std::mutex> lock(mu_);
  const Entries::iterator entry = entries_.try_emplace(id).first;
  Entry& e = entry->second;
  // With a limit of 4, users is 5 when full, so the sixth call is refused. A new entry has 0 users
  // and passes, so no empty entry is left behind.
  if (e.users > kMostWaiting) {  // a holder and kMostWaiting
    lock.unlock();
    return std::move(granted)(Busy(id));
  }
  if (!e.held) {
    e.held = true;
    ++e.users;
    lock.unlock();
    return std::move(granted)(Held(this, entry));
  }
  const Deadline now = std::chrono::steady_clock::now();
  const Deadline until = std::min(deadline, now + kLongestWait);
  if (until <= now) {  // no time left to wait
    lock.unlock();
    return std::move(granted)(Busy(id));
  }
  ++e.users;
  const uint64_t ticket = next_ticket_++;
  e.waiting.push_back({until, ticket, std::move(granted)});
  // Only an earlier end needs to wake the timer; for a later one it already wakes in time.
  const bool earliest = waits_.empty() || until < waits_.begin()->first.first;
  waits_.emplace(std::make_pair(until, ticket), entry);
  if (!timer_.joinable()) timer_ = std::thread([this] { EndWaits(); });
  lock.unlock();
  if (earliest) waits_changed_.notify_one();
}

absl::StatusOr<ClientLocks::Held> ClientLocks::Lock(const std::string& id, Deadline deadline) {
  std::promise<absl::StatusOr<Held>> outcome;
  std::future<absl::StatusOr<Held>> got = outcome.get_future();
  Lock(id, deadline, [&outcome](absl::StatusOr<Held> held) { outcome.set_value(std::move(held)); });
  return got.get();
}

void ClientLocks::EndWaits() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (waits_.empty()) {
      waits_changed_.wait(lock);
      continue;
    }
    const auto first = waits_.begin();
    // A copy: the wait may be ended (and its entry gone) while this thread sleeps.
    const Deadline next = first->first.first;
    if (next > std::chrono::steady_clock::now()) {
      waits_changed_.wait_until(lock, next);
      continue;
    }
    const uint64_t ticket = first->first.second;
    const Entries::iterator entry = first->second;
    waits_.erase(first);
    std::deque<Waiter>& waiting = entry->second.waiting;
    const auto ended =
        std::ranges::find_if(waiting, [ticket](const Waiter& w) { return w.ticket == ticket; });
    Granted granted = std::move(ended->granted);
    waiting.erase(ended);
    // Copied because the holder may leave after the unlock and take the entry, with its key, away.
    const std::string id = entry->first;
    LeaveLocked(entry);
    lock.unlock();
    std::move(granted)(Busy(id));
    lock.lock();
  }
}

void ClientLocks::LeaveLocked(Entries::iterator entry) {
  if (--entry->second.users == 0) entries_.erase(entry);
}

ClientLocks::Held::~Held() {
  if (locks_ == nullptr) return;
  std::unique_lock<std::mutex> lock(locks_->mu_);
  Entry& e = entry_->second;
  if (e.waiting.empty()) {
    e.held = false;
    locks_->LeaveLocked(entry_);
    return;
  }
  // The lock passes straight to the longest waiting call: the holder leaves, the entry
  // stays held.
  Waiter next = std::move(e.waiting.front());
  e.waiting.pop_front();
  // Removed under the same lock as the deque element, so EndWaits finds a waiter for every ticket
  // it reads.
  locks_->waits_.erase({next.until, next.ticket});
  // Only the old holder is subtracted, as the next one was counted when it queued: 3 users become
  // 2.
  --e.users;
  lock.unlock();
  std::move(next.granted)(Held(locks_, entry_));
}

int ClientLocks::Calls(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto entry = entries_.find(id);
  // Uses find, so asking about an unknown client creates no entry.
  return entry == entries_.end() ? 0 : entry->second.users;
}

size_t ClientLocks::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace corvane
