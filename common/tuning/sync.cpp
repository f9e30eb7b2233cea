#include "common/tuning/sync.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>

#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/thread.h"
#include "common/base/text.h"
#include "common/client/client.h"
#include "common/log/log.h"
#include "common/project/project.h"
#include "common/tuning/optimizer.h"
#include "common/utils/locality.h"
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

// The addresses a connect entry stands for: the IP address it is (bare, or
// an IPv6 address in brackets), or what its host name resolves to; a lookup
// that could not answer is the error.
Result<std::vector<utils::IpAddr>> EntryAddrs(const std::string& entry, const HostResolver& resolve) {
  if (auto addr = utils::ParseHostAddr(entry)) return std::vector<utils::IpAddr>{*addr};
  auto resolved = resolve(entry);
  if (!resolved) return Err(std::move(resolved.error()));
  std::vector<utils::IpAddr> addrs;
  for (const std::string& text : *resolved) {
    if (auto addr = utils::ParseIpAddr(text)) addrs.push_back(*addr);
  }
  return addrs;
}

bool Contains(std::span<const utils::IpAddr> addrs, const utils::IpAddr& ip) {
  return std::ranges::find(addrs, ip) != addrs.end();
}

thread_local ReplayBounds* innermost_bounds = nullptr;

// Seconds as the error texts give them ("60", "0.3").
std::string Seconds(std::chrono::milliseconds d) { return fmt::format("{:g}", d.count() / 1000.0); }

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

ReplayBounds::ReplayBounds(std::function<bool()> cancelled, std::optional<std::chrono::milliseconds> deadline,
                           utils::InterfaceAddrLister host, utils::RouteTypeLookup route)
    : cancelled_(std::move(cancelled)),
      deadline_(deadline),
      host_(std::move(host)),
      route_(std::move(route)),
      outer_(innermost_bounds) {
  innermost_bounds = this;
}

ReplayBounds::~ReplayBounds() { innermost_bounds = outer_; }

std::chrono::milliseconds ReplayBounds::Deadline() {
  for (const ReplayBounds* b = innermost_bounds; b != nullptr; b = b->outer_) {
    if (b->deadline_) return *b->deadline_;
  }
  return kReplayDeadline;
}

utils::InterfaceAddrLister ReplayBounds::HostLister() {
  for (const ReplayBounds* b = innermost_bounds; b != nullptr; b = b->outer_) {
    if (b->host_) return b->host_;
  }
  return utils::ListInterfaceAddrs;
}

utils::RouteTypeLookup ReplayBounds::HostRoute() {
  for (const ReplayBounds* b = innermost_bounds; b != nullptr; b = b->outer_) {
    if (b->host_) return b->route_;
  }
  return utils::KernelRouteType;
}

std::function<bool()> ReplayBounds::CancelCheck() {
  std::vector<const std::function<bool()>*> checks;
  for (const ReplayBounds* b = innermost_bounds; b != nullptr; b = b->outer_) {
    if (b->cancelled_) checks.push_back(&b->cancelled_);
  }
  if (checks.empty()) return {};
  return [checks = std::move(checks)] {
    return std::ranges::any_of(checks, [](const std::function<bool()>* check) { return (*check)(); });
  };
}

Result<> syncConfigToOthers(std::string_view commands, const utils::InterfaceAddrLister& lister,
                            const utils::RouteTypeLookup& route, const HostResolver& resolve) {
  const config::Settings& settings = config::Current();
  if (settings.TransProtocol != "tcp" || commands.empty()) return {};
  std::vector<std::string> nodes = Split(Trim(settings.Connect), ',');
  log::Infof("sync other nodes: {}", ListText(nodes));
  std::optional<utils::HostAddrSet> host;  // listed at the first entry that needs it
  const std::uint16_t port = ToNumber<std::uint16_t>(settings.Port).value_or(0);
  auto failed = [](const std::string& entry, const Error& error) -> Result<> {
    log::Errorf("server {} failed to sync config, err: {}", entry, error.message());
    return Err(error);
  };
  for (const std::string& node : nodes) {
    std::string entry(Trim(node));
    if (entry.empty() || entry == settings.Address) continue;
    // This node, named by another of its addresses, one of the loopback
    // range or a host name: a replay to itself would find its own try-lock
    // taken. The rule is the receiver's.
    if (!host) {
      auto listed = lister ? utils::HostAddrs(lister, route)
                           : utils::HostAddrs(ReplayBounds::HostLister(), ReplayBounds::HostRoute());
      if (!listed) return Err(std::move(listed.error()));
      host = std::move(*listed);
    }
    // A name that could not be looked up may stand for this host: it is not
    // dialled as another node.
    const auto resolved = EntryAddrs(entry, resolve);
    if (!resolved) return failed(entry, resolved.error());
    const std::vector<utils::IpAddr>& addrs = *resolved;
    if (auto cancelled = ReplayBounds::CancelCheck(); cancelled && cancelled()) {
      return Errf("the replay to node {} was cancelled", entry);
    }
    // A route lookup that fails ends the replay: the node is neither dialled
    // (it may be this host) nor passed over in silence.
    bool here = false;
    for (const utils::IpAddr& a : addrs) {
      const Result<bool> is_host = utils::CheckHostAddr({a, port}, *host);
      if (!is_host) return failed(entry, is_host.error());
      if (*is_host) {
        here = true;
        break;
      }
    }
    if (here) continue;
    if (auto ok = syncConfigToNode(entry, commands); !ok) return failed(entry, ok.error());
  }
  return {};
}

