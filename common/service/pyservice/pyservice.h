// The "pyengine" daemon service: starts the local analysis service as a child
// in its own process group, logs its output, and reports to the frame when
// the child cannot start or fails. Run is called once, on its own thread; the
// stop request may come from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "common/base/error.h"
#include "common/base/fd.h"
#include "common/registry/registry.h"

namespace orveld::pyservice {

inline constexpr const char* kServiceName = "pyengine";
/// Records the running analysis service's process group; held locked by the
/// daemon that started it for as long as that daemon lives.
inline constexpr const char* kGroupFile = "/run/orveld/analysis.pgid";
/// The daemon's exit status when the analysis service cannot start or fails.
inline constexpr int kFailedStatus = 255;

/// "python3 /usr/libexec/orveld/analysis/app_rest.py /etc/orveld/orveld.cnf"
std::string DefaultCommand();

class PyEngine final : public registry::DaemonInstance, public registry::BackgroundService {
 public:
  PyEngine();
  /// `command` is run by "sh -c"; its group is recorded in `group_file`.
  explicit PyEngine(std::string command, std::string group_file = kGroupFile);
  ~PyEngine() override;

  void Set(config::Cfg* cfg) override;
  Result<> Init() override;
  /// Called once, from Run's thread, with kFailedStatus when the child could
  /// not start or ended with an error: the daemon must end. Set before Run.
  void OnFailure(std::function<void(int status)> report);
  /// Ends what an earlier, dead daemon left of the analysis service, then
  /// supervises the child. Returns once the child exited with status 0 and
  /// its output ended, once a stop request has killed the child's group, or
  /// after a failure was reported (without a failure handler the failure is
  /// returned instead).
  Result<> Run(std::stop_token stop) override;

 private:
  config::Cfg* cfg_ = nullptr;
  std::string command_;
  std::string group_file_;
  UniqueFd group_fd_;  // locked while this daemon lives
  std::function<void(int)> report_;
  std::mutex mu_;      // guards pgid_ against the stop request
  pid_t pgid_ = 0;
  bool stopping_ = false;
};

std::unique_ptr<registry::DaemonInstance> NewPyEngine();

/// Takes the lock of `group_file` (creating the file, mode 0600, and its
/// directory, mode 0750) and returns its descriptor; -1 when a live daemon
/// holds it. When the lock is taken and the recorded group still runs "sh -c
/// `command`" it is sent SIGKILL, and the call returns once the group is gone
/// (at most a few seconds).
Result<int> EndLeftoverGroup(const std::string& group_file, const std::string& command);

}  // namespace orveld::pyservice
