/*
 * Turns a strategy name and a pid list into placement runs and lets only one run at a time. New
 * wraps a registered plugin in a GeneralScheduler; Submit makes it the current scheduler under
 * mu_, stopping any predecessor. Start waits until no run is active, then calls Run outside the
 * lock, so Submit and Stop can cancel it. Each tick drops ended tasks, copies fresh CPU loads into
 * the tree, lets the plugin pick (first tick) or adjust nodes, and binds changed tasks.
 * bindTaskMap_ remembers each task's bound node, so unchanged tasks are not rebound and bind
 * counts are released on drop.
 */
#include "common/schedule/manager.h"

#include <fstream>
#include <mutex>
#include <span>
#include <unordered_set>
#include <utility>

#include "common/base/format.h"
#include "common/base/number.h"
#include "common/log/log.h"
#include "common/utils/utils.h"

namespace orveld::schedule {

using framework::Node;
using framework::TaskList;

// New applies options in order, so a later channel option overrides an earlier one.
Option WithChannel(progress::AckChannel* ch) {
  return [ch](scheduleOption& o) { o.ch = ch; };
}

namespace {

// Conversion as the error texts show it: the whole piece must be decimal.
Result<std::uint64_t> ParseUint(std::string_view s) {
  auto v = ParseNumber<std::uint64_t>(s);
  if (!v) return Errf("strconv.ParseUint: {}", v.error().message());
  return v;
}

// An unreadable file, a non-number or zero all give the fallback.
std::uint64_t ReadNumber(const std::string& path, std::uint64_t fallback) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (in >> v && v > 0) return v;
  return fallback;
}

// The tasks one tick dropped, in one line however many they are: a run over
// a wide pid range may lose all of them at once.
void LogDropped(const std::string& scheduler, const std::vector<std::uint64_t>& tids) {
  constexpr std::size_t kShown = 8;
  if (tids.empty()) return;
  if (tids.size() == 1) {
    log::Infof("task {} is gone, dropped from the scheduler {}", tids[0], scheduler);
    return;
  }
  // Ten ids log the count, the first eight and " ...".
  const std::span<const std::uint64_t> shown(tids.data(), std::min(tids.size(), kShown));
  log::Infof("{} tasks are gone, dropped from the scheduler {}: {}{}", tids.size(), scheduler,
             ListText(shown), tids.size() > kShown ? " ..." : "");
}

}  // namespace

PidLimits ReadPidLimits(const std::string& proc_dir) {
  PidLimits limits;
  std::string dir = proc_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // Each limit keeps its default when its file is unusable; max_tasks is then capped by pid_max,
  // so pid_max 32768 with threads-max 100000 allows 32768 tasks.
  limits.pid_max = ReadNumber(dir + "sys/kernel/pid_max", limits.pid_max);
  limits.max_tasks = static_cast<std::size_t>(
      std::min<std::uint64_t>(limits.pid_max, ReadNumber(dir + "sys/kernel/threads-max",
                                                         limits.max_tasks)));
  return limits;
}

