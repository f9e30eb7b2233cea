// Channel<T>: a closable queue between threads. Capacity 0 is a hand-over:
// Put returns only once a receiver has taken the item (Get) or has finished
// handling it (ForEach). Any number of threads may put and receive at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orveld {

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Delivers `item`. Blocks while the buffer is full, or, with capacity 0,
  /// until a receiver took it (Get) or handled it (ForEach). false when the
  /// channel is closed before the item was taken; the item is then dropped.
  bool Put(T item) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      can_put_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(item));
      can_get_.notify_one();
      return true;
    }
    can_put_.wait(lock, [&] { return closed_ || state_ == Slot::kFree; });
    if (closed_) return false;
    slot_.emplace(std::move(item));
    state_ = Slot::kOffered;
    can_get_.notify_one();
    can_put_.wait(lock, [&] { return state_ == Slot::kDone || (closed_ && state_ == Slot::kOffered); });
    const bool delivered = state_ == Slot::kDone;
    slot_.reset();
    state_ = Slot::kFree;
    can_put_.notify_all();
    return delivered;
  }

  /// Takes the next item; nullopt once the channel is closed and drained.
  std::optional<T> Get() {
    std::unique_lock lock(mu_);
    std::optional<T> item = TakeLocked(lock);
    if (item && capacity_ == 0) Release();
    return item;
  }

  /// Takes an item that is ready now without waiting; nullopt when none is.
  std::optional<T> TryGet() {
    std::lock_guard lock(mu_);
    if (capacity_ > 0) {
      if (queue_.empty()) return std::nullopt;
      std::optional<T> item(std::move(queue_.front()));
      queue_.pop_front();
      can_put_.notify_one();
      return item;
    }
    if (state_ != Slot::kOffered) return std::nullopt;
    std::optional<T> item(std::move(*slot_));
    slot_.reset();
    Release();
    return item;
  }

  /// Receives until the channel is closed and drained, calling fn on each
  /// item; with capacity 0 the putter is released only after fn returned.
  template <class Fn>
  void ForEach(Fn&& fn) {
    for (;;) {
      std::unique_lock lock(mu_);
      std::optional<T> item = TakeLocked(lock);
      if (!item) return;
      lock.unlock();
      // The putter is released even when fn throws.
      struct ReleaseOnExit {
        Channel* ch;
        std::unique_lock<std::mutex>& lock;
        ~ReleaseOnExit() {
          if (ch->capacity_ != 0) return;
          lock.lock();
          ch->Release();
        }
      } release{this, lock};
      fn(std::move(*item));
    }
  }

  /// Ends every receive loop once the buffer is drained; later puts fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    can_put_.notify_all();
    can_get_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  enum class Slot { kFree, kOffered, kTaken, kDone };

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (capacity_ > 0) {
      can_get_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return std::nullopt;
      std::optional<T> item(std::move(queue_.front()));
      queue_.pop_front();
      can_put_.notify_one();
      return item;
    }
    can_get_.wait(lock, [&] { return closed_ || state_ == Slot::kOffered; });
    if (state_ != Slot::kOffered) return std::nullopt;
    std::optional<T> item(std::move(*slot_));
    slot_.reset();
    state_ = Slot::kTaken;
    return item;
  }

  // Lets the putter of the taken hand-over item return.
  void Release() {
    state_ = Slot::kDone;
    can_put_.notify_all();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable can_put_;
  std::condition_variable can_get_;
  bool closed_ = false;
  std::deque<T> queue_;   // capacity > 0
  std::optional<T> slot_;  // capacity 0: the item being handed over
  Slot state_ = Slot::kFree;
};

/// Puts `item` when a channel is given; a null channel means nobody listens.
template <class T>
bool Report(Channel<T>* ch, T item) {
  return ch != nullptr && ch->Put(std::move(item));
}

}  // namespace orveld
