// Load sampling: per-CPU times from <proc>/stat and watched tasks' CPU times
// from <proc>/<pid>/stat, turned into rates where 1024 is one CPU busy for
// the whole interval. No lock: after start-up only the one running placement
// task calls into the process-wide sampler.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace orveld::topology {
class TopoTree;
}

namespace orveld::sysload {

/// Index into CPUStat::Fields: the CPU number, then the kernel's ten time
/// columns in their order.
enum CPUStatType : int {
  CPUStatCPU = 0,
  CPUStatUser,
  CPUStatNice,
  CPUStatSystem,
  CPUStatIdle,
  CPUStatIowait,
  CPUStatIrq,
  CPUStatSoftirq,
  CPUStatSteal,
  CPUStatGuest,
  CPUStatGuestNice,
  CPUStatFields,
};

/// Monotonic time since an arbitrary origin.
using Clock = std::function<std::chrono::nanoseconds()>;

struct CPUStat {
  std::chrono::nanoseconds lastUpdate{0};
  std::array<uint64_t, CPUStatFields> Fields{};
};

/// One CPU's slot: the raw sample last read and the rates computed from it.
struct CPULoad {
  CPUStat last;
  CPUStat stat;

  /// First sample: becomes `last`; the rates start at 0.
  void Init(const CPUStat& sample);
  /// Rates from the difference to `last` over whole seconds (unchanged when
  /// less than a second passed; a counter that went back counts 0), then the
  /// sample becomes `last`.
  void Update(const CPUStat& sample, int64_t clock_ticks);
};

struct timeUsage {
  std::chrono::nanoseconds lastUpdate{0};
  uint64_t user = 0;
  uint64_t system = 0;
  int64_t load = 0;
  /// False until a first sample was read.
  bool sampled = false;
};

struct TaskLoad {
  uint64_t id = 0;
  timeUsage usage;

  void Init(std::chrono::nanoseconds now, uint64_t user, uint64_t system);
  /// Nothing changes when less than a second passed since the stored sample.
  void Update(std::chrono::nanoseconds now, uint64_t user, uint64_t system, int64_t clock_ticks);
};

/// (load, idle, irq) rates of one CPU.
struct CPURates {
  int64_t load = 0;
  int64_t idle = 0;
  int64_t irq = 0;
  friend bool operator==(const CPURates&, const CPURates&) = default;
};

struct SampleOptions {
  std::string proc_root = "/proc";
  /// Where the machine's possible CPUs are read, which sets the slot count.
  std::string sys_root = "/sys";
  /// Clock ticks per second of the task times; 0 asks the system.
  int64_t clock_ticks = 0;
  /// Defaults to the steady clock.
  Clock clock;
};

/// A CPU line ("cpu3 1 2 ...") as a sample without its time stamp.
Result<CPUStat> parseCPUStatLine(std::string_view line);
/// utime and stime of a <pid>/stat text, counted after the last ")" so a
/// command name with blanks or parentheses shifts nothing.
Result<std::pair<uint64_t, uint64_t>> parseTaskStatLine(std::string_view text);

class SystemLoad {
 public:
  explicit SystemLoad(SampleOptions options = {});

  /// One slot per possible CPU number, an empty task list, and a first read
  /// of the statistics file.
  void Init();
  /// A new CPU sample, then a new sample of every watched task. A task's
  /// figures are its process's: each process's stat file is read once per
  /// update, whatever number of its threads is watched.
  void Update();
  /// Appends an entry for `tid` after its first sample; a repeated id gets a
  /// second entry. The first sample takes its process's figures as read
  /// since the last update (or Init), reading them only when not yet read,
  /// and is timed from that read.
  void AddTask(uint64_t tid);
  /// Removes the first entry of `tid`, if any.
  void RemoveTask(uint64_t tid);
  /// Removes, for each listed id, the first entry of it not yet removed: an
  /// id listed twice takes two entries. Keeps the order of the rest.
  void RemoveTasks(std::span<const uint64_t> tids);
  int64_t GetTaskLoad(uint64_t tid) const;
  /// (0, 0, 0) for a number without a slot.
  CPURates GetCPULoad(int cpu) const;
  void ClearCPULoad(int cpu);
  /// The average watched task's use in percent of one CPU, against the
  /// tree's root totals; 0 without tasks or before the tree has values.
  int64_t GetTaskCpuPercent(const topology::TopoTree& tree) const;
  /// The same against the process-wide tree.
  int64_t GetTaskCpuPercent() const;

  size_t CpuSlots() const { return cpusLoad.size(); }
  const CPULoad& Slot(size_t cpu) const { return cpusLoad.at(cpu); }
  const std::vector<TaskLoad>& Tasks() const { return tasksLoad; }
  int64_t ClockTicks() const { return clockTicks_; }

 private:
  void cpusLoadUpdate(bool first);
  void tasksLoadUpdate();
  void HandleCpuLine(std::string_view line, std::chrono::nanoseconds now, bool first);
  /// A process's times and the clock reading taken when its stat file was
  /// read; a thread's rate is computed from that time, not from when the
  /// thread was served them.
  struct ProcessSample {
    std::chrono::nanoseconds read{0};
    uint64_t user = 0;
    uint64_t system = 0;
  };
  /// None when the stat file was unreadable or empty, or the parse error.
  using ProcessTimes = Result<std::optional<ProcessSample>>;

  /// The times of a thread's process.
  ProcessTimes ReadTaskTimes(uint64_t tid);
  Result<int> getPidFromTid(uint64_t tid);

  SampleOptions options_;
  int64_t clockTicks_;
  std::vector<CPULoad> cpusLoad;
  std::vector<TaskLoad> tasksLoad;
  /// By process id, each read once since the current update began (or, for
  /// the tasks added after it, since the last one).
  std::unordered_map<int, ProcessTimes> processTimes_;
  std::string stat_buf_;
  std::string buf_;
  std::string path_;
};

/// The process-wide sampler. The first call (made by the daemon during
/// start-up) reads the clock-tick rate and takes the first sample from
/// utils::ProcDir; later calls return the same object.
SystemLoad& Sysload();

}  // namespace orveld::sysload
