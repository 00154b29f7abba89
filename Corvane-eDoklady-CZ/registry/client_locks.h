// One lock per client for the calls that read a client's record, talk to eDoklady and
// write the record back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "absl/status/statusor.h"

namespace corvane {

// Thread-safe. Calls of one client run one after the other; calls of different clients
// never wait for each other. A lock exists only while a call of its client holds it or
// waits for it: a client without a running call costs nothing.
class ClientLocks {
 private:
  // Guarded by ClientLocks::mu_. (A flag and a condition variable rather than a timed mutex:
  // the thread sanitizer does not see a timed mutex's clock-based lock.)
  struct Entry {
    bool held = false;
    int users = 0;  // the holder and the waiters
    std::condition_variable released;
  };
  using Entries = std::map<std::string, Entry>;

 public:
  // The longest wait for a client's lock, whatever the caller's deadline: a call of the
  // client that holds it longer is stuck, and waiting callers would only pile up behind it.
  static constexpr std::chrono::seconds kLongestWait{10};
  // The most calls of one client that wait for its lock at once; a desktop makes its calls
  // one after the other, so more are a flood, refused at once.
  static constexpr int kMostWaiting = 4;

  // Holds the lock of one client until destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept : locks_(other.locks_), entry_(other.entry_) {
      other.locks_ = nullptr;
    }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    friend class ClientLocks;
    Held(ClientLocks* locks, Entries::iterator entry) : locks_(locks), entry_(entry) {}
    ClientLocks* locks_;
    Entries::iterator entry_;
  };

  // Waits until no other call of `id` holds its lock, then holds it; gives up at `deadline`
  // or after kLongestWait, whichever comes first, or at once when kMostWaiting calls wait
  // already, with "client busy: another call of client %s is still running" (kind
  // unavailable).
  [[nodiscard]] absl::StatusOr<Held> Lock(const std::string& id,
                                          std::chrono::steady_clock::time_point deadline =
                                              std::chrono::steady_clock::time_point::max());

  // The clients whose lock is held or waited for at this moment.
  size_t Active() const;
  // The calls of `id` that hold or wait for its lock at this moment.
  int Calls(const std::string& id) const;

 private:
  // Forgets the entry when its last holder or waiter leaves; mu_ held.
  void LeaveLocked(Entries::iterator entry);

  mutable std::mutex mu_;
  Entries entries_;  // node-based: an entry stays put while others come and go
};

}  // namespace corvane
