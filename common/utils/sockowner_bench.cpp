#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/fd.h"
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

// A loopback service and as many other established sockets as a benchmark
// asks for (two per connection), kept across benchmarks. Child processes
// hold them, each fewer than a descriptor limit allows.
class BusyHost {
 public:
  static BusyHost& Get() {
    static BusyHost host;
    return host;
  }

  // Grows to at least `sockets` other established sockets; false when the
  // host allows no more.
  bool Hold(std::size_t sockets) {
    while (held_ < sockets) {
      const std::size_t connections = std::min<std::size_t>((sockets - held_ + 1) / 2, kPerChild);
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return false;
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<int> fds;
        for (std::size_t i = 0; i < connections; ++i) {
          int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) _exit(1);
          int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (accepted < 0) _exit(1);
          // Reset at the end, so the run leaves no TIME_WAIT entries behind to
          // swell the next one's tables.
          const linger reset{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          fds.push_back(client);
          fds.push_back(accepted);
        }
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char c;
      const bool ok = ::read(ready[0], &c, 1) == 1;
      ::close(ready[0]);
      children_.push_back(pid);
      if (!ok) return false;
      held_ += 2 * connections;
    }
    return true;
  }

  // The service's end and the client end of the connection looked up.
  TcpEnd service() const { return service_; }
  TcpEnd client() const { return client_; }

  ~BusyHost() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  static constexpr std::size_t kPerChild = 4000;

  BusyHost() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    ::listen(listener_.get(), 4096);
    socklen_t len = sizeof addr_;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr_), &len);
    service_ = *TcpEndOf(&addr_);
    probe_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(probe_.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    sockaddr_storage sa{};
    len = sizeof sa;
    ::getsockname(probe_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    client_ = *TcpEndOf(&sa);
    probe_accepted_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    for (int fd : {probe_.get(), probe_accepted_.get()}) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }

  UniqueFd listener_, probe_, probe_accepted_;
  sockaddr_in addr_{};
  TcpEnd service_, client_;
  std::size_t held_ = 0;
  std::vector<pid_t> children_;
};

// The host holding the benchmark's count of sockets (its first argument);
// null, with the benchmark skipped, when that many cannot be made here.
BusyHost* HostFor(benchmark::State& state) {
  BusyHost& host = BusyHost::Get();
  if (host.Hold(static_cast<std::size_t>(state.range(0)))) return &host;
  state.SkipWithError("cannot make that many sockets here");
  return nullptr;
}

SockSource Kind(benchmark::State& state) {
  state.SetLabel(state.range(1) == 0 ? "diag" : "tables");
  return state.range(1) == 0 ? SockSource(KernelSockets) : SocketTables("/proc");
}

// The check of a local service (its listener, then its connection's server
// side) among N other established sockets, through the socket-diagnostics
// interface (second argument 0) or the table read (1).
void BM_ServingOwner(benchmark::State& state) {
  BusyHost* held = HostFor(state);
  if (held == nullptr) return;
  BusyHost& host = *held;
  const SockSource source = Kind(state);
  for (auto _ : state) {
    auto owner = ServingOwner(host.service(), host.client(), source);
    if (!owner || *owner != uid_t{0}) state.SkipWithError("the service was not found root's");
    benchmark::DoNotOptimize(owner);
  }
}

// The listener's check of a caller by the ends its connection was accepted
// at: an exact lookup.
void BM_CallerOwner(benchmark::State& state) {
  BusyHost* held = HostFor(state);
  if (held == nullptr) return;
  BusyHost& host = *held;
  const SockSource source = Kind(state);
  for (auto _ : state) benchmark::DoNotOptimize(ConnectionOwner(host.client(), host.service(), source));
}

// The same when the far address is not known (nothing recorded for the
// caller behind a wildcard listener): a dump filtered by the two ports. The
// kernel walks its whole table of TCP sockets for it, and skips those of other
// network namespaces only as it meets them: the figure includes every TCP
// socket of the host (other programs' and other namespaces' connections and
// TIME_WAIT entries), not just the count held here.
void BM_CallerOwnerAnyAddress(benchmark::State& state) {
  BusyHost* held = HostFor(state);
  if (held == nullptr) return;
  BusyHost& host = *held;
  const SockSource source = Kind(state);
  const TcpEnd served{*ParseIpAddr("0.0.0.0"), host.service().port};
  for (auto _ : state) benchmark::DoNotOptimize(ConnectionOwner(host.client(), served, source));
}

// Every lookup at one count of sockets, through both kinds, before the host
// grows to the next count: the host never shrinks.
const bool registered = [] {
  for (int sockets : {0, 2000, 20000, 50000}) {
    for (auto [name, fn] : {std::pair{"BM_ServingOwner", &BM_ServingOwner}, std::pair{"BM_CallerOwner", &BM_CallerOwner},
                            std::pair{"BM_CallerOwnerAnyAddress", &BM_CallerOwnerAnyAddress}}) {
      benchmark::RegisterBenchmark(name, fn)->Args({sockets, 0})->Args({sockets, 1})->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace orveld::utils
