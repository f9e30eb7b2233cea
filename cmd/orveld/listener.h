// The daemon's one listening socket. It is opened at start, so listen errors
// surface before plug-ins load and clients wait in its backlog until serving
// starts; Serve then accepts on it and hands every connection to the RPC
// server's external connection acceptor. Over plain TCP each connection is
// judged once, at accept, into a table of held connections (callers.h); a
// connection that cannot be judged, or whose caller end a held connection
// already has, is closed unread. Opened by one thread and served by one
// thread (start-up hands it to main); Serve ends when its stop token is
// requested, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/fd.h"
#include "common/utils/callers.h"
#include "common/utils/locality.h"
#include "common/utils/sockowner.h"

namespace grpc::experimental {
class ExternalConnectionAcceptor;
}
struct gpr_log_func_args;

namespace orveld::cmd {

/// Lets a kind of log line out at most once a minute; the lines held back
/// are counted into the next one. Used by one thread at a time.
struct LogBudget {
  std::optional<std::chrono::steady_clock::time_point> last;
  std::size_t held_back = 0;
  /// Whether a line may go out at `now`, and then how many were held back
  /// before it; nullopt: this one is held back.
  std::optional<std::size_t> Take(std::chrono::steady_clock::time_point now);
  /// Writes `line` as a warning when the budget lets it out.
  void Note(std::chrono::steady_clock::time_point now, std::string_view line);
};

/// gRPC's own log lines on their way out. A line that any peer can provoke
/// at will (a failed TLS handshake, a header value gRPC cannot parse, a
/// connection gone before gRPC names its peer) goes out at most once a minute
/// per kind, the count of those held back on the next one; every other line
/// goes to the writer at once. gRPC's log hook is process-wide: it writes
/// through the gate routed to last (the daemon's own until a test routes
/// another). Any thread.
class GrpcLogGate {
 public:
  using Writer = std::function<void(gpr_log_func_args*)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  /// `writer`: null is gRPC's own (gpr_default_log).
  explicit GrpcLogGate(Writer writer = nullptr, Now now = std::chrono::steady_clock::now);
  void Log(gpr_log_func_args* args);

  /// Installs gRPC's log hook (once) and makes it write through `gate`;
  /// returns the gate it wrote through before.
  static GrpcLogGate* Route(GrpcLogGate* gate);
  /// The daemon's gate.
  static GrpcLogGate& Daemon();

  /// The kinds of lines a peer can provoke, by what their text starts with.
  enum class Kind { kEndedEarly, kHandshake, kMetadata, kNone };
  static Kind KindOf(std::string_view message);

 private:
  Writer writer_;
  Now now_;
  std::mutex mu_;
  LogBudget budgets_[static_cast<int>(Kind::kNone)];
};

class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  /// Unix: an old socket file at `path` is removed (any other kind of file is
  /// left alone and the bind fails); the socket file has mode 0600 from its
  /// creation on.
  Result<> OpenUnix(const std::string& path);
  /// TCP on host:port (port may be empty: the system picks one). A port that
  /// any other socket listens on fails with "address already in use".
  Result<> OpenTcp(const std::string& host, const std::string& port);

  /// Where plain TCP callers are judged at accept, by which socket lookup,
  /// and where the addresses of this host are listed and its routes asked
  /// (to tell a caller of this host whose socket cannot be found); a null
  /// table (the default):
  /// nothing is judged, as where mutual TLS's certificates decide. Call
  /// before Serve.
  void JudgeCallers(utils::CallerTable* table, utils::SockSource lookup = utils::KernelSockets,
                    utils::InterfaceAddrLister lister = utils::ListInterfaceAddrs,
                    utils::RouteTypeLookup route = utils::KernelRouteType) {
    judged_ = table;
    lookup_ = std::move(lookup);
    lister_ = std::move(lister);
    route_ = std::move(route);
    host_.reset();
  }

  /// Accepts until `stop` is requested and passes each connection to
  /// `acceptor` (the server must be started). Fails only when accepting
  /// fails for good; a lack of descriptors or memory is waited out.
  Result<> Serve(grpc::experimental::ExternalConnectionAcceptor& acceptor, std::stop_token stop);

  int fd() const { return fd_.get(); }
  /// The address and port a TCP socket is bound to; nullopt otherwise.
  std::optional<utils::TcpEnd> BoundEnd() const;
  /// "unix /path" or "tcp host:port", as errors name the endpoint.
  const std::string& name() const { return name_; }

 private:
  using Clock = utils::CallerTable::Clock;

  // One budget per reason a connection is closed unread.

  // Whether the TCP connection `conn` may go to gRPC; when not, it has been
  // closed unread.
  bool Take(int conn, Clock::time_point now);
  // Whether `ip` is this host's: loopback or an interface's address, as
  // listed at most a second ago (never a route lookup per accept).
  bool HostCaller(const utils::TcpEnd& caller, const utils::TcpEnd& served, Clock::time_point now);

  UniqueFd fd_;
  utils::CallerTable* judged_ = nullptr;
  utils::SockSource lookup_ = utils::KernelSockets;
  utils::InterfaceAddrLister lister_ = utils::ListInterfaceAddrs;
  utils::RouteTypeLookup route_ = utils::KernelRouteType;
  std::optional<utils::HostAddrSet> host_;
  Clock::time_point host_listed_{};
  // One budget per reason a connection is refused (by Admission), and one
  // for connections that ended before they were served.
  LogBudget refused_[static_cast<int>(utils::CallerTable::Admission::kBadDescriptor) + 1];
  LogBudget ended_early_;
  bool tcp_ = false;
  std::string name_;
};

}  // namespace orveld::cmd
