#include "registry/client_locks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace corvane {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

TEST(ClientLocksTest, OtherClientsDoNotWait) {
  ClientLocks locks;
  ClientLocks::Held a = locks.Lock("client-a");
  // Any number of other clients take their own lock while client-a holds its.
  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) ClientLocks::Held held = locks.Lock("other-" + std::to_string(i));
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
        ClientLocks::Held held = locks.Lock("same");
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

}  // namespace
}  // namespace corvane
