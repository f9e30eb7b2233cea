// The "pyengine" daemon service: starts the local analysis service as a child
// in its own process group, logs its output, and ends the daemon when the
// child fails or SIGINT/SIGTERM arrives. Run is called once, on its own thread.
#pragma once

#include <memory>
#include <string>

#include "common/base/error.h"
#include "common/registry/registry.h"

namespace orveld::pyservice {

inline constexpr const char* kServiceName = "pyengine";

/// "python3 /usr/libexec/orveld/analysis/app_rest.py /etc/orveld/orveld.cnf"
std::string DefaultCommand();

class PyEngine final : public registry::DaemonInstance, public registry::BackgroundService {
 public:
  PyEngine();
  /// `command` is run by "sh -c". Without `watch_signals` no signal watcher is
  /// started (for callers that keep SIGINT/SIGTERM to themselves).
  explicit PyEngine(std::string command, bool watch_signals = true);

  void Set(config::Cfg* cfg) override;
  Result<> Init() override;
  /// Supervises the child. Returns success once it exited with status 0 and
  /// its output streams ended; every other outcome ends the process with 255.
  Result<> Run() override;

 private:
  config::Cfg* cfg_ = nullptr;
  std::string command_;
  bool watch_signals_;
};

std::unique_ptr<registry::DaemonInstance> NewPyEngine();

/// Starts, once per process, the thread that takes SIGINT and SIGTERM with
/// sigwait, kills the child's process group and exits with 255. Every thread
/// of the process must have both signals blocked (main blocks them first).
Result<> StartSignalWatcher();

}  // namespace orveld::pyservice
