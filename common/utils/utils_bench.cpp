#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "common/utils/locality.h"
#include "common/utils/utils.h"

namespace orveld::utils {
namespace {

// Half of the items repeat an earlier one, like the result lists of a profile
// section that name the same setting more than once.
void BM_RemoveDuplicateElement(benchmark::State& state) {
  std::vector<std::string> items;
  for (int i = 0; i < state.range(0); ++i) items.push_back(fmt::format("kernel.key{}=1", i / 2));
  for (auto _ : state) benchmark::DoNotOptimize(RemoveDuplicateElement(items));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RemoveDuplicateElement)->Range(8, 8 << 10)->Complexity();

// Matching a caller against hosts with many interface addresses.
void BM_CheckRpcIsLocalAddr(benchmark::State& state) {
  std::vector<std::string> addrs;
  for (int i = 0; i < state.range(0); ++i) {
    addrs.push_back(fmt::format("10.{}.{}.1/24", i / 256, i % 256));
  }
  InterfaceAddrLister lister = [&addrs]() -> Result<std::vector<std::string>> { return addrs; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckRpcIsLocalAddr("ipv4:192.0.2.1:40000", "tcp", lister));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckRpcIsLocalAddr)->Range(2, 1 << 10)->Complexity();

}  // namespace
}  // namespace orveld::utils
