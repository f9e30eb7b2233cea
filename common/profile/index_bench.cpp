// Cost of looking up a profile name that no file carries, as the library
// grows: a walk of the tree per lookup against the index's snapshot, checked
// by one poll of its watches or, without them, one stat per directory.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/base/temp_dir_testing.h"
#include "common/profile/index.h"

namespace orveld::profile {
namespace {

// `files` profile files over `files / 10` directories, settled.
std::unique_ptr<testutil::TempDir> MakeTree(int files) {
  auto tree = std::make_unique<testutil::TempDir>("index-bench");
  const int dirs = std::max(1, files / 10);
  for (int i = 0; i < files; ++i) {
    tree->Write(fmt::format("d{:03}/p{:04}.conf", i % dirs, i), "[sysctl]\nvm.swappiness = 10\n");
  }
  // Directory time stamps older than the index's first walk.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return tree;
}

void BM_NotFoundByWalk(benchmark::State& state) {
  auto tree = MakeTree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bool found = false;
    auto r = WalkProfileFiles(tree->path(), [&](const std::string&, const std::string& name) -> Result<> {
      if (name == "web-absent") found = true;
      return {};
    });
    benchmark::DoNotOptimize(found);
    if (!r) state.SkipWithError("walk failed");
  }
}
BENCHMARK(BM_NotFoundByWalk)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

int RefuseWatch(int, const char*, std::uint32_t) { return -1; }

void NotFoundByIndex(benchmark::State& state, ProfileIndex::AddWatchFn add_watch) {
  auto tree = MakeTree(static_cast<int>(state.range(0)));
  ProfileIndex index(tree->path(), std::chrono::nanoseconds(0), add_watch);
  index.Get();
  const auto walks = index.walks();
  for (auto _ : state) {
    auto library = index.Get();
    benchmark::DoNotOptimize(library->Find("web-absent").empty());
  }
  state.counters["walks"] = static_cast<double>(index.walks() - walks);
}

void BM_NotFoundByIndex(benchmark::State& state) { NotFoundByIndex(state, nullptr); }
BENCHMARK(BM_NotFoundByIndex)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_NotFoundByIndexStat(benchmark::State& state) { NotFoundByIndex(state, RefuseWatch); }
BENCHMARK(BM_NotFoundByIndexStat)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orveld::profile
