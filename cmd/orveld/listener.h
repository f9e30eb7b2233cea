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

namespace orveld::cmd {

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

  /// Where plain TCP callers are judged at accept (the daemon's table unless
  /// told otherwise), and by which socket lookup; a null table: nothing is
  /// judged, as where mutual TLS's certificates decide. Call before Serve.
  void JudgeCallers(utils::CallerTable* table, utils::SockSource lookup = utils::KernelSockets) {
    judged_ = table;
    lookup_ = std::move(lookup);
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
  // Lets a kind of log line out at most once a minute; the lines held back
  // are counted into the next one.
  struct LogBudget {
    std::optional<Clock::time_point> last;
    std::size_t held_back = 0;
    void Note(Clock::time_point now, std::string_view line);
  };

  // Whether the TCP connection `conn` may go to gRPC; when not, it has been
  // closed unread.
  bool Take(int conn, Clock::time_point now);

  UniqueFd fd_;
  utils::CallerTable* judged_ = &utils::HeldCallers();
  utils::SockSource lookup_ = utils::KernelSockets;
  LogBudget ended_early_;
  LogBudget refused_;
  bool tcp_ = false;
  std::string name_;
};

}  // namespace orveld::cmd
