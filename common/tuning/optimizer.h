// One parameter search of a tuning project against the engine's optimizer:
// the search state, its steps, the tuning log and restore file, and the replay
// of a peer node's commands. An Optimizer belongs to one Tuning conversation
// and is used only from that conversation's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/channel.h"
#include "common/base/error.h"
#include "common/models/optimizer.h"
#include "common/project/project.h"
#include "profile.pb.h"

namespace orveld::tuning {

/// Messages of a search to the client. Capacity 0: every put waits until the
/// conversation's forwarding task has taken the message.
using MessageQueue = Channel<::profile::TuningMessage>;
/// End-of-search signal (the value 1). Capacity 1, so the signal never waits.
using StopQueue = Channel<int>;

inline constexpr std::string_view kTuningDir = "/var/orveld";

/// Where a search reads its projects and keeps its log and restore files.
/// The defaults are the daemon's own; tests point them at temporary trees.
struct OptimizerPaths {
  std::string project_dir = std::string(project::kProjectDir);
  std::string tuning_dir = std::string(kTuningDir);
};

struct Optimizer {
  std::shared_ptr<project::YamlPrjSvr> Prj;
  /// Iteration count at a start, benchmark detail, or a replay's commands.
  std::string Content;
  std::int64_t Iter = 0;
  std::int32_t MaxIter = 0;
  std::int32_t FeatureFilterIters = 0;
  std::int32_t SplitCount = 0;
  std::int32_t RandomStarts = 0;
  std::string OptimizerPutURL;
  /// The best set that this search applied and had evaluated, its detail and
  /// its value; empty until one was. The search ends with this set.
  std::string FinalSet;
  std::string FinalEval;
  std::optional<double> FinalValue;
  std::string Engine;
  std::string FeatureFilterEngine;
  std::string TuningFile;
  /// The client's summed evaluation of the current iteration, name=value.
  std::string Evaluations;
  double MinEvalSum = 0;
  std::string EvalMinArray;
  std::string EvalBase;
  /// The last reply of the optimizer task; empty before the first one and
  /// after a failed report.
  std::optional<models::RespPutBody> RespPutIns;
  std::string StartIterTime;
  std::string InitConfig;
  double TotalTime = 0;
  double Percentage = 0;
  bool BackupFlag = false;
  bool FeatureFilter = false;
  bool Restart = false;
  bool FeatureFilterEnable = false;
  /// The knobs of the open task: every proposal names each of them.
  std::vector<std::string> TaskKnobs;
  /// The open task's iteration count, the iteration it started from, and the
  /// client's answers to its proposals so far: the task ends once
  /// TaskStart + Answered reaches TaskIters, whatever the engine says.
  std::int32_t TaskIters = 0;
  std::int64_t TaskStart = 0;
  std::int64_t Answered = 0;
  /// The set under evaluation was applied by this search (not refused by a
  /// relation).
  bool Applied = false;
  /// A BenchMark or Threshold request waits for the client's answer.
  bool ProposalOut = false;
  /// Whether the conversation's call has ended (cancelled, or past its
  /// deadline); nothing is applied once it says so. Empty: never.
  std::function<bool()> Cancelled;

  OptimizerPaths paths;

  /// Starts the search: iteration count from Content, log, backup (once per
  /// optimizer), optimizer task, first step.
  Result<> InitTuned(MessageQueue* msgs, StopQueue* stop);
  /// Starts one feature-selection cycle (backs up like InitTuned).
  Result<> InitFeatureSel(MessageQueue* msgs, StopQueue* stop);
  /// One step: log and report the evaluation, apply the next proposal (or
  /// finish with the best applied set and delete the task).
  Result<> DynamicTuned(MessageQueue* msgs, StopQueue* stop);
  /// Deletes the open optimizer task, if any.
  Result<> DeleteTask();

  /// Starts the log; backs up once per optimizer.
  Result<> startLogAndBackup(MessageQueue* msgs);
  Result<> createOptimizerTask(MessageQueue* msgs, std::int32_t iters, std::string_view engine);
  /// Puts a set onto the system: its scripts, the workload restart and the
  /// replay of both on the other nodes, each step only while the call runs.
  Result<> applySet(std::string_view set, const project::CommandEnv& env);
  /// Fails once Cancelled says the call has ended.
  Result<> stillRunning() const;
  /// Whether Cancelled says the call has ended.
  bool callEnded() const { return Cancelled && Cancelled(); }
  /// Marks the parameters that the ranking drops as skipped; returns the kept
  /// ones as "name:weight" items joined by ",".
  Result<std::string> filterParams();

  // Tuning log and restore file.
  /// Creates the tuning directory, sets TuningFile and appends the header.
  Result<> StartLog();
  /// Appends the evaluated iteration and returns its value text.
  Result<std::string> evalParsing();
  /// Rebuilds the search history from the log into `body`'s Xref and Yref.
  Result<> readTuningLog(models::OptimizerPostBody& body);
  /// Whether the project has a non-skipped parameter of that (trimmed) name.
  bool active(std::string_view name) const;
  /// Saves every parameter's current value in the restore file.
  Result<> Backup(MessageQueue* msgs);
  /// Puts the saved values back and replays the commands on the other nodes.
  Result<> RestoreConfigTuned(MessageQueue* msgs);

  /// Runs the commands a peer node sent (Content, joined by ",") and answers
  /// Ending.
  Result<> SyncTunedNode(MessageQueue* msgs);
};

/// Finds the projects named in `names` (a comma list) and gives them to `o`.
Result<> CheckServerPrj(std::string_view names, Optimizer& o);

/// Deletes an optimizer task by its URL, within the clean-up limit. A URL
/// whose delete failed is kept (process-wide) for DeletePendingTasks.
Result<> deleteTask(std::string_view url);
/// Deletes again the tasks whose delete failed; any thread.
void DeletePendingTasks();
/// The task URLs kept for DeletePendingTasks, oldest first; any thread.
std::vector<std::string> PendingTaskDeletes();
/// Drops the kept task URLs without deleting them (for tests).
void ForgetPendingTaskDeletes();

}  // namespace orveld::tuning
