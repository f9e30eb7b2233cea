// Cost of parsing an expression and of evaluating it against a JSON reply, as
// the expression grows: n comparisons over n keys, every one of them read.
// The reply is an nlohmann::json (keys in a tree); an ordered_json finds a key
// by a linear search, which makes evaluation quadratic in the reply's size.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/expr/matcher.h"

namespace orveld::expr {
namespace {

// "k0 >= 0 AND (k1 >= 1 OR k1 = 'x') AND ...": true, so AND reads every term.
std::string MakeExpression(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += " AND ";
    text += i % 2 == 0 ? fmt::format("k{} >= {}", i, i) : fmt::format("(k{} >= {} OR k{} IN ('a', 'b'))", i, i, i);
  }
  return text;
}

nlohmann::json MakeReply(int n) {
  nlohmann::json reply = nlohmann::json::object();
  for (int i = 0; i < n; ++i) reply[fmt::format("k{}", i)] = i + 0.5;
  return reply;
}

void BM_Parse(benchmark::State& state) {
  const std::string text = MakeExpression(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = Expression::Parse(text);
    if (!e) state.SkipWithError(e.error().message().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Parse)->RangeMultiplier(4)->Range(1, 1024)->Complexity();

void BM_Evaluate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto reply = MakeReply(n);
  const JsonRecord record(reply);
  auto e = Expression::Parse(MakeExpression(n));
  if (!e) {
    state.SkipWithError(e.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = e->Evaluate(record);
    if (!r || !*r) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Evaluate)->RangeMultiplier(4)->Range(1, 1024)->Complexity();

}  // namespace
}  // namespace orveld::expr
