#include "common/tuning/sync.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>

#include "common/base/format.h"
#include "common/base/text.h"
#include "common/client/client.h"
#include "common/log/log.h"
#include "common/project/project.h"
#include "common/tuning/optimizer.h"
#include "profile.grpc.pb.h"

namespace orveld::tuning {

namespace {

using ::profile::TuningMessage;

// The connect entries, each trimmed; empty ones dropped.
std::vector<std::string> ConnectEntries(std::string_view connect) {
  std::vector<std::string> entries;
  for (const std::string& entry : Split(Trim(connect), ',')) {
    std::string_view e = Trim(entry);
    if (!e.empty()) entries.emplace_back(e);
  }
  return entries;
}

// Whether the connect entry stands for the address `ip`.
bool EntryIsIp(const std::string& entry, const utils::IpAddr& ip, const HostResolver& resolve) {
  if (auto addr = utils::ParseIpAddr(entry)) return *addr == ip;
  for (const std::string& resolved : resolve(entry)) {
    if (utils::ParseIpAddr(resolved) == ip) return true;
  }
  return false;
}

// Whether a verified certificate names the node: as the connect entry (a
// host name, letter case ignored) or by its IP address.
bool CertificateNames(const PeerIdentity& identity, const std::string& entry, const utils::IpAddr& ip) {
  if (!identity.authenticated) return false;
  for (const std::string& name : identity.names) {
    if (EqualFoldAscii(name, entry) || utils::ParseIpAddr(name) == ip) return true;
  }
  return false;
}

}  // namespace

Result<> syncConfigToOthers(std::string_view commands) {
  const config::Settings& settings = config::Current();
  if (settings.TransProtocol != "tcp" || commands.empty()) return {};
  std::vector<std::string> nodes = Split(Trim(settings.Connect), ',');
  log::Infof("sync other nodes: {}", ListText(nodes));
  for (const std::string& node : nodes) {
    std::string entry(Trim(node));
    if (entry.empty() || entry == settings.Address) continue;
    if (auto ok = syncConfigToNode(entry, commands); !ok) {
      log::Errorf("server {} failed to sync config, err: {}", entry, ok.error().message());
      return ok;
    }
  }
  return {};
}

Result<> syncConfigToNode(std::string_view node, std::string_view commands) {
  auto client = client::NewClient(node, config::Current().Port);
  if (!client) return Err(std::move(client.error()));
  struct CloseOnExit {
    client::Client& c;
    ~CloseOnExit() { c.Close(); }
  } close_client{*client};

  auto stub = ::profile::ProfileMgr::NewStub(client->Connection());
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<TuningMessage, TuningMessage>> stream = stub->Tuning(&context);

  TuningMessage msg;
  msg.set_state(TuningMessage::SyncConfig);
  msg.set_content(std::string(commands));
  if (!stream->Write(msg)) {
    grpc::Status status = stream->Finish();
    return Errf("sends failure, error: {}", status.error_message());
  }

  TuningMessage reply;
  while (stream->Read(&reply)) {
    if (reply.state() == TuningMessage::Ending) {
      log::Infof("server {} reply status success", node);
      // Closes the sending side and ends the call without waiting for the
      // node to end it.
      if (!stream->WritesDone()) log::Errorf("close stream failed, error: {}", "the stream has ended");
      context.TryCancel();
      stream->Finish();
      return {};
    }
  }
  // The node ended the stream: with success, or with its error.
  grpc::Status status = stream->Finish();
  if (!status.ok()) return Err(status.error_message());
  return {};
}

PeerIdentity PeerIdentityOf(const grpc::AuthContext& auth) {
  PeerIdentity identity;
  identity.authenticated = auth.IsPeerAuthenticated();
  for (const grpc::string_ref& name : auth.GetPeerIdentity()) identity.names.emplace_back(name.data(), name.size());
  return identity;
}

std::vector<std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = ai->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<> CheckSyncCaller(std::string_view peer, const PeerIdentity& identity, const config::Settings& settings,
                         const utils::InterfaceAddrLister& lister, const HostResolver& resolve) {
  auto local = utils::CheckRpcIsLocalAddr(peer, settings.TransProtocol, lister);
  if (!local) return Err(std::move(local.error()));
  if (*local) return {};

  std::optional<utils::IpAddr> ip = utils::PeerAddr(peer);
  std::string unverified;  // a matching entry that no certificate names
  if (ip) {
    for (const std::string& entry : ConnectEntries(settings.Connect)) {
      if (!EntryIsIp(entry, *ip, resolve)) continue;
      if (!settings.GrpcTLS || CertificateNames(identity, entry, *ip)) return {};
      if (unverified.empty()) unverified = entry;
    }
  }
  if (!unverified.empty()) {
    return Errf("refused to sync config from {}: no verified certificate names node {}", Clip(peer),
                Clip(unverified));
  }
  return Errf("refused to sync config from {}: the caller is neither local nor a node of [server] connect",
              Clip(peer));
}

// Runs on the node that receives the replay.
Result<> Optimizer::SyncTunedNode(MessageQueue* msgs) {
  log::Infof("setting params is: {}", Content);
  for (const std::string& command : Split(Content, ',')) {
    auto out = project::ExecCommand(command);
    if (!out) return Errf("failed to exec {}, err: {}", command, out.error().message());
  }
  log::Info("set the parameter success");
  TuningMessage msg;
  msg.set_state(TuningMessage::Ending);
  Report(msgs, std::move(msg));
  return {};
}

}  // namespace orveld::tuning
