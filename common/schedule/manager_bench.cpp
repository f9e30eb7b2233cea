// Placement ticks on a 640-CPU tree. The in-memory ones (1,000 tasks) use a
// fake sampler and existence check, so they time the load refresh of every
// CPU node, the strategy's choice and the bind check alone. The /proc ones
// run the daemon's existence check and load sampler against this machine's
// /proc: over ids no task has, and over the threads of one child process.
// Nothing is bound: "binds" counts the affinity calls per tick (0 once
// nothing moves).
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/base/spawn.h"
#include "common/log/log.h"
#include "common/schedule/env.h"
#include "common/schedule/framework/testing.h"
#include "common/schedule/manager.h"
#include "common/sysload/sysload.h"
#include "common/utils/utils.h"

namespace orveld::schedule {
namespace {

struct Bench {
  Bench() : fixture(testing::Machine(2, 2, 160)) {
    log::SetLevel(log::Level::Error);
    for (int cpu = 0; cpu < 640; ++cpu) sampler.cpu_load[cpu] = {100 + cpu, 900, 10};
    facts.numa_cpus[0] = [] {
      std::vector<int> c;
      for (int i = 0; i < 160; ++i) c.push_back(i);
      return c;
    }();
    facts.irqs = {1, 2, 3, 4};
    facts.irq_cpu = {{1, 0}, {2, 1}, {3, 2}, {4, 3}};
    sampler.task_percent = 30;
    manager = NewManager();
  }
  std::unique_ptr<ScheduleManager> NewManager(
      std::function<bool(std::uint64_t)> task_exists = nullptr,
      framework::LoadSampler* load = nullptr) {
    framework::Env env{&fixture.tree, load != nullptr ? load : &sampler, &facts,
                       [this](std::uint64_t, std::span<const std::uint32_t>) -> Result<> {
                         binds.fetch_add(1, std::memory_order_relaxed);
                         return {};
                       },
                       nullptr, std::move(task_exists)};
    auto m = std::make_unique<ScheduleManager>(env, PidLimits{});
    (void)m->Init();
    return m;
  }
  framework::TaskList Tasks(std::uint64_t count = 1000, std::uint64_t first = 1) {
    framework::TaskList tasks;
    for (std::uint64_t pid = first; pid < first + count; ++pid) tasks.push_back({nullptr, pid});
    return tasks;
  }

  testing::FixtureTree fixture;
  testing::FakeSampler sampler;
  testing::FakeFacts facts;
  std::atomic<long> binds{0};
  std::unique_ptr<ScheduleManager> manager;
};

void SteadyTick(benchmark::State& state, const char* strategy) {
  Bench b;
  auto s = b.manager->New(strategy, "1-1000", {});
  auto tasks = b.Tasks();
  b.manager->Tick(**s, tasks, true);
  b.manager->Tick(**s, tasks, false);
  b.binds = 0;
  for (auto _ : state) {
    b.manager->Tick(**s, tasks, false);
    benchmark::DoNotOptimize(tasks.data());
  }
  state.counters["binds"] = benchmark::Counter(static_cast<double>(b.binds.load()),
                                               benchmark::Counter::kAvgIterations);
  log::SetLevel(log::Level::Info);
}

void BM_PlacementTickPowersave(benchmark::State& state) { SteadyTick(state, "powersave"); }
void BM_PlacementTickNumaaware(benchmark::State& state) { SteadyTick(state, "numaaware"); }

// The first tick of a run: every task is placed and bound once.
void BM_PlacementFirstTick(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh manager each time, so every task counts as moved.
    auto manager = b.NewManager();
    auto s = manager->New("powersave", "1-1000", {});
    auto tasks = b.Tasks();
    state.ResumeTiming();
    manager->Tick(**s, tasks, true);
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["binds"] =
      benchmark::Counter(static_cast<double>(b.binds.load()), benchmark::Counter::kAvgIterations);
  log::SetLevel(log::Level::Info);
}

// The daemon's existence check over this machine's /proc.
bool ProcTaskExists(std::uint64_t tid) { return TaskExists(utils::ProcDir, tid); }

// A tick that finds every one of `range(0)` tasks gone, by the daemon's
// existence check on ids above the largest pid any kernel hands out: they
// are dropped and reported in one line, and the run ends.
void BM_PlacementTickAllGone(benchmark::State& state) {
  Bench b;
  // The one line is formatted and written, to a sink that drops it.
  log::SetLevel(log::Level::Info);
  std::atomic<long> lines{0};
  log::SetOutputForTesting([&](std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); });
  const auto count = static_cast<std::uint64_t>(state.range(0));
  auto manager = b.NewManager(ProcTaskExists);
  auto s = manager->New("powersave", "1", {});
  for (auto _ : state) {
    state.PauseTiming();
    auto tasks = b.Tasks(count, std::uint64_t{1} << 23);
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager->Tick(**s, tasks, true));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines.load()), benchmark::Counter::kAvgIterations);
  log::ResetForTesting();
}

