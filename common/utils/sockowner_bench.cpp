#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "common/base/temp_dir_testing.h"
#include "common/utils/sockowner.h"

namespace orveld::utils {
namespace {

// Looking up a connection that the tables do not hold (the costliest case:
// both tables read to their ends) among N connections of a busy host.
void BM_ConnectionOwner(benchmark::State& state) {
  testutil::TempDir proc("orveld-bench");
  std::string tcp = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (int i = 0; i < state.range(0); ++i) {
    tcp += fmt::format(
        "{:4}: 0100007F:{:04X} 0100007F:20BF 01 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
        "0000000000000000 20 4 30 10 -1\n",
        i, 1024 + i % 60000, 10000 + i);
  }
  proc.Write("net/tcp", tcp);
  proc.Write("net/tcp6", tcp.substr(0, tcp.find('\n') + 1));
  const TcpEnd local{*ParseIpAddr("127.0.0.2"), 40000};
  const TcpEnd remote{*ParseIpAddr("127.0.0.1"), 8383};
  for (auto _ : state) benchmark::DoNotOptimize(ConnectionOwner(local, remote, proc.path()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ConnectionOwner)->Range(8, 16 << 10)->Complexity();

}  // namespace
}  // namespace orveld::utils
