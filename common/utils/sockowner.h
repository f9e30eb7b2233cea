// Who owns a TCP socket of this network namespace. The kernel is asked
// through its socket-diagnostics interface (one exact lookup, or a dump of
// the listeners at one port: time independent of how many sockets the host
// holds); where that interface does not serve TCP, the socket tables below
// the process file system (net/tcp, net/tcp6) are read instead. Keeps no
// state but whether the interface serves; callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/utils/locality.h"

namespace orveld::utils {

/// The end a socket address names; nullopt for a family other than IPv4/IPv6.
std::optional<TcpEnd> TcpEndOf(const void* sockaddr_any);

/// States as the kernel numbers them.
inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpSynRecv = 3;
inline constexpr std::uint8_t kTcpListen = 10;

/// One TCP socket as the kernel reports it.
struct SockEntry {
  TcpEnd local;
  TcpEnd remote;
  std::uint8_t state = 0;
  uid_t uid = 0;
  /// 0 when no open file holds the socket: a connection still in a
  /// listener's accept queue, or one being closed. Such entries print uid 0
  /// on many kernels, whoever listens.
  std::uint64_t inode = 0;
  /// An IPv6 listener that takes no IPv4 connections.
  bool v6only = false;
};

/// What to look up. kConnections: the sockets whose local end is `local` and
/// whose remote end is `remote` (an unspecified remote address: any address
/// at the remote port). kListeners: the listening sockets at `local.port`,
/// whatever their address.
struct SockQuery {
  enum class Kind { kConnections, kListeners };
  Kind kind = Kind::kConnections;
  TcpEnd local;
  TcpEnd remote;
};

/// Gives at least the entries a query asks for; those who use it pick the
/// matching ones, so a source may give more.
using SockSource = std::function<Result<std::vector<SockEntry>>(const SockQuery&)>;

/// The running kernel's sockets: the diagnostics interface, or the tables
/// below /proc where the interface does not serve TCP. Whether it does is
/// learnt once per process (see DiagOrTables).
Result<std::vector<SockEntry>> KernelSockets(const SockQuery& query);

/// What the diagnostics interface answered one query: the entries, or the
/// errno by which the request failed and the step that failed ("open",
/// "send", "receive", "answer"). An exact lookup's ENOENT says "no such
/// socket" where the interface serves TCP; where its TCP part is missing
/// (no tcp_diag module) every request answers ENOENT.
struct DiagAnswer {
  int err = 0;
  const char* op = "";
  std::vector<SockEntry> entries;
};
using DiagInterface = std::function<DiagAnswer(const SockQuery&)>;

/// The running kernel's diagnostics interface.
DiagAnswer KernelDiag(const SockQuery& query);

/// A source that asks `diag` where it serves TCP and reads the tables below
/// `proc_root` where it does not. Whether it serves is learnt once for the
/// source, by a dump before its first query (a dump that ends: it serves;
/// ENOENT to a dump, or no such interface: it does not); a dump that fails
/// otherwise teaches nothing, and that query reads the tables. Copies share
/// what is learnt; callable from any thread.
SockSource DiagOrTables(DiagInterface diag, std::string proc_root);

/// The sockets that the tables below `proc_root` (net/tcp, net/tcp6) list.
/// A table that does not exist holds nothing; one that cannot be read is
/// the error.
SockSource SocketTables(std::string proc_root);

/// The owner of the connection end whose local address is `local` and whose
/// remote address is `remote`; a remote address that is unspecified (0.0.0.0
/// or ::) stands for every address at the remote port. Only connected sockets
/// that an open file holds count (ESTABLISHED and SYN_RECV with an inode):
/// closing, TIME_WAIT and accept-queue entries show uid 0 whoever held them,
/// so they never name an owner. nullopt when no entry counts, or when those
/// that count name different owners.
Result<std::optional<uid_t>> ConnectionOwner(const TcpEnd& local, const TcpEnd& remote,
                                             const SockSource& source);
/// The same, "/proc" standing for the running kernel (KernelSockets) and any
/// other root for the tables below it.
Result<std::optional<uid_t>> ConnectionOwner(const TcpEnd& local, const TcpEnd& remote,
                                             std::string_view proc_root = "/proc");

/// The owner that serves a connection from `own` to `service`: the owner of
/// the listening socket it reached (the one at the service's address and
/// port, else the wildcard one of its family; an IPv6 wildcard listener that
/// is not IPv6-only takes IPv4 connections too). Once accepted (its entry has
/// an inode), the connection's server side counts too: any owner but root of
/// either is the answer. nullopt when no listener is found.
Result<std::optional<uid_t>> ServingOwner(const TcpEnd& service, const TcpEnd& own,
                                          const SockSource& source = KernelSockets);

}  // namespace orveld::utils
