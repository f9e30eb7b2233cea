#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/utils/locality.h"

namespace orveld::utils {
namespace {

// Whether another node's address is this host's, as each replay and peer
// check asks it, on a host whose main routing table holds N routes (a router
// holds a full table). Runs in a network namespace of its own, left again at
// the end.
void BM_IsHostAddrBesideRoutes(benchmark::State& state) {
  UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home.valid() || ::unshare(CLONE_NEWNET) != 0) {
    state.SkipWithError("cannot make a network namespace here");
    return;
  }
  const std::string batch = fmt::format("/tmp/orveld-bench-routes-{}", ::getpid());
  if (std::FILE* f = std::fopen(batch.c_str(), "w")) {
    std::fputs("link set lo up\nroute add 10.0.0.0/8 dev lo\n", f);
    for (int i = 0; i < state.range(0); ++i) {
      std::fputs(fmt::format("route add 10.{}.{}.0/24 dev lo\n", i >> 8 & 0xff, i & 0xff).c_str(), f);
    }
    std::fclose(f);
  }
  const bool routed = std::system(fmt::format("ip -batch {} >/dev/null", batch).c_str()) == 0;
  std::remove(batch.c_str());
  const IpAddr other = *ParseIpAddr("10.200.3.4");
  if (!routed) {
    state.SkipWithError("cannot add routes here");
  } else {
    for (auto _ : state) {
      Result<HostAddrSet> host = HostAddrs();
      benchmark::DoNotOptimize(host && IsHostAddr(other, *host));
    }
  }
  state.SetComplexityN(state.range(0));
  if (::setns(home.get(), CLONE_NEWNET) != 0) std::abort();
}
BENCHMARK(BM_IsHostAddrBesideRoutes)->Range(8, 32 << 10)->Complexity();

}  // namespace
}  // namespace orveld::utils
