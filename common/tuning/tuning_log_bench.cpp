/*
 * Benchmarks reading a tuning log and escaping fields. The first builds an Optimizer over 20
 * parameters and a log of N escaped lines, then times readTuningLog into a fresh body each round;
 * the second times an EscapeField and UnescapeField round trip over text full of separators.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/base/temp_dir_testing.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/tuning_log.h"

namespace orveld::tuning {
namespace {

// Rebuilding the history of a restarted search from a log of N iterations
// over a project of 20 parameters.
void BM_ReadTuningLog(benchmark::State& state) {
  testutil::TempDir dir("orveld-bench");
  Optimizer o;
  o.Prj = std::make_shared<project::YamlPrjSvr>();
  o.Prj->Project = "bench";
  std::string set;
  for (int p = 0; p < 20; ++p) {
    auto obj = std::make_shared<project::YamlPrjObj>();
    obj->Name = fmt::format("param{}", p);
    // p % 4 == 0 skips 5 of the 20, so the active filter drops items on every line.
    obj->Info.Skip = p % 4 == 0;
    o.Prj->Object.push_back(obj);
    set += fmt::format("{}param{}={}", p == 0 ? "" : ",", p, p * 7);
  }
  std::string log = "project bench\n";
  for (int i = 0; i < state.range(0); ++i) {
    log += IterationLine({std::to_string(i), i == 0 ? "" : "2024-05-01 10:00:00", "2024-05-01 10:00:30",
                          fmt::format("throughput={}", -1000.5 - i), "requests|s=1200\nlatency=3ms", set});
  }
  o.TuningFile = dir.Write("bench_tuning.log", log);
  for (auto _ : state) {
    models::OptimizerPostBody body;
    benchmark::DoNotOptimize(o.readTuningLog(body));
    benchmark::DoNotOptimize(body);
  }
  state.SetComplexityN(state.range(0));
  // Each round counts the whole log text as processed bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ReadTuningLog)->Range(8, 8 << 10)->Complexity();

// Writing a client's evaluation detail of N bytes with separators in it.
void BM_EscapeField(benchmark::State& state) {
  std::string detail;
  while (detail.size() < static_cast<std::size_t>(state.range(0))) detail += "latency|p99=3.5ms\n";
  for (auto _ : state) benchmark::DoNotOptimize(UnescapeField(EscapeField(detail)));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EscapeField)->Range(64, 64 << 10)->Complexity();

}  // namespace
}  // namespace orveld::tuning
