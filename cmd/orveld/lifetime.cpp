/*
 * Keeps one exit request under a mutex, and lets main run a handed-over serve loop until End
 * cancels its stop token. SIGINT and SIGTERM reach End through a thread that waits in sigwait. End
 * and Serve store their state and then notify, and Wait sleeps until a request or a loop is
 * present.
 */
#include "cmd/orveld/lifetime.h"

#include <signal.h>

#include <thread>

namespace orveld::cmd {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void Lifetime::End(int status, std::string output) {
  {
    std::lock_guard lock(mu_);
    // Later requests return before notifying or stopping, so the first status and output are kept.
    if (request_) return;
    request_ = ExitRequest{status, std::move(output)};
  }
  cv_.notify_all();
  stop_.request_stop();
}

void Lifetime::Serve(std::function<void(std::stop_token)> loop) {
  {
    std::lock_guard lock(mu_);
    // A second loop, or a loop handed over after End, is dropped.
    if (request_ || loop_) return;
    loop_ = std::move(loop);
  }
  cv_.notify_all();
}

ExitRequest Lifetime::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return request_.has_value() || loop_ != nullptr; });
  if (!request_) {
    // A copy runs: loop_ keeps what it holds alive.
    auto loop = loop_;
    lock.unlock();
    loop(stop_.get_token());
    lock.lock();
    // The loop may return before any End; Wait still blocks until a request exists.
    cv_.wait(lock, [&] { return request_.has_value(); });
  }
  return *request_;
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread(Lifetime& life) {
  // Never joined: it waits in sigwait until the process ends.
  std::thread([&life] {
    sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    life.End(kExitStopSignal);
  }).detach();
}

}  // namespace orveld::cmd
