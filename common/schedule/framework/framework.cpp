/*
 * Implements the run's cancellation signal and the periodic ticker that sleeps on it until each
 * deadline.
 */
#include "common/schedule/framework/framework.h"

#include <utility>

namespace orveld::schedule::framework {

LoadSampler::~LoadSampler() = default;
SystemFacts::~SystemFacts() = default;
Plugin::~Plugin() = default;
Ticker::~Ticker() = default;

void CancelContext::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    // Callbacks are taken out under the lock but run after it, so one may call OnCancel without
    // deadlocking; the early return above runs them once only.
    callbacks.swap(on_cancel_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
}

bool CancelContext::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, deadline, [&] { return Cancelled(); });
}

void CancelContext::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!Cancelled()) {
      on_cancel_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

PeriodicTicker::PeriodicTicker(std::chrono::steady_clock::duration period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool PeriodicTicker::Wait(CancelContext& ctx) {
  if (!ctx.SleepUntil(next_)) return false;
  const auto now = std::chrono::steady_clock::now();
  next_ += period_;
  // Period 10 s, deadline 10 s, Wait entered at 35 s: the sleep returns at once, next_ becomes 20
  // s, which is past, so it moves to 45 s and the missed ticks are dropped.
  if (next_ <= now) next_ = now + period_;
  return true;
}

}  // namespace orveld::schedule::framework
