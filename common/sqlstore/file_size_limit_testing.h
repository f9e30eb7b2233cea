// Test helper: caps the size of every file the test process writes while it
// is alive, so a test feeding an endless source (a device) to a copy fails
// with "File too large" instead of filling the disk. One at a time, on the
// test's main thread.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace orveld::sqlstore {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &capped);
    saved_signal_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, saved_signal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t saved_signal_ = SIG_DFL;
};

}  // namespace orveld::sqlstore
