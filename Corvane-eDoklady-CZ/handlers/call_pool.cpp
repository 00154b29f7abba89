/*
 * Each pool thread loops in Work, which waits on posted_ for the queue that Post fills and ends
 * only when stopping_ is set and the queue is empty.
 */
#include "handlers/call_pool.h"

#include <utility>

namespace corvane {

CallPool::CallPool(int threads) {
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

CallPool::~CallPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  posted_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CallPool::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_one();
}

void CallPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    posted_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released while the task runs, so that the other threads can take tasks and the task itself
    // may call Post.
    lock.unlock();
    std::move(task)();
    lock.lock();
  }
}

}  // namespace corvane