// A child process whose threads, `count` of them besides its main one, wait
// until it is killed.
class ThreadedChild {
 public:
  explicit ThreadedChild(int count) {
    static constexpr const char* kScript =
        "import sys, threading\n"
        "threading.stack_size(64 * 1024)\n"
        "done = threading.Event()\n"
        "for _ in range(int(sys.argv[1])):\n"
        "    threading.Thread(target=done.wait, daemon=True).start()\n"
        "print('ready', flush=True)\n"
        "done.wait()\n";
    auto child = Spawn({.argv = {"python3", "-c", kScript, std::to_string(count)},
                        .output = ChildOutput::kSeparate});
    if (!child) return;
    child_ = *child;
    std::string out;
    char buf[64];
    for (ssize_t n; out.find('\n') == std::string::npos &&
                    (n = ::read(child_.out_fd, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (out != "ready\n") return;
    auto names = TaskThreads(utils::ProcDir, static_cast<std::uint64_t>(child_.pid));
    if (!names) return;
    for (const std::string& name : *names) tids_.push_back(std::stoull(name));
  }
  ~ThreadedChild() {
    if (child_.pid <= 0) return;
    ::kill(child_.pid, SIGKILL);
    (void)Wait(child_.pid);
    ::close(child_.out_fd);
    ::close(child_.err_fd);
  }
  /// Every thread id of the child, empty when it did not start.
  const std::vector<std::uint64_t>& Tids() const { return tids_; }
  pid_t Pid() const { return child_.pid; }

 private:
  SpawnedChild child_;
  std::vector<std::uint64_t> tids_;
};

// The daemon's sampler over this machine's /proc, with the CPU slots of the
// 640-CPU tree.
struct ProcSampler {
  explicit ProcSampler(Bench& b)
      : load([&] {
          sysload::SampleOptions o;
          o.proc_root = utils::ProcDir;
          o.sys_root = b.fixture.sysfs.root();
          return o;
        }()),
        view(load, b.fixture.tree) {
    load.Init();
  }
  sysload::SystemLoad load;
  SystemLoadSampler view;
};

// A child of `range(0)` threads, the daemon's sampler over /proc and its
// existence check.
struct ThreadsBench {
  explicit ThreadsBench(benchmark::State& state)
      : child(static_cast<int>(state.range(0))), sampler(b) {}
  /// False, with the benchmark skipped, when the child did not start.
  bool Started(benchmark::State& state) {
    if (child.Tids().size() >= static_cast<std::size_t>(state.range(0))) return true;
    state.SkipWithError("the threaded child did not start");
    return false;
  }
  std::unique_ptr<ScheduleManager> NewManager() { return b.NewManager(ProcTaskExists, &sampler.view); }

  Bench b;
  ThreadedChild child;
  ProcSampler sampler;
};

framework::TaskList TaskListOf(const std::vector<std::uint64_t>& tids) {
  framework::TaskList tasks;
  for (std::uint64_t tid : tids) tasks.push_back({nullptr, tid});
  return tasks;
}

// A steady powersave tick over every thread of one process of `range(0)`
// threads, with the daemon's existence check and load sampler: the check of
// each thread, one sample of each, and the strategy's work.
void BM_PlacementTickThreads(benchmark::State& state) {
  ThreadsBench t(state);
  if (!t.Started(state)) return;
  Bench& b = t.b;
  auto manager = t.NewManager();
  auto s = manager->New("powersave", std::to_string(t.child.Pid()), {});
  auto tasks = TaskListOf(t.child.Tids());
  manager->Tick(**s, tasks, true);
  b.binds = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager->Tick(**s, tasks, false));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tasks.size()));
  state.counters["tasks"] = static_cast<double>(tasks.size());
  state.counters["binds"] =
      benchmark::Counter(static_cast<double>(b.binds.load()), benchmark::Counter::kAvgIterations);
  log::SetLevel(log::Level::Info);
}

// The first tick of the same run: each thread is checked, placed, bound (by
// the fake) and added to the sampler, which takes its first sample.
void BM_PlacementFirstTickThreads(benchmark::State& state) {
  ThreadsBench t(state);
  if (!t.Started(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = t.NewManager();
    auto s = manager->New("powersave", std::to_string(t.child.Pid()), {});
    auto tasks = TaskListOf(t.child.Tids());
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager->Tick(**s, tasks, true));
    state.PauseTiming();
    t.sampler.view.RemoveTasks(t.child.Tids());
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.child.Tids().size()));
  log::SetLevel(log::Level::Info);
}

BENCHMARK(BM_PlacementTickPowersave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementTickNumaaware)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementFirstTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementTickAllGone)->Arg(1000)->Arg(100001)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementTickThreads)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlacementFirstTickThreads)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orveld::schedule
