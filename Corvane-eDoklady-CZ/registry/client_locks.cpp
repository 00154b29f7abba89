#include "registry/client_locks.h"

namespace corvane {

ClientLocks::Held ClientLocks::Lock(const std::string& id) {
  Entries::iterator entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = entries_.try_emplace(id).first;
    ++entry->second.users;
  }
  entry->second.mu.lock();
  return Held(this, entry);
}

ClientLocks::Held::~Held() {
  if (locks_ == nullptr) return;
  entry_->second.mu.unlock();
  std::lock_guard<std::mutex> lock(locks_->mu_);
  if (--entry_->second.users == 0) locks_->entries_.erase(entry_);
}

size_t ClientLocks::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace corvane
