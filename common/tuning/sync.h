// Node synchronisation: replays the commands a search or restore ran here on
// the other nodes of [server] connect, each in a short Tuning conversation,
// and decides which callers may have their commands replayed here. Runs on
// the caller's thread and blocks until each node has answered.
#pragma once

#include <functional>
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

/// Sends the command list (joined by ",") to every node of [server] connect
/// but this node's own address, one after another; the first node that fails
/// ends the replay. Nothing is sent unless the transport is "tcp".
Result<> syncConfigToOthers(std::string_view commands);

/// One SyncConfig message to `node` at [server] port; success once the node
/// answers Ending or ends the stream without an error.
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

/// The IP addresses a connect entry that is a host name stands for.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> ResolveHost(const std::string& host);

/// Whether the caller with RPC peer text `peer` ("ipv4:10.0.0.2:40494") may
/// have commands replayed here. A caller on this host may. Otherwise its IP
/// address must be, or be what resolves from, an entry of `settings.Connect`
/// (entries trimmed one by one); with `settings.GrpcTLS` on, it must also have
/// a verified certificate that names that entry or its IP address. A refusal
/// is an error naming the peer.
Result<> CheckSyncCaller(std::string_view peer, const PeerIdentity& identity,
                         const config::Settings& settings,
                         const utils::InterfaceAddrLister& lister = utils::ListInterfaceAddrs,
                         const HostResolver& resolve = ResolveHost);

}  // namespace orveld::tuning
