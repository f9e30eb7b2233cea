// The end of the daemon process: threads ask for it with an exit status, the
// first request wins, and main alone waits for it and ends the process. Main
// also runs the serve loop that start-up hands over, until the end is asked.
// End and Serve may be called from any thread; Wait only from main.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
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
  /// Asks for the end and stops the serve loop; requests after the first
  /// are ignored.
  void End(int status, std::string output = {});
  /// Hands `loop` to Wait, which runs it with a token that End requests. The
  /// loop and what it holds are never destroyed: the process ends first.
  void Serve(std::function<void(std::stop_token)> loop);
  /// Runs the handed-over loop, if any, then blocks until the first request
  /// and returns it.
  ExitRequest Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ExitRequest> request_;
  std::function<void(std::stop_token)> loop_;
  std::stop_source stop_;
};

/// Blocks SIGINT and SIGTERM in the calling thread; main calls it before any
/// other thread exists, so every thread and the signal thread inherit it.
void BlockStopSignals();

/// Starts the one thread that takes SIGINT and SIGTERM with sigwait and asks
/// `life` for the end with kExitStopSignal. It lives as long as the process.
void StartSignalThread(Lifetime& life);

}  // namespace orveld::cmd
