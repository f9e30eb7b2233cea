#include "common/utils/lock.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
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
// mutex as soon as it is free. The holder keeps the mutex until it is told to
// let go, so nothing here depends on how fast the machine is.
TEST(LockUnlessCancelled, WaitsOnlyWhileTheCallLives) {
  std::timed_mutex mu;
  EXPECT_TRUE(LockUnlessCancelled(mu, [] { return true; }).owns_lock()) << "a free mutex is taken at once";

  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool let_go = false;
  std::thread holder([&] {
    std::unique_lock hold(mu);
    std::unique_lock lock(m);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
  });
  auto release = [&] {
    {
      std::lock_guard lock(m);
      let_go = true;
    }
    cv.notify_all();
  };
  struct Join {
    std::thread& t;
    std::function<void()> release;
    ~Join() {
      release();
      t.join();
    }
  } join{holder, release};
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding; });
  }

  // The waiter asks again and again while the mutex is held, and gives up
  // when its call is gone: here at the third asking, the holder still holding.
  int asked = 0;
  auto waited = LockUnlessCancelled(mu, [&] { return ++asked == 3; });
  EXPECT_FALSE(waited.owns_lock());
  EXPECT_EQ(asked, 3) << "the waiter went on asking after its call was gone";

  // A caller that lives waits, and takes the mutex once it is free: the
  // holder lets go only after the waiter has asked.
  std::atomic<int> asked_live{0};
  auto taken = LockUnlessCancelled(mu, [&] {
    if (asked_live.fetch_add(1) == 0) release();
    return false;
  });
  EXPECT_TRUE(taken.owns_lock());
  EXPECT_GE(asked_live.load(), 1);
}

}  // namespace
}  // namespace orveld::utils
