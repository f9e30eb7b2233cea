// The end of the daemon process: threads ask for it with an exit status, the
// first request wins, and main alone waits for it and ends the process. End
// may be called from any thread; Wait only from main.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace orveld::cmd {

inline constexpr int kExitStartFailed = 1;    // start-up errors, listen and serve failures
inline constexpr int kExitStopSignal = 255;   // SIGINT or SIGTERM

struct ExitRequest {
  int status = 0;
  std::string output;  // printed to standard output before the end
};

class Lifetime {
 public:
  /// Asks for the end; requests after the first are ignored.
  void End(int status, std::string output = {});
  /// Blocks until the first request and returns it.
  ExitRequest Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitRequest> request_;
};

/// Blocks SIGINT and SIGTERM in the calling thread; main calls it before any
/// other thread exists, so every thread and the signal thread inherit it.
void BlockStopSignals();

/// Starts the one thread that takes SIGINT and SIGTERM with sigwait and asks
/// `life` for the end with kExitStopSignal. It lives as long as the process.
void StartSignalThread(Lifetime& life);

}  // namespace orveld::cmd
