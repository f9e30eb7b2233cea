// Cost of the project code whose work grows with the project: decoding a
// project of `n` objects, parsing a parameter set of `n` items, checking
// its relations and checking it as an optimizer's proposal.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/project/project.h"

namespace orveld::project {
namespace {

// Builds a project of n objects, each an int knob with scope [0, 1000] and a "less" relation on
// the next knob. The modulo makes the last one point back to p0.
std::string ProjectText(int n) {
  std::string text = "project: bench\nmaxiterations: 100\nobject:\n";
  for (int i = 0; i < n; ++i) {
    text += fmt::format(
        "  - name: p{0}\n    info:\n      desc: knob {0}\n      get: cat /run/p{0}\n"
        "      set: echo $value > /run/p{0}\n      needrestart: \"false\"\n      type: discrete\n"
        "      scope: [0, 1000]\n      step: 1\n      dtype: int\n"
        "    relationships:\n      - type: less\n        target: p{1}\n",
        i, (i + 1) % n);
  }
  return text;
}

// Gives "p0=0,p1=1,...", one value for each object of ProjectText.
std::string ParamSetText(int n) {
  std::string set;
  for (int i = 0; i < n; ++i) set += fmt::format("{}p{}={}", i ? "," : "", i, i);
  return set;
}

// The YAML library's parse of the text, which DecodeYaml works on.
void BM_LoadYaml(benchmark::State& state) {
  const std::string text = ProjectText(static_cast<int>(state.range(0)));
  // Measures the library's parse alone, as a baseline for BM_DecodeProject, which starts from a
  // node parsed outside its loop.
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadYaml)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

void BM_DecodeProject(benchmark::State& state) {
  const YAML::Node doc = YAML::Load(ProjectText(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // A fresh project for each iteration, since DecodeList appends to the object list and would
    // otherwise grow it across iterations.
    YamlPrjSvr project;
    auto r = DecodeYaml(doc, project);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeProject)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

void BM_ParseParamSet(benchmark::State& state) {
  const std::string set = ParamSetText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseParamSet(set));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseParamSet)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

void BM_MatchRelations(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  YamlPrjSvr project;
  (void)DecodeYaml(YAML::Load(ProjectText(n)), project);
  const std::string set = ParamSetText(n);
  for (auto _ : state) benchmark::DoNotOptimize(project.MatchRelations(set));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchRelations)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

void BM_CheckProposal(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  YamlPrjSvr project;
  (void)DecodeYaml(YAML::Load(ProjectText(n)), project);
  const std::string set = ParamSetText(n);
  // An empty knob list, so no knob is required to have a value and only the parameters themselves
  // are checked.
  const std::vector<std::string> knobs;
  for (auto _ : state) benchmark::DoNotOptimize(project.CheckProposal(set, knobs));
  state.SetComplexityN(state.range(0));
}
// The range stops at 512 objects, below the other benchmarks' 4096.
BENCHMARK(BM_CheckProposal)->RangeMultiplier(8)->Range(8, 512)->Complexity();

}  // namespace
}  // namespace orveld::project
