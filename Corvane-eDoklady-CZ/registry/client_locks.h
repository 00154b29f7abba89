// One lock per client for the calls that read a client's record, talk to eDoklady and
// write the record back.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace corvane {

// Thread-safe. Calls of one client run one after the other; calls of different clients
// never wait for each other. A lock exists only while a call of its client holds it or
// waits for it: a client without a running call costs nothing.
class ClientLocks {
 private:
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters; guarded by ClientLocks::mu_
  };
  using Entries = std::map<std::string, Entry>;

 public:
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

  // Waits until no other call of `id` holds its lock, then holds it.
  [[nodiscard]] Held Lock(const std::string& id);

  // The clients whose lock is held or waited for at this moment.
  size_t Active() const;

 private:
  mutable std::mutex mu_;
  Entries entries_;  // node-based: an entry stays put while others come and go
};

}  // namespace corvane
