/*
 * Google Benchmark timings for building the tree from a generated 640-CPU, two-package sysfs
 * fixture and for the per-tick rate update of every CPU. Both benchmarks share one fixture
 * directory.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/log/log.h"
#include "common/topology/sysfs_fixture.h"
#include "common/topology/topology.h"

namespace orveld::topology {
namespace {

constexpr int kCpus = 640;

// A 640-CPU machine of two packages, one NUMA node each.
const testing::TempTree& Machine() {
  // Allocated once and never destroyed, so its directory lasts for the whole process and every run
  // reads the same files.
  static testing::TempTree* fs = [] {
    // Log lines are discarded so that InitTopo's per-CPU logging adds no output to the timing.
    log::SetOutputForTesting([](std::string_view) {});
    auto* t = new testing::TempTree;
    t->WriteCpus(fmt::format("0-{}", kCpus - 1), testing::SocketMachine(2, kCpus / 2));
    return t;
  }();
  return *fs;
}

void BM_TopologyBuild640(benchmark::State& state) {
  TopoTree tree;
  for (auto _ : state) tree.InitTopo({.sys_root = Machine().root()});
  state.counters["cpus"] = tree.CpuCount();
}
BENCHMARK(BM_TopologyBuild640)->Unit(benchmark::kMillisecond);

// The per-tick copy of every CPU's rates into the tree.
void BM_TopologyRefresh640(benchmark::State& state) {
  TopoTree tree;
  tree.InitTopo({.sys_root = Machine().root()});
  int64_t v = 0;
  for (auto _ : state) {
    ++v;
    for (TopoNode* cpu : tree.TypeList(TopoTypeCPU)) {
      // Each Set adds the difference from the current value, so every CPU walks its six-node chain
      // three times per tick.
      cpu->SetLoad(v + cpu->ID());
      cpu->SetIdle(1024 - v);
      cpu->SetIrq(v & 7);
    }
    benchmark::DoNotOptimize(tree.Root().GetLoad());
  }
}
BENCHMARK(BM_TopologyRefresh640)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orveld::topology
