// Placeholder replacement of a metrics text with N distinct placeholders,
// each repeated twice, every name known.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "modules/server/profile/engine.h"

namespace orveld::profilesvc {
namespace {

void BM_FillPlaceholders(benchmark::State& state) {
  std::string text = "--interval=1";
  for (int i = 0; i < state.range(0); ++i) text += fmt::format(";--k{}={{key{}}};{{key{}}}", i, i, i);
  const PlaceholderValue value = [](std::string_view name) -> Result<std::optional<std::string>> {
    return std::string(name.size(), 'v');
  };
  for (auto _ : state) {
    auto r = FillPlaceholders(text, value);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FillPlaceholders)->RangeMultiplier(4)->Range(1, 256)->Complexity();

}  // namespace
}  // namespace orveld::profilesvc
