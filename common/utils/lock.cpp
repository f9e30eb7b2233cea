#include "common/utils/lock.h"

#include <chrono>

namespace orveld::utils {

// Acquire on success and release on unlock, so whatever one holder wrote is
// visible to the next one that takes the lock.
bool MutexLock::TryLock() {
  std::int32_t expected = 0;
  return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void MutexLock::Unlock() {
  std::int32_t expected = 1;
  state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                 std::memory_order_relaxed);
}

std::unique_lock<std::timed_mutex> LockUnlessCancelled(std::timed_mutex& mu, const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu, std::defer_lock);
  if (!cancelled) {
    lock.lock();
    return lock;
  }
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (cancelled()) break;
  }
  return lock;
}

bool MutexLock::IsLocked() const { return state_.load(std::memory_order_acquire) == 1; }

}  // namespace orveld::utils