Result<std::vector<std::uint64_t>> ParsePids(std::string_view text, const PidLimits& limits) {
  std::vector<std::uint64_t> pids;
  // Pids must lie in 1..pid_max-1, and the piece's count (last - first + 1) must fit the room left
  // under max_tasks: with max_tasks 4 and one pid taken, "2-5" needs 4 and fails. Checking before
  // every push keeps pids.size() at most max_tasks, so the subtraction never wraps.
  auto check = [&](std::uint64_t first, std::uint64_t last) -> Result<> {
    if (first < 1 || last >= limits.pid_max) {
      return Errf("pid {} is out of range 1-{}", first < 1 ? first : last, limits.pid_max - 1);
    }
    if (last - first >= limits.max_tasks - pids.size()) {
      return Errf("more than {} pids", limits.max_tasks);
    }
    return {};
  };
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    const std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      auto pid = ParseUint(piece);
      if (!pid) return Err(std::move(pid.error()));
      if (auto ok = check(*pid, *pid); !ok) return Err(std::move(ok.error()));
      pids.push_back(*pid);
    } else {
      // The last pid stops at any second dash, so "3-5-9" gives 3, 4, 5; an end that does not
      // parse becomes 0, so "x-4" fails as pid 0 out of range, while a reversed range such as
      // "5-3" adds nothing.
      std::string_view second = piece.substr(dash + 1);
      second = second.substr(0, second.find('-'));
      const std::uint64_t first = ParseUint(piece.substr(0, dash)).value_or(0);
      const std::uint64_t last = ParseUint(second).value_or(0);
      if (first <= last) {
        if (auto ok = check(first, last); !ok) return Err(std::move(ok.error()));
        for (std::uint64_t p = first;; ++p) {
          pids.push_back(p);
          if (p == last) break;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return pids;
}

ScheduleManager::ScheduleManager(framework::Env env, PidLimits limits)
    : env_(std::move(env)), limits_(limits) {}

// Rebuilds the plugin table; the first factory that fails ends it, and the plugins made before it
// are kept.
Result<> ScheduleManager::Init(const plugins::Registry& table) {
  plugins_.clear();
  for (const auto& [name, make] : table) {
    auto plugin = make(env_);
    if (!plugin) return Errf("init plugin {} fail:{}", name, plugin.error());
    plugins_.emplace(name, std::move(*plugin));
  }
  return {};
}

framework::Plugin* ScheduleManager::PluginFor(std::string_view name) const {
  auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second.get();
}

Result<std::shared_ptr<GeneralScheduler>> ScheduleManager::New(std::string_view strategy,
                                                               std::string pids,
                                                               const std::vector<Option>& options) {
  scheduleOption opts;
  for (const auto& option : options) option(opts);
  framework::Plugin* plugin = PluginFor(strategy);
  // The scheduler borrows the manager-owned plugin; nothing runs until it is submitted and
  // started.
  if (plugin == nullptr) return Errf("strategy not support : {}", strategy);
  return std::make_shared<GeneralScheduler>(std::string(strategy), std::move(pids), plugin,
                                            opts.ch);
}

bool ScheduleManager::Submit(std::shared_ptr<GeneralScheduler> s) {
  std::lock_guard lock(mu_);
  // While a run is active, a scheduler with the current scheduler's name is refused.
  if (running_ != nullptr && scheduler_ != nullptr) {
    if (scheduler_->Name() == s->Name()) {
      log::Infof("the scheduler {} has been in running", s->Name());
      return false;
    }
  }
  // A scheduler replaced before or during its run ends (or never starts).
  if (scheduler_ != nullptr) scheduler_->Stop();
  scheduler_ = std::move(s);
  // Wakes any Start waiting on the old scheduler, which then sees it replaced and returns.
  ended_.notify_all();
  return true;
}

Result<> ScheduleManager::Start(const std::shared_ptr<GeneralScheduler>& s) {
  {
    std::unique_lock lock(mu_);
    // The previous run ends on its cancellation; this one starts after it,
    // unless it was replaced in the meantime.
    ended_.wait(lock, [&] {
      return running_ == nullptr || scheduler_ != s || s->ctx_.Cancelled();
    });
    // A scheduler replaced or cancelled while waiting returns success without running.
    if (scheduler_ != s || s->ctx_.Cancelled()) return {};
    // running_ is claimed before the lock is released, and Run runs outside it so Submit and Stop
    // can cancel the run meanwhile.
    running_ = s.get();
  }
  auto result = Run(*s);
  if (!result) log::Errorf("the scheduler {} run failed, error: {}", s->Name(), result.error());
  {
    std::lock_guard lock(mu_);
    if (running_ == s.get()) running_ = nullptr;
    ended_.notify_all();
  }
  // A run replaced by another request ends normally; any other failure (a
  // pid list that does not parse) is the requester's.
  if (!result && !s->ctx_.Cancelled()) return result;
  return {};
}

void ScheduleManager::Stop() {
  std::lock_guard lock(mu_);
  // Acts only while a run is active and leaves running_ set; Start clears it once Run returns.
  if (running_ == nullptr || scheduler_ == nullptr) return;
  scheduler_->Stop();
  log::Infof("stop the scheduler {} success", scheduler_->Name());
  scheduler_.reset();
}

bool ScheduleManager::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_ != nullptr;
}

Result<> ScheduleManager::Run(GeneralScheduler& s) {
  auto pids = ParsePids(s.pids_, limits_);
  if (!pids) return Errf("pids error : {}", pids.error());
  TaskList tasks;
  tasks.reserve(pids->size());
  for (std::uint64_t pid : *pids) tasks.push_back({nullptr, pid});

  auto ticker = env_.make_ticker();
  s.plugin_->Preprocessing(tasks);
  progress::Send(s.ch_, "Preprocessing", progress::kSuccess);
  for (bool first = true;; first = false) {
    if (!ticker->Wait(s.ctx_)) {
      // The sampler watches only the running run's tasks.
      if (!first) {
        // Tasks reach the sampler only on the first tick, so a run cancelled before it has nothing
        // to remove.
        std::vector<std::uint64_t> watched;
        watched.reserve(tasks.size());
        for (const auto& task : tasks) watched.push_back(task.Pid);
        env_.sampler->RemoveTasks(watched);
      }
      return Err("context canceled");
    }
    if (!Tick(s, tasks, first)) {
      // Every task has ended: the run is done, which is no failure.
      log::Infof("the scheduler {} ended, no live task left", s.Name());
      return {};
    }
  }
}

bool ScheduleManager::Tick(GeneralScheduler& s, TaskList& tasks, bool first) {
  std::vector<std::uint64_t> gone;
  // Ended tasks are dropped before sampling, so the plugin never sees them; if none remain, the
  // run ends without calling it.
  for (const auto& task : tasks) {
    if (!TaskExists(task.Pid)) gone.push_back(task.Pid);
  }
  std::vector<std::uint64_t> dropped;
  DropTasks(tasks, gone, dropped);
  if (tasks.empty()) {
    LogDropped(s.Name(), dropped);
    return false;
  }
  // The sampler is refreshed before its per-CPU values are copied into the tree, so the plugin
  // decides on this tick's load.
  env_.sampler->Update();
  UpdateNodeLoad();
  const char* done = "Postprocessing";
  if (first) {
    s.plugin_->PickNodesforPids(tasks);
    progress::Send(s.ch_, "PickNodesforPids Results:", progress::kSuccess);
    if (s.ch_ != nullptr) {
      for (const auto& task : tasks) {
        // A task without a node yet is reported so and left unbound.
        progress::Send(s.ch_, std::to_string(task.Pid), progress::kInfo,
                       task.node == nullptr ? std::string("type:<nil> id:<nil>")
                                            : fmt::format("type:{} id:{}", task.node->Type(),
                                                          task.node->ID()));
      }
    }
    // Tasks whose bind failed because they ended are dropped before AddTask, so only the survivors
    // are watched.
    DropTasks(tasks, bindTaskToTopoNode(tasks), dropped);
    for (const auto& task : tasks) env_.sampler->AddTask(task.Pid);
    done = "bindTaskToTopoNode finished";
  } else {
    s.plugin_->Postprocessing(tasks);
    DropTasks(tasks, bindTaskToTopoNode(tasks), dropped);
  }
  // Logged before the tick's last record, so a requester that has it finds
  // the line.
  LogDropped(s.Name(), dropped);
  progress::Send(s.ch_, done, progress::kSuccess);
  // Binding can drop the last task, which ends the run on this tick.
  return !tasks.empty();
}

bool ScheduleManager::TaskExists(std::uint64_t tid) const {
  return !env_.task_exists || env_.task_exists(tid);
}

void ScheduleManager::DropTasks(TaskList& tasks, const std::vector<std::uint64_t>& gone,
                                std::vector<std::uint64_t>& dropped) {
  if (gone.empty()) return;
  // A pid listed twice appears twice in removed and the sampler gets both, but the erase below
  // lets it through once: pids 7,7 gone give dropped {7}.
  std::unordered_set<std::uint64_t> drop(gone.begin(), gone.end());
  std::vector<std::uint64_t> removed;
  for (const auto& task : tasks) {
    if (drop.contains(task.Pid)) removed.push_back(task.Pid);
  }
  std::erase_if(tasks, [&](const framework::BindTaskInfo& t) { return drop.contains(t.Pid); });
  // Ids that never reached the sampler (gone before the first tick, threads
  // a strategy added) match no entry there.
  env_.sampler->RemoveTasks(removed);
  for (std::uint64_t tid : removed) {
    // A pid listed twice is bound and reported once.
    if (drop.erase(tid) == 0) continue;
    if (auto it = bindTaskMap_.find(tid); it != bindTaskMap_.end()) {
      // Releases the bind count the node took when the task was bound to it.
      if (it->second != nullptr) it->second->SubBind();
      bindTaskMap_.erase(it);
    }
    dropped.push_back(tid);
  }
}

void ScheduleManager::UpdateNodeLoad() {
  // Copies each CPU node's sampled load, idle and irq values into the tree, keyed by its CPU id.
  framework::ForeachType(*env_.topology, topology::TopoTypeCPU, [&](Node& node) {
    const auto load = env_.sampler->GetCPULoad(node.ID());
    node.SetLoad(load.load);
    node.SetIdle(load.idle);
    node.SetIrq(load.irq);
  });
}

std::vector<std::uint64_t> ScheduleManager::bindTaskToTopoNode(TaskList& tasks) {
  // Returns the pids whose bind failed because the task no longer exists; the caller drops them.
  std::vector<std::uint64_t> gone;
  for (const auto& task : tasks) {
    if (task.node == nullptr) continue;
    auto [it, added] = bindTaskMap_.try_emplace(task.Pid, nullptr);
    // A task already bound to this node is skipped, so an unchanged placement issues no system
    // call, and a pid listed twice with the same node is bound once.
    if (!added && it->second == task.node) continue;
    // A failed bind is not recorded, so the next tick tries it again; a task
    // that ended meanwhile is dropped instead.
    if (auto ok = setTaskAffinity(task.Pid, *task.node); !ok) {
      // A new entry is removed; an existing one keeps its old node, which differs from task.node,
      // so the next tick retries either way.
      if (added) bindTaskMap_.erase(it);
      if (TaskExists(task.Pid)) {
        log::Errorf("{}", ok.error());
      } else {
        gone.push_back(task.Pid);
      }
      continue;
    }
    it->second = task.node;
    task.node->AddBind();
  }
  return gone;
}

Result<> ScheduleManager::setTaskAffinity(std::uint64_t tid, Node& node) {
  const std::vector<std::uint32_t> cpus = node.Mask().Cpus();
  log::Infof("bind {} to cpu {}", tid, ListText(cpus));
  return env_.set_affinity(tid, cpus);
}

}  // namespace orveld::schedule
