// Cost of loading and merging profiles as the library below the root grows:
// ten requested profiles, each with a three-deep include chain, among `files`
// profile files spread over `files / 10` directories.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/profile/profile.h"

namespace orveld::profile {
namespace {

namespace fs = std::filesystem;

class BenchLibrary {
 public:
  explicit BenchLibrary(int files) {
    char tmpl[] = "/tmp/profile_bench.XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    const int dirs = std::max(1, files / 10);
    for (int i = 0; i < files; ++i) {
      // File i lies in directory i % dirs; profile i includes i + 1 for the
      // first four files of every ten, giving chains of depth three.
      const std::string dir = fmt::format("{}/d{:03}", dir_, i % dirs);
      fs::create_directories(dir);
      std::ofstream out(fmt::format("{}/p{:04}.conf", dir, i));
      out << "[main]\n";
      if (i % 10 < 3) out << fmt::format("include = d{:03}-p{:04}\n", (i + 1) % dirs, i + 1);
      out << "summary = profile " << i << "\n[sysctl]\n";
      for (int k = 0; k < 8; ++k) out << fmt::format("kernel.key{}_{} = {}\n", i % 7, k, i);
      out << "[sysfs]\n/sys/block/{disk}/queue/scheduler = none\n";
    }
    for (int i = 0; i < 10 && i * 10 < files; ++i) {
      names_.push_back(fmt::format("d{:03}-p{:04}", (i * 10) % dirs, i * 10));
    }
    options_.root = dir_;
    auto cnf = ini::Document::Parse("[system]\ndisk = sda\n");
    options_.system = SystemSection(*cnf);
  }
  ~BenchLibrary() { fs::remove_all(dir_); }

  const std::vector<std::string>& names() const { return names_; }
  const LoadOptions& options() const { return options_; }

 private:
  std::string dir_;
  std::vector<std::string> names_;
  LoadOptions options_;
};

void BM_LoadAndMerge(benchmark::State& state) {
  BenchLibrary lib(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto [p, ok] = Load(lib.names(), lib.options());
    if (!ok) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_LoadAndMerge)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orveld::profile
