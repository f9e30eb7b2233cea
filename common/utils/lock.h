// A try-lock that never waits: a caller that cannot take it at once gives up
// instead of queueing. It has no owner, so any thread may release it. All
// operations are atomic and may run on any number of threads.
// Also the one wait for a mutex that ends when the waiting call is given up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orveld::utils {

class MutexLock {
 public:
  MutexLock() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  /// Takes the lock when it is free; false (at once) when it is taken.
  bool TryLock();
  /// Releases the lock; releasing a free lock leaves it free.
  void Unlock();
  /// Whether the lock is taken at the moment of the call.
  bool IsLocked() const;

 private:
  std::atomic<std::int32_t> state_{0};  // 0 free, 1 taken
};

/// Tries to take a MutexLock and, when it got it, releases it when the scope
/// ends. One guard belongs to one thread.
class TryLockGuard {
 public:
  TryLockGuard() = default;
  explicit TryLockGuard(MutexLock& lock) { Take(lock); }
  TryLockGuard(const TryLockGuard&) = delete;
  TryLockGuard& operator=(const TryLockGuard&) = delete;
  ~TryLockGuard() {
    if (held_ != nullptr) held_->Unlock();
  }

  /// TryLock of `lock`; true when this guard now holds it.
  bool Take(MutexLock& lock) {
    if (held_ == nullptr && lock.TryLock()) held_ = &lock;
    return held_ == &lock;
  }
  bool Holds() const { return held_ != nullptr; }

 private:
  MutexLock* held_ = nullptr;
};

/// Takes `mu` unless `cancelled` says first that the waiting call was given
/// up; it is asked every 20 ms while another holder keeps `mu`. The lock
/// returned does not own `mu` when the wait was given up. An empty
/// `cancelled` waits for as long as it takes.
std::unique_lock<std::timed_mutex> LockUnlessCancelled(std::timed_mutex& mu, const std::function<bool()>& cancelled);

}  // namespace orveld::utils
