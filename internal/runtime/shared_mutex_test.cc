#include "internal/runtime/shared_mutex.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace velora {
namespace {

// Four threads take a lock that none has used before at the same moment; on mingw the
// standard library's shared mutex let several of them in at once and lost updates.
TEST(SharedMutexTest, AFreshLockTakenByManyThreadsAtOnceStaysExclusive) {
  constexpr int kRounds = 200, kThreads = 4, kIncrements = 200;
  int lost_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    SharedMutex mu;
    long count = 0;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kIncrements; ++i) {
          if (i % 2 == 0) {
            std::unique_lock<SharedMutex> lock(mu);
            ++count;
          } else {
            {
              std::shared_lock<SharedMutex> read(mu);
              (void)count;
            }
            std::unique_lock<SharedMutex> lock(mu);
            ++count;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    if (count != kThreads * kIncrements) ++lost_rounds;
  }
  EXPECT_EQ(lost_rounds, 0);
}

}  // namespace
}  // namespace velora
