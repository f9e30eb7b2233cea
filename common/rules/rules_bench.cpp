// Cost of a run against the number of rules. Every other rule never matches
// and is read again in each cycle; the rules between them match once and
// retract themselves. A cycle reads the conditions before the rule it fires,
// so a run of n rules reads about n*n/8 conditions. The build of the rule
// text is measured on its own.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/rules/rules.h"

namespace orveld::rules {
namespace {

class Sample final : public Fact {
 public:
  std::optional<expr::Value> Field(std::string_view name) const override {
    if (name == "Load") return expr::Value::Number(75);
    if (name == "Rate") return expr::Value::Number(20000);
    return std::nullopt;
  }
  Result<> Call(std::string_view, std::span<const expr::Value>) override {
    ++calls;
    return {};
  }
  long calls = 0;
};

std::string MakeRules(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += fmt::format(
        "rule r{}\nwhen Data.Load > {} OR Data.Rate > 100000\nthen\n  Data.Pick(\"param.{}\")\n  retract\nend\n",
        i, i % 2 == 0 ? 100 : i % 50, i);
  }
  return text;
}

void BM_Build(benchmark::State& state) {
  const std::string text = MakeRules(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(KnowledgeBase::Parse(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Build)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

void BM_Run(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto kb = KnowledgeBase::Parse(MakeRules(n));
  if (!kb) {
    state.SkipWithError(kb.error().message().c_str());
    return;
  }
  Sample sample;
  DataContext context;
  (void)context.Add("Data", sample);
  const Runner runner(5000);
  for (auto _ : state) {
    if (!runner.Run(context, *kb)) state.SkipWithError("run failed");
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_Run)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

}  // namespace
}  // namespace orveld::rules
