#include "registry/client_locks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace corvane {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

TEST(ClientLocksTest, OtherClientsDoNotWait) {
  ClientLocks locks;
  absl::StatusOr<ClientLocks::Held> a = locks.Lock("client-a");
  ASSERT_TRUE(a.ok());
  // Any number of other clients take their own lock while client-a holds its.
  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      const absl::StatusOr<ClientLocks::Held> held = locks.Lock("other-" + std::to_string(i));
      EXPECT_TRUE(held.ok());
    }
  });
  EXPECT_EQ(others.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(locks.Active(), 1u) << "only the held lock remains";
}

TEST(ClientLocksTest, OneClientsCallsRunOneAfterTheOther) {
  ClientLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {  // waiters come and go while the lock is held
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const absl::StatusOr<ClientLocks::Held> held = locks.Lock("same");
        ASSERT_TRUE(held.ok());
        const int now = ++inside;
        if (now > most) most = now;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.Active(), 0u) << "nothing is kept for a client without a call";
}

// A caller waits for a busy client no longer than its deadline, and the lock it gave up on
// is neither taken nor kept for it.
TEST(ClientLocksTest, WaitEndsAtTheCallersDeadline) {
  ClientLocks locks;
  std::optional<absl::StatusOr<ClientLocks::Held>> holder(locks.Lock("same"));
  ASSERT_TRUE(holder->ok());
  auto waiter = std::async(std::launch::async, [&] {
    return locks.Lock("same", std::chrono::steady_clock::now() + std::chrono::milliseconds(50))
        .status();
  });
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  const absl::Status busy = waiter.get();
  EXPECT_TRUE(absl::IsUnavailable(busy));
  EXPECT_EQ(busy.message(), "client busy: another call of client same is still running");
  EXPECT_EQ(locks.Active(), 1u) << "only the holder's lock remains";

  // A deadline that passed already still takes a free lock: only a wait is refused.
  holder.reset();
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(locks.Lock("same", past).ok());
  EXPECT_TRUE(locks.Lock("other", past).ok());
  EXPECT_EQ(locks.Active(), 0u);
}

// A waiter whose deadline lies beyond the holder's release gets the lock.
TEST(ClientLocksTest, WaiterGetsTheLockReleasedBeforeItsDeadline) {
  ClientLocks locks;
  std::optional<absl::StatusOr<ClientLocks::Held>> holder(locks.Lock("same"));
  ASSERT_TRUE(holder->ok());
  auto waiter = std::async(std::launch::async, [&] {
    return locks.Lock("same", std::chrono::steady_clock::now() + kBound).ok();
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  holder.reset();
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// Past the most waiting calls a client's next call is refused at once, while the others
// still wait.
TEST(ClientLocksTest, TooManyWaitingCallsAreRefusedAtOnce) {
  ClientLocks locks;
  std::optional<absl::StatusOr<ClientLocks::Held>> holder(locks.Lock("same"));
  ASSERT_TRUE(holder->ok());
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < ClientLocks::kMostWaiting; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return locks.Lock("same").ok(); }));
  }
  while (locks.Calls("same") < 1 + ClientLocks::kMostWaiting) std::this_thread::yield();
  // Without the bound this call would wait as long as the others.
  EXPECT_EQ(locks.Lock("same").status().message(),
            "client busy: another call of client same is still running");
  for (std::future<bool>& w : waiters) {
    EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(locks.Calls("same"), 1 + ClientLocks::kMostWaiting) << "the refused one left";
  EXPECT_TRUE(locks.Lock("other").ok()) << "other clients are not held back";
  holder.reset();
  for (std::future<bool>& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_EQ(locks.Active(), 0u);
}

// A call that waits is a queued continuation, not a waiting thread: Lock returns at once,
// and the continuation gets the lock on the thread that releases it, or the "client busy"
// error once its deadline has passed.
TEST(ClientLocksTest, WaitingCallHoldsNoThread) {
  using std::chrono::milliseconds;
  ClientLocks locks;
  std::optional<absl::StatusOr<ClientLocks::Held>> holder(locks.Lock("same"));
  ASSERT_TRUE(holder->ok());
  std::promise<absl::Status> late_outcome;
  std::promise<std::thread::id> granted_on;
  std::optional<absl::StatusOr<ClientLocks::Held>> second;
  const auto now = std::chrono::steady_clock::now();
  // Queued first, with a short deadline: its wait ends before the holder lets go.
  locks.Lock("same", now + milliseconds(50), [&](absl::StatusOr<ClientLocks::Held> held) {
    late_outcome.set_value(held.status());
  });
  locks.Lock("same", now + kBound, [&](absl::StatusOr<ClientLocks::Held> held) {
    second.emplace(std::move(held));
    granted_on.set_value(std::this_thread::get_id());
  });
  EXPECT_EQ(locks.Calls("same"), 3) << "both wait, and Lock returned for each";
  std::future<absl::Status> late = late_outcome.get_future();
  ASSERT_EQ(late.wait_for(kBound), std::future_status::ready);
  const absl::Status busy = late.get();
  EXPECT_TRUE(absl::IsUnavailable(busy));
  EXPECT_EQ(busy.message(), "client busy: another call of client same is still running");
  EXPECT_EQ(locks.Calls("same"), 2) << "the ended wait left";

  std::future<std::thread::id> on = granted_on.get_future();
  EXPECT_EQ(on.wait_for(milliseconds(20)), std::future_status::timeout);
  holder.reset();
  ASSERT_EQ(on.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(on.get(), std::this_thread::get_id()) << "handed over by the releasing thread";
  ASSERT_TRUE(second.has_value() && second->ok());
  EXPECT_EQ(locks.Calls("same"), 1);
  second.reset();
  EXPECT_EQ(locks.Active(), 0u);
}

}  // namespace
}  // namespace corvane
