// Cost of resolving a profile for activation and of reading back and
// restoring its backup text as the number of settings grows: `settings` keys
// over two sections, spread across eight item groups so that the backup text
// comes back to each section once per group.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/profile/activate.h"

namespace orveld::profile {
namespace {

ActivationEnv BenchEnv() {
  ActivationEnv env;
  env.property_item = [](std::string_view key) -> Result<std::string> {
    return fmt::format("group{}", key.back() - '0');
  };
  env.resume = [](const models::Profile&) -> Result<models::RespBody> { return models::RespBody{"OK", ""}; };
  return env;
}

Profile BenchProfile(int settings) {
  std::string text = "[sysctl]\n";
  for (int i = 0; i < settings / 2; ++i) text += fmt::format("kernel.key{}.{} = {{disk}}\n", i, i % 8);
  text += "[sysfs]\n";
  for (int i = 0; i < settings / 2; ++i) text += fmt::format("/sys/block/q{}/{} = none\n", i, i % 8);
  auto doc = ini::Document::Parse(text);
  Profile p = Profile::Create("bench", "bench", std::make_shared<ini::Document>(std::move(*doc)));
  auto in = ini::Document::Parse("[system]\ndisk = sda\n");
  p.inputs = SystemSection(*in);
  return p;
}

void BM_PlanActivation(benchmark::State& state) {
  Profile p = BenchProfile(static_cast<int>(state.range(0)));
  const ActivationEnv env = BenchEnv();
  for (auto _ : state) {
    auto plan = PlanActivation(p, env);
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PlanActivation)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

void BM_HistoryLoadAndResume(benchmark::State& state) {
  Profile p = BenchProfile(static_cast<int>(state.range(0)));
  const ActivationEnv env = BenchEnv();
  auto plan = PlanActivation(p, env);
  // The backup text as Backup writes it, in application order.
  std::string text;
  const std::string* header = nullptr;
  for (const auto& s : plan->settings) {
    if (header == nullptr || *header != s.section) text += "[" + s.section + "]\n";
    header = &s.section;
    text += EscapeBackupField(s.sent_key) + "=" + EscapeBackupField(s.sent_key + "=old") + "\n";
  }
  for (auto _ : state) {
    HistoryProfile h;
    benchmark::DoNotOptimize(h.Load(text));
    benchmark::DoNotOptimize(h.Resume(nullptr, env));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HistoryLoadAndResume)->RangeMultiplier(4)->Range(16, 4096)->Complexity();

}  // namespace
}  // namespace orveld::profile
