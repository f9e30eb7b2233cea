#include <benchmark/benchmark.h>

#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/base/fd.h"
#include "common/utils/callers.h"

namespace orveld::utils {
namespace {

// A table holding N connections (each an open descriptor).
struct Filled {
  explicit Filled(std::int64_t n) {
    const CallerTable::Clock::time_point now = CallerTable::Clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
      held.emplace_back(::eventfd(0, EFD_CLOEXEC));
      TcpEnd caller{*ParseIpAddr("127.0.0.1"), static_cast<std::uint16_t>(1024 + i % 60000)};
      caller.ip[13] = static_cast<unsigned char>(i / 60000);
      const bool root = i % 2 == 0;
      table.Admit(caller, TcpEnd{*ParseIpAddr("127.0.0.1"), 8383}, held.back().get(),
                  [root] { return CallerTable::Judgement{root, std::nullopt}; }, now);
    }
  }
  CallerTable table;
  std::vector<UniqueFd> held;
};

// The once-a-second check of every held connection.
void BM_CallerTableSweep(benchmark::State& state) {
  Filled f(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.table.Sweep(CallerTable::Clock::now()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CallerTableSweep)->Range(8, 4096)->Complexity();

// What a local-only call pays for its verdict, beside N held connections.
void BM_CallerTableVerdict(benchmark::State& state) {
  Filled f(state.range(0));
  const TcpEnd caller{*ParseIpAddr("127.0.0.1"), 1024};
  for (auto _ : state) benchmark::DoNotOptimize(f.table.IsRoot(caller));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CallerTableVerdict)->Range(8, 4096)->Complexity();

// What a local-only call pays for its verdict while the listener sweeps N
// held connections over and over (as it does once a second). Both sides
// make their real statx calls on live descriptors (eventfds stand in for
// the connections, none of which closes, so no count leaves state for the
// next); the socket lookup made at admission is sockowner_bench's.
void BM_CallerTableVerdictBesideSweep(benchmark::State& state) {
  Filled f(state.range(0));
  const TcpEnd caller{*ParseIpAddr("127.0.0.1"), 1024};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) f.table.Sweep(CallerTable::Clock::now());
  });
  for (auto _ : state) benchmark::DoNotOptimize(f.table.IsRoot(caller));
  done = true;
  sweeper.join();
}
BENCHMARK(BM_CallerTableVerdictBesideSweep)->Arg(10000)->UseRealTime();

// What the listener pays for a connection from a held caller end (a flood
// of them) beside N held connections: the end's check is the refusal.
void BM_CallerTableCollision(benchmark::State& state) {
  Filled f(state.range(0));
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
  const TcpEnd caller{*ParseIpAddr("127.0.0.1"), 1024};
  const TcpEnd served{*ParseIpAddr("127.0.0.2"), 8383};
  const CallerTable::Clock::time_point t = CallerTable::Clock::now();
  const CallerTable::Judge judge = [] { return CallerTable::Judgement{true, std::nullopt}; };
  for (auto _ : state) benchmark::DoNotOptimize(f.table.Admit(caller, served, fd.get(), judge, t));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CallerTableCollision)->Range(8, 4096)->Complexity();

}  // namespace
}  // namespace orveld::utils