Result<> syncConfigToNode(std::string_view node, std::string_view commands) {
  const std::chrono::milliseconds limit = ReplayBounds::Deadline();
  const auto deadline = std::chrono::system_clock::now() + limit;
  client::DialPlace place;
  place.connect_limit = limit;
  place.cancelled = ReplayBounds::CancelCheck();
  auto client = client::Dial(client::NodeTarget(node, config::Current().Port), {}, place);
  if (!client) return Err(std::move(client.error()));
  struct CloseOnExit {
    client::Client& c;
    ~CloseOnExit() { c.Close(); }
  } close_client{*client};

  auto stub = ::profile::ProfileMgr::NewStub(client->Connection());
  grpc::ClientContext context;
  context.set_deadline(deadline);
  std::unique_ptr<grpc::ClientReaderWriter<TuningMessage, TuningMessage>> stream = stub->Tuning(&context);
  // Ends the call once the conversation this replay serves is cancelled;
  // stopped and joined before the context goes.
  std::jthread watch;
  if (place.cancelled) {
    auto started = StartThread([&context, cancelled = place.cancelled](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock lock(mu);
      while (!wake.wait_for(lock, stop, client::kCancelCheckPeriod, [] { return false; })) {
        if (stop.stop_requested()) return;
        if (cancelled()) {
          context.TryCancel();
          return;
        }
      }
    });
    if (!started) {
      context.TryCancel();
      stream->Finish();
      return Errf("the replay to node {} cannot watch its call: {}", node, started.error().message());
    }
    watch = std::move(*started);
  }
  // The error of a call that the deadline or the cancellation ended.
  auto bounded = [&](const grpc::Status& status) -> std::optional<Error> {
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
      return Error(fmt::format("node {} did not answer within {} s", node, Seconds(limit)));
    if (status.error_code() == grpc::StatusCode::CANCELLED && place.cancelled && place.cancelled())
      return Error(fmt::format("the replay to node {} was cancelled", node));
    return std::nullopt;
  };

  TuningMessage msg;
  msg.set_state(TuningMessage::SyncConfig);
  msg.set_content(std::string(commands));
  if (!stream->Write(msg)) {
    grpc::Status status = stream->Finish();
    if (auto error = bounded(status)) return Err(std::move(*error));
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
  if (auto error = bounded(status)) return Err(std::move(*error));
  if (!status.ok()) return Err(status.error_message());
  return {};
}

PeerIdentity PeerIdentityOf(const grpc::AuthContext& auth) {
  PeerIdentity identity;
  identity.authenticated = auth.IsPeerAuthenticated();
  for (const grpc::string_ref& name : auth.GetPeerIdentity()) identity.names.emplace_back(name.data(), name.size());
  return identity;
}

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  auto found = client::LookupHost(host, "", ReplayBounds::CancelCheck(),
                                  std::chrono::system_clock::now() + ReplayBounds::Deadline());
  if (!found) return Err(std::move(found.error()));
  std::vector<std::string> out;
  if (found->rc != 0) return out;
  for (const client::HostLookup::Addr& a : found->addrs) {
    std::string text = utils::IpText(reinterpret_cast<const sockaddr*>(&a.addr));
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

Result<> CheckSyncCaller(std::string_view peer, const PeerIdentity& identity, const config::Settings& settings,
                         const std::optional<utils::TcpEnd>& served, const utils::InterfaceAddrLister& lister,
                         const utils::RouteTypeLookup& route, const HostResolver& resolve) {
  // The verdict is read only with TLS on, where the address alone decides;
  // without TLS a caller on this host is refused below whoever owns its socket.
  auto local = utils::CheckRpcIsLocalAddr(peer, settings.TransProtocol, lister, utils::CallerTrust(true));
  if (!local) return Err(std::move(local.error()));
  if (settings.TransProtocol != "tcp") return {};

  std::optional<utils::IpAddr> ip = utils::PeerAddr(peer);
  if (settings.GrpcTLS) {
    if (!identity.authenticated)
      return Errf("refused to sync config from {}: the caller has no verified certificate", Clip(peer));
    if (*local) return {};
  } else if (ip) {
    // Without TLS a caller on this host may be any local account: no address
    // of this host (IPv6 ones too) and none of the loopback range is a node.
    auto host = utils::HostAddrs(lister, route);
    if (!host) return Err(std::move(host.error()));
    const utils::TcpEnd caller = utils::PeerEnd(peer).value_or(utils::TcpEnd{*ip});
    if (utils::IsHostAddr(caller, *host, served)) {
      return Errf("refused to sync config from {}: without tls a caller on this host may be any local account",
                  Clip(peer));
    }
  }

  std::string unverified;              // a matching entry that no certificate names
  std::optional<Error> lookup_failure;  // the first entry whose name could not be looked up
  if (ip) {
    for (const std::string& entry : ConnectEntries(settings.Connect)) {
      const auto addrs = EntryAddrs(entry, resolve);
      if (!addrs) {
        if (!lookup_failure) lookup_failure = addrs.error();
        continue;
      }
      if (!Contains(*addrs, *ip)) continue;
      if (!settings.GrpcTLS || CertificateNames(identity, entry, *ip)) return {};
      if (unverified.empty()) unverified = entry;
    }
  }
  if (!unverified.empty()) {
    return Errf("refused to sync config from {}: no verified certificate names node {}", Clip(peer),
                Clip(unverified));
  }
  if (lookup_failure) {
    return Errf("refused to sync config from {}: the caller is neither local nor a node of [server] connect that "
                "could be looked up ({})",
                Clip(peer), lookup_failure->message());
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
