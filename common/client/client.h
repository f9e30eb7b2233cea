// RPC connection from the plug-in to a daemon's ProfileMgr service: node
// synchronisation opens one per exchange with another node. A Client is used
// by one thread at a time; it takes no lock, and starts a thread only for a
// name lookup that its caller may stop waiting for.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/base/error.h"
#include "common/base/fd.h"

namespace orveld::client {

/// The one target that is dialled as a Unix-domain socket path.
inline constexpr std::string_view kDaemonSocket = "/var/run/orveld/orveld.sock";
/// How long a blocking connect waits for the connection to become ready.
inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(60);
/// Longest wait between two reconnection attempts.
inline constexpr std::chrono::milliseconds kMaxBackoff = std::chrono::seconds(3);

/// What one connection is made with. Dial options fill it in order; what no
/// option sets stays at these values (no waiting, plain transport, the
/// target resolved as host:port).
struct DialSettings {
  bool block = false;             ///< the connect returns only once ready, or on failure
  bool fail_on_non_temp = false;  ///< with block: stop at a dial error that retrying cannot mend
  bool unix_dialer = false;       ///< the target is a Unix-domain socket path
  std::shared_ptr<grpc::ChannelCredentials> creds;  ///< null: plain, unencrypted
  grpc::ChannelArguments args;
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithBlock();
DialOption FailOnNonTempDialError();
DialOption WithMaxBackoff(std::chrono::milliseconds delay);
/// Transport credentials; a non-empty `server_name` is the name the server's
/// certificate is verified against instead of the target's host.
DialOption WithCredentials(std::shared_ptr<grpc::ChannelCredentials> creds, std::string server_name = {});
DialOption WithUnixDialer();

/// Option record of one connection attempt. A non-empty `dialOptions`
/// replaces every connection option the client would build itself.
struct ClientOpts {
  std::vector<DialOption> dialOptions;
};
/// An option edits the record; an error ends the connection attempt.
using Opt = std::function<Result<>(ClientOpts&)>;

/// One connection to a daemon, ready when NewClient returns it. Close (or
/// destruction) releases the connection; stubs made on it keep the channel
/// alive until they go.
class Client {
 public:
  using Factory = std::function<Result<std::any>(const std::shared_ptr<grpc::Channel>&)>;

  explicit Client(std::shared_ptr<grpc::Channel> conn) : conn_(std::move(conn)) {}
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  /// The object stored under `name`; else "there is no service NAME available".
  Result<std::any> GetService(const std::string& name) const;
  /// Stores what `factory` makes on the connection under `name`. A name
  /// already stored fails with "service NAME client has existed" without
  /// calling the factory; a failing factory stores nothing.
  Result<> NewService(const std::string& name, const Factory& factory);

  const std::shared_ptr<grpc::Channel>& Connection() const { return conn_; }
  void Close();
  /// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE" or "SHUTDOWN"
  /// (also after Close).
  std::string GetState() const;

 private:
  std::shared_ptr<grpc::Channel> conn_;
  std::map<std::string, std::any> services_;
};

/// Where the daemon's own socket lies and how long a blocking connect waits;
/// tests point them at their own socket and a shorter wait.
struct DialPlace {
  std::string daemon_socket{kDaemonSocket};
  std::chrono::milliseconds connect_limit = kConnectLimit;
  /// When set, a blocking connect also ends ("context canceled") once it
  /// says true; it is asked every kCancelCheckPeriod.
  std::function<bool()> cancelled;
};
inline constexpr std::chrono::milliseconds kCancelCheckPeriod{100};

/// The target of `address` and `port`: the address alone when the port is
/// empty, else address ":" port, with an IPv6 address put in brackets
/// ("fd00::5" and "[fd00::5]" both give "[fd00::5]:PORT").
std::string NodeTarget(std::string_view address, std::string_view port);

/// Connects to `address`, joined to `port` with ":" when the port is not
/// empty. Plain or mutual TLS as ORVELD_TLS and its companions say, read at
/// every call. Errors: an option's own, the CA or key-pair file errors,
/// "failed to append ca certs in client", "failed to dial \"TARGET\" : REASON".
Result<Client> NewClient(std::string_view address, std::string_view port, std::span<const Opt> opts = {});

/// NewClient of a formed target.
Result<Client> Dial(std::string_view target, std::span<const Opt> opts = {}, const DialPlace& place = {});

/// What one name lookup found: getaddrinfo's result code (with errno for
/// EAI_SYSTEM) and the stream addresses in its order.
struct HostLookup {
  int rc = 0;
  int err = 0;
  struct Addr {
    sockaddr_storage addr;
    socklen_t len;
  };
  std::vector<Addr> addrs;
};

/// The system's lookup (getaddrinfo) of `host` and `port` for stream sockets,
/// with getaddrinfo's `flags`.
HostLookup SystemLookup(const std::string& host, const std::string& port, int flags);
using NameLookup = std::function<HostLookup(const std::string& host, const std::string& port)>;

/// Looks up `host` (empty: this host's wildcard) and `port` (may be empty).
/// A name is looked up (by `lookup`, else the system) on a thread of its own,
/// so the caller stops waiting once `cancelled` says so (asked every
/// kCancelCheckPeriod; errors "lookup HOST: context canceled") or at
/// `deadline` ("... context deadline exceeded"); the lookup then ends by
/// itself and its result is dropped. An address literal is read at once. A
/// thread that cannot be started is the error.
Result<HostLookup> LookupHost(const std::string& host, const std::string& port, const std::function<bool()>& cancelled,
                              std::chrono::system_clock::time_point deadline, const NameLookup& lookup = {});

/// Connects a stream socket to the Unix-domain socket at `path`; errors read
/// "dial unix PATH: connect: REASON".
Result<UniqueFd> UnixConnect(const std::string& path);

}  // namespace orveld::client
