// One lock per client for the calls that read a client's record, talk to eDoklady and
// write the record back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"

namespace corvane {

// Thread-safe. Calls of one client run one after the other; calls of different clients
// never wait for each other. A lock exists only while a call of its client holds it or
// waits for it: a client without a running call costs nothing. A call that waits holds no
// thread: its continuation is queued and runs once the lock is its own or its wait is over.
class ClientLocks {
 public:
  class Held;
  // Receives the lock, or the error that ended the wait.
  using Granted = absl::AnyInvocable<void(absl::StatusOr<Held>) &&>;

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // A queued call: its continuation, and when its wait ends.
  struct Waiter {
    Deadline until;
    uint64_t ticket;
    Granted granted;
  };
  // Guarded by ClientLocks::mu_.
  struct Entry {
    bool held = false;
    int users = 0;               // the holder and the waiters
    std::deque<Waiter> waiting;  // in the order they came
  };
  using Entries = std::map<std::string, Entry>;

 public:
  // The longest wait for a client's lock, whatever the caller's deadline: a call of the
  // client that holds it longer is stuck, and waiting callers would only pile up behind it.
  static constexpr std::chrono::seconds kLongestWait{10};
  // The most calls of one client that wait for its lock at once; a desktop makes its calls
  // one after the other, so more are a flood, refused at once.
  static constexpr int kMostWaiting = 4;

  // Holds the lock of one client until destroyed; then the longest waiting call of that
  // client gets it, on the thread that lets it go.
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

  ClientLocks() = default;
  // No lock may be held then (so no call waits either).
  ~ClientLocks();
  ClientLocks(const ClientLocks&) = delete;
  ClientLocks& operator=(const ClientLocks&) = delete;

  // Hands the lock of `id` to `granted` once no other call of `id` holds it: at once on the
  // calling thread when it is free, else on the thread that releases it. The wait ends at
  // `deadline` or after kLongestWait, whichever comes first, and at once when kMostWaiting
  // calls wait already, with "client busy: another call of client %s is still running"
  // (kind unavailable), on the locks' own timer thread (started when a call first waits) or
  // the calling one.
  void Lock(const std::string& id, Deadline deadline, Granted granted);
  // Lock, waiting on the calling thread for the outcome.
  [[nodiscard]] absl::StatusOr<Held> Lock(const std::string& id,
                                          Deadline deadline = Deadline::max());

  // The clients whose lock is held or waited for at this moment.
  size_t Active() const;
  // The calls of `id` that hold or wait for its lock at this moment.
  int Calls(const std::string& id) const;

 private:
  // Forgets the entry when its last holder or waiter leaves; mu_ held.
  void LeaveLocked(Entries::iterator entry);
  // Ends the waits whose time is up, until the locks are destroyed.
  void EndWaits();

  mutable std::mutex mu_;
  Entries entries_;  // node-based: an entry stays put while others come and go
  // When each queued wait ends, by its end and its ticket; guarded by mu_.
  std::map<std::pair<Deadline, uint64_t>, Entries::iterator> waits_;
  uint64_t next_ticket_ = 0;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::condition_variable waits_changed_;
  // Ends the waits whose time is up; started by the first call that waits. Guarded by mu_.
  std::thread timer_;
};

}  // namespace corvane
