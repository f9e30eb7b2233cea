// What a placement strategy works with: the task record, the strategy
// interface, the topology tree, and narrow views of the load sampler and the
// system facts (so tests can script them). All of it is used by the one
// running placement task only; nothing here locks, except CancelContext,
// which any thread may cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/cpumask/affinity.h"
#include "common/topology/topology.h"

namespace orveld::schedule::framework {

using Node = topology::TopoNode;
using topology::TopoTree;

/// Calls `fn` on every node of `level` of the tree, in creation order.
template <class Fn>
void ForeachType(TopoTree& tree, topology::TopoType level, Fn&& fn) {
  topology::FnCallBack visit(std::ref(fn));
  tree.ForeachTypeCall(level, visit);
}

struct CpuLoad {
  std::int64_t load = 0;
  std::int64_t idle = 0;
  std::int64_t irq = 0;
};

class LoadSampler {
 public:
  virtual ~LoadSampler();
  virtual void Update() = 0;
  virtual CpuLoad GetCPULoad(int cpu) = 0;
  virtual void AddTask(std::uint64_t tid) = 0;
  /// Forgets one entry per listed thread id (an id listed twice, two).
  virtual void RemoveTasks(std::span<const std::uint64_t> tids) = 0;
  /// The average watched task's use, in percent of one CPU.
  virtual std::int64_t TaskCpuPercent() = 0;
};

/// Machine facts the NUMA-aware strategy needs beyond the tree.
class SystemFacts {
 public:
  virtual ~SystemFacts();
  /// false when the facts could not be loaded (retried on the next call).
  virtual bool Available() = 0;
  /// The device's interrupt numbers.
  virtual Result<std::vector<int>> Irqs(const std::string& device) = 0;
  /// The device's NUMA node id, -1 when unknown.
  virtual int DeviceNuma(const std::string& device) = 0;
  /// The CPUs of a NUMA node, nullopt when the node is unknown.
  virtual std::optional<std::vector<int>> NumaCpus(int numa) = 0;
  /// The CPU an interrupt is bound to, -1 when it cannot be read.
  virtual int IrqAffinity(int irq) = 0;
  virtual Result<> SetIrqAffinity(int irq, int cpu) = 0;
  /// Entry names of the thread directory of a task.
  virtual Result<std::vector<std::string>> Threads(std::uint64_t tid) = 0;
  /// The network device the configuration names.
  virtual std::string Network() = 0;
};

/// One task of a placement run; Node is null until a strategy chooses one.
struct BindTaskInfo {
  Node* node = nullptr;
  std::uint64_t Pid = 0;
};
using TaskList = std::vector<BindTaskInfo>;

/// A placement strategy. Called only from the running placement task.
class Plugin {
 public:
  virtual ~Plugin();
  virtual std::string Name() const = 0;
  /// First tick of a run.
  virtual void PickNodesforPids(TaskList& tasks) = 0;
  /// Every later tick.
  virtual void Postprocessing(TaskList& tasks) = 0;
  /// Start of a run.
  virtual void Preprocessing(TaskList& tasks) = 0;
};

/// Cancellation signal of one run. Cancel may come from any thread.
class CancelContext {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  /// Sleeps until `deadline`; false when cancelled first.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline);
  /// Runs `fn` once the context is cancelled (at once when it already is).
  void OnCancel(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::function<void()>> on_cancel_;
};

/// Source of the run's ticks. One per run, used by the run's task only.
class Ticker {
 public:
  virtual ~Ticker();
  /// Waits for the next tick; false when the context was cancelled first.
  virtual bool Wait(CancelContext& ctx) = 0;
};

/// Ticks every `period`, the first one `period` after creation; a tick
/// missed while the run was busy is dropped rather than queued.
class PeriodicTicker : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::steady_clock::duration period);
  bool Wait(CancelContext& ctx) override;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

/// Everything a placement run touches outside itself.
struct Env {
  TopoTree* topology = nullptr;
  LoadSampler* sampler = nullptr;
  SystemFacts* facts = nullptr;
  cpumask::AffinitySetter set_affinity;
  std::function<std::unique_ptr<Ticker>()> make_ticker;
  /// Whether a thread id still names a task; empty: every one counts as
  /// existing.
  std::function<bool(std::uint64_t tid)> task_exists;
};

}  // namespace orveld::schedule::framework
