// The schedule manager: holds the placement strategies, makes one scheduler
// per placement request and runs at most one of them at a time, ticking every
// 10 s until the run is cancelled by a request for another strategy or none
// of its tasks is left. Any thread may request; each requester blocks while
// its own run lasts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/progress/progress.h"
#include "common/schedule/framework/framework.h"
#include "common/schedule/plugins/plugins.h"

namespace orveld::schedule {

struct scheduleOption {
  bool save = false;  // carried, not used
  progress::AckChannel* ch = nullptr;
};
using Option = std::function<void(scheduleOption&)>;
Option WithChannel(progress::AckChannel* ch);

/// Limits a pid list is checked against.
struct PidLimits {
  std::uint64_t pid_max = 4194304;     // largest thread id plus one
  std::size_t max_tasks = 4194304;     // most tasks one list may name
};

/// The limits of this machine: kernel/pid_max and kernel/threads-max under
/// `proc_dir`; the defaults where a file is unreadable.
PidLimits ReadPidLimits(const std::string& proc_dir);

/// Parses "100,200-202" into 100 200 201 202. A piece without "-" must be a
/// decimal number; in a range a part that is not a number counts as 0, and a
/// range whose end is below its start gives nothing. Every id must lie in
/// 1..pid_max-1 and the list may hold at most max_tasks ids. The error text
/// is the cause alone (the caller prefixes it).
Result<std::vector<std::uint64_t>> ParsePids(std::string_view text, const PidLimits& limits);

/// One placement request.
class GeneralScheduler {
 public:
  GeneralScheduler(std::string strategy, std::string pids, framework::Plugin* plugin,
                   progress::AckChannel* ch)
      : strategy_(std::move(strategy)), pids_(std::move(pids)), plugin_(plugin), ch_(ch) {}

  const std::string& Name() const { return strategy_; }
  void Stop() { ctx_.Cancel(); }
  framework::CancelContext& Context() { return ctx_; }

 private:
  friend class ScheduleManager;
  std::string strategy_;
  std::string pids_;
  framework::CancelContext ctx_;
  framework::Plugin* plugin_;
  progress::AckChannel* ch_;
};

class ScheduleManager {
 public:
  /// `env` names the tree, sampler, facts, affinity setter and ticker used
  /// by every run; they must outlive the manager.
  explicit ScheduleManager(framework::Env env, PidLimits limits = {});

  /// Makes the strategies of `table`; "init plugin <name> fail:<error>" when
  /// one cannot be made. Does not build the tree: the caller has done so.
  Result<> Init(const plugins::Registry& table = plugins::PluginTables());

  /// A scheduler for the strategy and pid list; "strategy not support : <name>"
  /// for a strategy the manager does not hold.
  Result<std::shared_ptr<GeneralScheduler>> New(std::string_view strategy, std::string pids,
                                                const std::vector<Option>& options = {});

  /// Installs `s`. While a run of the same strategy is installed, `s` is
  /// dropped; a scheduler of another strategy is cancelled and replaced.
  /// Returns whether `s` was installed.
  bool Submit(std::shared_ptr<GeneralScheduler> s);

  /// Runs `s` on the calling thread once the previous run has ended, and
  /// returns when it ends: no error when it was replaced or none of its
  /// tasks is left. Returns at once when `s` is not (or no longer) the
  /// installed scheduler.
  Result<> Start(const std::shared_ptr<GeneralScheduler>& s);

  /// Cancels and removes the installed scheduler while one runs.
  void Stop();
  bool IsRunning() const;

  /// The strategy object of a name, nullptr when unknown (tests).
  framework::Plugin* PluginFor(std::string_view name) const;

  /// One tick of a run of `s` over `tasks`: drops the tasks that are gone
  /// (one log line for all of them), refreshes the loads, lets the strategy
  /// choose and binds what moved. False when no task is left. Only the running task (or a measurement with
  /// no run going on) may call it.
  bool Tick(GeneralScheduler& s, framework::TaskList& tasks, bool first);

 private:
  Result<> Run(GeneralScheduler& s);
  void UpdateNodeLoad();
  bool TaskExists(std::uint64_t tid) const;
  /// Removes the tasks whose id is in `gone` from the list, the sampler and
  /// the bind table (lowering the bound node's count), and appends each
  /// removed id once to `dropped`.
  void DropTasks(framework::TaskList& tasks, const std::vector<std::uint64_t>& gone,
                 std::vector<std::uint64_t>& dropped);
  /// Binds what moved; returns the ids whose bind failed because they are gone.
  std::vector<std::uint64_t> bindTaskToTopoNode(framework::TaskList& tasks);
  Result<> setTaskAffinity(std::uint64_t tid, framework::Node& node);

  mutable std::mutex mu_;
  std::condition_variable ended_;
  GeneralScheduler* running_ = nullptr;  // the scheduler whose run is going on
  std::shared_ptr<GeneralScheduler> scheduler_;
  std::map<std::string, std::unique_ptr<framework::Plugin>, std::less<>> plugins_;

  // Used only by the running task.
  framework::Env env_;
  PidLimits limits_;
  std::unordered_map<std::uint64_t, framework::Node*> bindTaskMap_;
};

/// The process-wide manager, made once (thread-safely) on the first call,
/// which also builds the process-wide topology tree; later calls return it
/// and no error. When creation fails, that error is returned by every call.
Result<ScheduleManager*> GetScheduleManager();

}  // namespace orveld::schedule
