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

// Runs the benchmark's loop in a network namespace of its own, set up by the
// `ip OPTIONS -batch` lines that `lines` writes, left again at the end.
template <class Lines, class Loop>
void InNetworkNamespace(benchmark::State& state, const char* options, Lines lines, Loop loop) {
  UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home.valid() || ::unshare(CLONE_NEWNET) != 0) {
    state.SkipWithError("cannot make a network namespace here");
    return;
  }
  const std::string batch = fmt::format("/tmp/orveld-bench-routes-{}", ::getpid());
  if (std::FILE* f = std::fopen(batch.c_str(), "w")) {
    std::fputs("link set lo up\n", f);
    lines(f);
    std::fclose(f);
  }
  const bool routed = std::system(fmt::format("ip {} -batch {} >/dev/null", options, batch).c_str()) == 0;
  std::remove(batch.c_str());
  if (!routed) {
    state.SkipWithError("cannot add routes here");
  } else {
    loop();
  }
  state.SetComplexityN(state.range(0));
  if (::setns(home.get(), CLONE_NEWNET) != 0) std::abort();
}

// Whether another node's address is this host's, as each replay and peer
// check asks it, on a host whose main routing table holds N routes (a router
// holds a full table).
void BM_IsHostAddrBesideRoutes(benchmark::State& state) {
  InNetworkNamespace(
      state, "",
      [&](std::FILE* f) {
        std::fputs("route add 10.0.0.0/8 dev lo\n", f);
        for (int i = 0; i < state.range(0); ++i) {
          std::fputs(fmt::format("route add 10.{}.{}.0/24 dev lo\n", i >> 8 & 0xff, i & 0xff).c_str(), f);
        }
      },
      [&] {
        const TcpEnd other{*ParseIpAddr("10.200.3.4"), 50931};
        for (auto _ : state) {
          Result<HostAddrSet> host = HostAddrs(ListInterfaceAddrs, KernelRouteType);
          benchmark::DoNotOptimize(host && IsHostAddr(other, *host));
        }
      });
}
BENCHMARK(BM_IsHostAddrBesideRoutes)->Range(8, 32 << 10)->Complexity();

// One route lookup of a reply (source, ports, account) to a caller, as a
// SyncConfig caller is judged, behind N IPv6 policy rules that the kernel
// tries in turn before the one that reaches the caller's local route.
void BM_ReplyRouteTypeBehindRules(benchmark::State& state) {
  InNetworkNamespace(
      state, "-6",
      [&](std::FILE* f) {
        std::fputs("addr add fd00::1/64 dev lo nodad\n", f);
        for (int i = 0; i < state.range(0); ++i) {
          std::fputs(fmt::format("rule add from fd10:{:x}::/64 lookup 200 pref {}\n", i, 1000 + i).c_str(), f);
        }
        std::fputs(fmt::format("rule add from fd00::/64 lookup 103 pref {}\n", 1000 + state.range(0)).c_str(), f);
        std::fputs("route add local fd05::/64 dev lo table 103\n", f);
      },
      [&] {
        const RouteQuery reply{{*ParseIpAddr("fd05::20"), 40000}, TcpEnd{*ParseIpAddr("fd00::1"), 50931},
                               static_cast<std::uint32_t>(::geteuid())};
        for (auto _ : state) benchmark::DoNotOptimize(KernelRouteType(reply));
      });
}
BENCHMARK(BM_ReplyRouteTypeBehindRules)->Range(8, 4 << 10)->Complexity();

}  // namespace
}  // namespace orveld::utils
