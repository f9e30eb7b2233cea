// The daemon's list of hardware checkers and the one routine that prepares
// and runs them. The plug-in registers its checkers while it is opened;
// profile activation, the profile check and the initial environment check
// read the list later. Every function here is thread-safe.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/progress/progress.h"

namespace orveld::registry {

/// A checker: Init prepares what Check reads (its description file).
class CheckerInstance {
 public:
  virtual ~CheckerInstance();
  virtual Result<> Init() = 0;
};

/// Offered by a checker that reports findings. A null channel means nobody
/// listens; the check still runs and returns its error.
class CheckService {
 public:
  virtual ~CheckService();
  virtual Result<> Check(progress::AckChannel* progress) = 0;
};

/// Offered by a checker that the initial environment check passes over and
/// that only a profile's "check" section runs.
class DisabledService {
 public:
  virtual ~DisabledService();
  virtual bool IsCheckDisabled() const = 0;
};

struct CheckerService {
  std::string Name;
  std::unique_ptr<CheckerInstance> Instance;
};

/// An append-only list of checkers in registration order. Records are never
/// removed or moved, so the pointers handed out stay valid for the list's
/// life; appends and reads may run on any threads at once.
class CheckerList {
 public:
  /// Appends a record; a name already present is added again.
  void Register(std::string name, std::unique_ptr<CheckerInstance> instance);
  /// The records in registration order, as of this call.
  std::vector<const CheckerService*> Services() const;

 private:
  mutable std::mutex mu_;
  std::deque<CheckerService> services_;
};

/// The process-wide list (it lives in the executable; the plug-in uses it).
CheckerList& checkerServices();

/// Appends to the process-wide list.
void RegisterCheckerService(std::string name, std::unique_ptr<CheckerInstance> instance);

/// The process-wide list's records in registration order.
std::vector<const CheckerService*> CheckerServices();

/// true only when the instance offers DisabledService and it answers true.
bool IsCheckDisabled(const CheckerInstance& instance);

/// Who runs the checkers, which decides which of them are run after all are
/// initialised, and the log line of each initialisation.
enum class CheckerPass {
  /// The initial environment check: the checkers not switched off.
  kEnvironment,
  /// A profile's "check" section while the profile is applied: only the
  /// checkers switched off for the initial check.
  kProfileSection,
  /// The same during the check of the active profile.
  kProfileCheck,
};

/// Initialises every checker of `list` in order, then runs Check, reporting
/// on `ch`, of each that offers it and that `pass` selects. The first failing
/// Init ends it with "service init failed: %v" before anything is checked; a
/// failing Check is logged and the others still run.
Result<> InitAndRunCheckers(const CheckerList& list, progress::AckChannel* ch, CheckerPass pass);

}  // namespace orveld::registry
