#include "common/utils/lock.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orveld::utils {
namespace {

TEST(MutexLock, TakesOnceAndReleases) {
  MutexLock lock;
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.TryLock());
}

TEST(MutexLock, UnlockOfFreeLockKeepsItFree) {
  MutexLock lock;
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
}

// Of threads that try a free lock at the same moment, exactly one wins.
TEST(MutexLock, ExactlyOneWinnerPerRound) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  MutexLock lock;
  std::atomic<int> winners{0};
  std::vector<int> per_round(kRounds, 0);
  int round = 0;
  std::barrier start(kThreads, [&]() noexcept {});
  std::barrier end(kThreads, [&]() noexcept {
    per_round[round++] = winners.exchange(0);
    lock.Unlock();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        if (lock.TryLock()) winners.fetch_add(1);
        end.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(per_round[r], 1) << "round " << r;
}

// The lock makes its holders exclude one another: the plain counter below is
// only touched while the lock is held (a race here shows under TSan).
TEST(MutexLock, ExcludesHoldersAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kTries = 20000;
  MutexLock lock;
  long guarded = 0;
  std::atomic<bool> inside{false};
  std::atomic<long> taken{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTries; ++i) {
        if (!lock.TryLock()) continue;
        if (inside.exchange(true)) overlap = true;
        ++guarded;
        inside.store(false);
        taken.fetch_add(1, std::memory_order_relaxed);
        lock.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(guarded, taken.load());
  EXPECT_GT(guarded, 0);
  EXPECT_FALSE(lock.IsLocked());
}

TEST(TryLockGuard, ReleasesOnlyALockItTook) {
  MutexLock lock;
  {
    TryLockGuard first(lock);
    EXPECT_TRUE(first.Holds());
    {
      TryLockGuard second(lock);
      EXPECT_FALSE(second.Holds());
    }
    EXPECT_TRUE(lock.IsLocked()) << "a guard that did not take the lock released it";
  }
  EXPECT_FALSE(lock.IsLocked());
  TryLockGuard unused;
  EXPECT_FALSE(unused.Holds());
}

// A wait for a held mutex lasts while the waiter's call lives, and takes the
// mutex as soon as it is free.
TEST(LockUnlessCancelled, WaitsOnlyWhileTheCallLives) {
  std::timed_mutex mu;
  std::atomic<bool> gone{false};
  auto cancelled = [&] { return gone.load(); };
  EXPECT_TRUE(LockUnlessCancelled(mu, cancelled).owns_lock());

  // Another thread holds the mutex for a second.
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard hold(mu);
    holding = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  while (!holding) std::this_thread::yield();
  std::thread giving_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto waited = LockUnlessCancelled(mu, cancelled);
  const auto took = std::chrono::steady_clock::now() - start;
  giving_up.join();
  EXPECT_FALSE(waited.owns_lock());
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::milliseconds(900));

  // A caller that lives takes it once it is free.
  gone = false;
  EXPECT_TRUE(LockUnlessCancelled(mu, cancelled).owns_lock());
  holder.join();
}

}  // namespace
}  // namespace orveld::utils
