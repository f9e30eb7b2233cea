// Starting child processes: the daemon's one way to run another program
// (posix_spawn, never fork). The child gets an empty signal mask, default
// SIGINT/SIGTERM/SIGPIPE handling, /dev/null as standard input and no
// descriptor of the daemon other than its standard output and error.
// All functions are safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/base/error.h"

namespace orveld {

enum class ChildOutput {
  kInherit,   // the child writes to the daemon's standard output and error
  kSeparate,  // one pipe for standard output, one for standard error
  kCombined,  // standard output and error share one pipe
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  // "NAME=value" entries added to the inherited environment (replacing an
  // inherited entry of the same name), for the child only.
  std::vector<std::string> env;
  bool own_process_group = false;  // the child leads a new group (pgid = pid)
  ChildOutput output = ChildOutput::kInherit;
};

/// A started child. The caller owns the read ends (close-on-exec, -1 when not
/// piped) and must Wait for the pid.
struct SpawnedChild {
  pid_t pid = -1;
  int out_fd = -1;  // standard output, or both streams with kCombined
  int err_fd = -1;  // standard error with kSeparate
};

/// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code; -1 when ended by a signal
  int signal = 0;  // terminating signal; 0 when it exited
  bool core_dumped = false;

  bool Success() const { return signal == 0 && code == 0; }
  /// "exit status 3", "signal: killed"; empty on success.
  std::string Text() const;
  /// Success, or an error carrying Text().
  Result<> AsResult() const;
};

Result<SpawnedChild> Spawn(const SpawnOptions& options);

/// Reaps the child. Fails only when waiting itself fails.
Result<ExitStatus> Wait(pid_t pid);

struct CommandOutput {
  std::string output;  // standard output and error, interleaved
  ExitStatus status;
};

/// Runs argv to its end and collects its combined output. A non-zero exit is
/// not an error here: it is in `status`.
Result<CommandOutput> RunCombined(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env = {});

}  // namespace orveld
