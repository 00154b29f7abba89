// A few threads for the calls whose operations may wait (for eDoklady, for a client's lock),
// so that they never hold the gRPC server's own threads, which every other call needs.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"

namespace corvane {

// Thread-safe. Tasks run in the order posted, each on one of the pool's threads.
class CallPool {
 public:
  using Task = absl::AnyInvocable<void() &&>;

  explicit CallPool(int threads);
  // Runs every task posted before, then ends the threads.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  void Post(Task task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable posted_;
  std::deque<Task> tasks_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace corvane
