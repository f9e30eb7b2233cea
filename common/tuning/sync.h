// Node synchronisation: replays the commands a search or restore ran here on
// the other nodes of [server] connect, each in a short Tuning conversation,
// and decides which callers may have their commands replayed here. Runs on
// the caller's thread and blocks until each node has answered or its
// deadline has passed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/config/config.h"
#include "common/utils/locality.h"

namespace grpc {
class AuthContext;
}  // namespace grpc

namespace orveld::tuning {

/// The IP addresses a connect entry that is a host name stands for; none when
/// the lookup answered that the name has no address. A lookup that could not
/// answer (its thread did not start, the ReplayBounds deadline passed, or the
/// call it serves was cancelled) is the error.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Result<std::vector<std::string>> ResolveHost(const std::string& host);

/// How long one replay to a node may take, from the dial to its answer.
inline constexpr std::chrono::milliseconds kReplayDeadline = std::chrono::seconds(60);

/// Bounds the replays this thread makes while the object lives: a check that
/// says when the RPC call they serve has been cancelled, a deadline other
/// than kReplayDeadline when one is given, and a listing of this host's
/// addresses other than its interfaces' when one is given, with the route
/// lookup that goes with it (none: the listing describes the host whole;
/// tests run other nodes on loopback addresses). Scopes nest on one thread:
/// a replay ends when the check of any enclosing scope says so, and the
/// innermost deadline and listing given hold. Made and destroyed on the
/// thread that replays.
class ReplayBounds {
 public:
  explicit ReplayBounds(std::function<bool()> cancelled,
                        std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                        utils::InterfaceAddrLister host = {}, utils::RouteTypeLookup route = {});
  ~ReplayBounds();
  ReplayBounds(const ReplayBounds&) = delete;
  ReplayBounds& operator=(const ReplayBounds&) = delete;

  /// The deadline of the replays this thread makes now.
  static std::chrono::milliseconds Deadline();
  /// A check that says whether any scope of this thread has been cancelled,
  /// callable from another thread while the scopes live; null when no scope
  /// has a check.
  static std::function<bool()> CancelCheck();
  /// The listing of this host's addresses for the replays this thread makes
  /// now, and its route lookup: the kernel's where no scope gave a listing.
  static utils::InterfaceAddrLister HostLister();
  static utils::RouteTypeLookup HostRoute();

 private:
  std::function<bool()> cancelled_;
  std::optional<std::chrono::milliseconds> deadline_;
  utils::InterfaceAddrLister host_;
  utils::RouteTypeLookup route_;
  ReplayBounds* outer_;
};

/// Sends the command list (joined by ",") to every node of [server] connect
/// that is not this host, one after another: an entry equal to [server]
/// address, or whose address (literal, bare or in brackets, or resolved)
/// reaches this host by utils::IsHostAddr with `lister`'s addresses and
/// `route` (empty lister: the ReplayBounds' listing and lookup), asked as a
/// connect to it at [server] port would be routed, is passed over. The first
/// node that fails, or whose name or route cannot be looked up, ends the
/// replay. Nothing is sent unless the transport is "tcp".
Result<> syncConfigToOthers(std::string_view commands, const utils::InterfaceAddrLister& lister = {},
                            const utils::RouteTypeLookup& route = {}, const HostResolver& resolve = ResolveHost);

/// One SyncConfig message to `node` at [server] port; success once the node
/// answers Ending or ends the stream without an error. Fails when the node
/// has not answered by the ReplayBounds deadline or the call is cancelled.
Result<> syncConfigToNode(std::string_view node, std::string_view commands);

/// What the TLS layer established about an RPC's caller.
struct PeerIdentity {
  /// The caller presented a certificate that the server verified.
  bool authenticated = false;
  /// The names the certificate gives its holder: its subject alternative
  /// names, or its common name when it has none.
  std::vector<std::string> names;
};

PeerIdentity PeerIdentityOf(const grpc::AuthContext& auth);

/// Whether the caller with RPC peer text `peer` ("ipv4:10.0.0.2:40494") may
/// have commands replayed here. On the Unix socket (root only) every caller
/// may. Over TCP with `settings.GrpcTLS` on, a caller with a verified
/// certificate may when it is on this host, or when its IP address is, or is
/// what resolves from, an entry of `settings.Connect` (entries trimmed one by
/// one, IPv6 bare or in brackets) that the certificate names by that entry or
/// that IP address. Over TCP without TLS no caller is authenticated: only a
/// connect node may, and never a caller from an address that reaches this
/// host (utils::IsHostAddr with `lister` and `route`, asked as the reply to
/// the caller is routed from `served`, the daemon's end of the call's
/// connection, or as a connect to the caller would be when it is not known:
/// any local account could connect from one). A refusal is an error naming
/// the peer; when an entry's name could not be looked up and no other entry
/// admits the caller, it gives the lookup's error.
Result<> CheckSyncCaller(std::string_view peer, const PeerIdentity& identity,
                         const config::Settings& settings, const std::optional<utils::TcpEnd>& served,
                         const utils::InterfaceAddrLister& lister = utils::ListInterfaceAddrs,
                         const utils::RouteTypeLookup& route = utils::KernelRouteType,
                         const HostResolver& resolve = ResolveHost);

}  // namespace orveld::tuning
