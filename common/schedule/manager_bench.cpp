// One placement tick for 1,000 tasks on a 640-CPU tree, in memory: the load
// refresh of every CPU node, the strategy's choice and the bind check. The
// sampler and the affinity call are fakes, so no file is read and nothing is
// bound; "binds" counts the affinity calls per tick (0 once nothing moves).
#include <benchmark/benchmark.h>

#include <atomic>

#include "common/log/log.h"
#include "common/schedule/framework/testing.h"
#include "common/schedule/manager.h"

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
      std::function<bool(std::uint64_t)> task_exists = nullptr) {
    framework::Env env{&fixture.tree, &sampler, &facts,
                       [this](std::uint64_t, std::span<const std::uint32_t>) -> Result<> {
                         binds.fetch_add(1, std::memory_order_relaxed);
                         return {};
                       },
                       nullptr, std::move(task_exists)};
    auto m = std::make_unique<ScheduleManager>(env, PidLimits{});
    (void)m->Init();
    return m;
  }
  framework::TaskList Tasks(std::uint64_t count = 1000) {
    framework::TaskList tasks;
    for (std::uint64_t pid = 1; pid <= count; ++pid) tasks.push_back({nullptr, pid});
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

// A tick that finds every one of `range(0)` tasks gone: they are dropped and
// reported in one line, and the run ends.
void BM_PlacementTickAllGone(benchmark::State& state) {
  Bench b;
  // The one line is formatted and written, to a sink that drops it.
  log::SetLevel(log::Level::Info);
  std::atomic<long> lines{0};
  log::SetOutputForTesting([&](std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); });
  const auto count = static_cast<std::uint64_t>(state.range(0));
  auto manager = b.NewManager([](std::uint64_t) { return false; });
  auto s = manager->New("powersave", "1", {});
  for (auto _ : state) {
    state.PauseTiming();
    auto tasks = b.Tasks(count);
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager->Tick(**s, tasks, true));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines.load()), benchmark::Counter::kAvgIterations);
  log::ResetForTesting();
}

BENCHMARK(BM_PlacementTickPowersave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementTickNumaaware)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementFirstTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlacementTickAllGone)->Arg(1000)->Arg(100001)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orveld::schedule
