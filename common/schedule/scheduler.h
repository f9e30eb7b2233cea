// The Scheduler puts a loaded profile into effect section by section
// (settings through the analysis service, tips, task placement runs,
// hardware checks) and starts placement runs for the Schedule call. It keeps
// no state between calls; any thread may call it, each call runs on its caller.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/ini/ini.h"
#include "common/models/json.h"
#include "common/models/setting.h"
#include "common/progress/progress.h"
#include "common/registry/checker.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::schedule {

using RespPut = models::RespPut;
using ConfigPutBody = models::ConfigPutBody;

class ScheduleManager;

class Scheduler {
 public:
  /// How one setting is sent and how the schedule manager is found; the
  /// defaults are the settings resource and the process-wide manager.
  using PutFn = std::function<Result<RespPut>(const ConfigPutBody&)>;
  using ManagerFn = std::function<Result<ScheduleManager*>()>;

  Scheduler();
  Scheduler(PutFn put, ManagerFn manager, registry::CheckerList* checkers);

  /// Reads the schedule rows (kept, not consulted). Never fails.
  Result<> Init();

  /// Starts a placement run of `strategy` on the tasks of `pids` and blocks
  /// until it ends. `save` has no effect.
  Result<> Schedule(std::string pids, std::string_view strategy, bool save,
                    progress::AckChannel* ch);

  /// Applies the groups in order; a group without a document is passed over.
  /// A "schedule" key whose run cannot start gives a "FAILED" record for the
  /// group and the walk goes on. Fails with "service init failed: <error>"
  /// when a checker cannot be prepared, after a "FAILED" record for the group.
  Result<> Active(progress::AckChannel* ch, const std::vector<std::string>& groups,
                  const std::map<std::string, ini::Document>& documents);

 private:
  void ApplySettings(progress::AckChannel* ch, const std::string& group,
                     const ini::Section& section);
  Result<> RunChecks(progress::AckChannel* ch, const std::string& group,
                     const ini::Section& section);

  std::vector<sqlstore::Schedule> schedule_;
  PutFn put_;
  ManagerFn manager_;
  registry::CheckerList* checkers_;
};

/// The process-wide Scheduler, made and initialised once (thread-safely).
Scheduler& GetScheduler();

}  // namespace orveld::schedule
