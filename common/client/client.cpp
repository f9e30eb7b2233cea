/*
 * Opens gRPC channels to a daemon and, when asked to block, waits until the channel is ready, the
 * deadline passes or the caller cancels. Dial first applies the caller's Opt functions to a
 * ClientOpts record. It then builds its default DialOptions (blocking, stop on lasting errors,
 * reconnect backoff, transport from the environment, Unix dialer for the daemon socket) and
 * applies them to one DialSettings record. While it blocks, each time the channel moves into
 * TRANSIENT_FAILURE it makes its own probe dial, a Unix connect or a host lookup followed by TCP
 * connects, to tell a lasting failure from a temporary one. Host-name lookups run on a detached
 * thread that shares a heap record, so the caller can stop waiting. Client keeps the channel and
 * the service objects that factories made on it, stored by name.
 */
#include "common/client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "common/base/file.h"
#include "common/base/thread.h"
#include "common/log/log.h"
#include "common/utils/locality.h"
#include "common/utils/tls.h"

namespace orveld::client {

namespace {

using Clock = std::chrono::system_clock;

// Why one connect attempt failed, and whether trying again may succeed.
struct DialFailure {
  // Becomes the REASON of the dial error and of UnixConnect's error.
  std::string text;
  // True lets a blocking dial keep waiting for the transport instead of returning at once.
  bool temporary = false;
};

// Shortages, resets and time-outs pass; a refusal, a missing socket or an
// address that cannot be reached stays until someone changes something.
bool TemporaryErrno(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
      return true;
    // Any code not listed above counts as lasting, including the EINVAL used for a bad socket
    // path.
    default:
      return false;
  }
}

std::expected<UniqueFd, DialFailure> ConnectUnixSocket(const std::string& path) {
  auto failed = [&path](int err) {
    return std::unexpected(DialFailure{fmt::format("dial unix {}: connect: {}", path, ErrnoText(err)),
                                       TemporaryErrno(err)});
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >=. An embedded NUL would cut the path
  // short. All three cases fail as lasting EINVAL.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return failed(EINVAL);
  }
  // addr was zero-filled, so the byte after the copied path is already the terminator.
  path.copy(addr.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return failed(errno);
  return fd;
}

// Splits "host:port" or "[v6host]:port"; the port must be there.
std::expected<std::pair<std::string, std::string>, DialFailure> SplitHostPort(std::string_view target) {
  // A malformed address can never succeed, so every error made here is lasting.
  auto bad = [target](std::string_view why) {
    return std::unexpected(DialFailure{fmt::format("address {}: {}", target, why), false});
  };
  std::string_view host;
  std::string_view rest;
  // "[fd00::5]:80" gives host "fd00::5" and port "80". "[fd00::5]" fails for a missing port, and
  // "[::1]x" fails as unexpected text after ']'.
  if (target.starts_with('[')) {
    const size_t close = target.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = target.substr(1, close - 1);
    rest = target.substr(close + 1);
    if (rest.empty()) return bad("missing port in address");
    if (rest.front() != ':') return bad("unexpected address after ']'");
    rest.remove_prefix(1);
  } else {
    // Splits at the last colon: "node:80" gives "node" and "80". "fd00::5:80" leaves colons in the
    // host and is refused. "node:" gives an empty port.
    const size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = target.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    rest = target.substr(colon + 1);
  }
  return std::pair{std::string(host), std::string(rest)};
}

std::string AddressText(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    // An IPv6 address is written in brackets, in the same form a target uses. Any other family is
    // read as sockaddr_in.
    return fmt::format("[{}]:{}", utils::IpText(sa), ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port));
  }
  return fmt::format("{}:{}", utils::IpText(sa), ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port));
}

// The failure of a dial that its caller gave up: not to be retried.
DialFailure Abandoned(const std::function<bool()>& cancelled) {
  // When cancelled is unset or says false, the deadline must be what ended the wait. Either way
  // the failure is lasting, so the dial stops.
  return DialFailure{cancelled && cancelled() ? "context canceled" : "context deadline exceeded", false};
}

// One non-blocking connect, waited for until `deadline` at most, or until
// `cancelled` says so.
std::optional<DialFailure> ConnectTcp(const HostLookup::Addr& ai, Clock::time_point deadline,
                                      const std::function<bool()>& cancelled) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ai.addr);
  auto failed = [sa](int err) {
    return DialFailure{fmt::format("dial tcp {}: connect: {}", AddressText(sa), ErrnoText(err)), TemporaryErrno(err)};
  };
  // Non-blocking, so that the wait below can be bounded by the deadline and cut short by a cancel.
  UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(errno);
  // An immediate connect counts as success. Only reachability matters, and the socket is not
  // returned.
  if (::connect(fd.get(), sa, ai.len) == 0) return std::nullopt;
  if (errno != EINPROGRESS) return failed(errno);
  pollfd p{fd.get(), POLLOUT, 0};
  for (;;) {
    if (cancelled && cancelled()) return Abandoned(cancelled);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline is reported as ETIMEDOUT, which TemporaryErrno counts as temporary, so a slow
    // address does not end a blocking dial.
    if (left.count() <= 0) return failed(ETIMEDOUT);
    // With a cancel check, each poll lasts at most kCancelCheckPeriod (100 ms), so a cancel is
    // seen within one slice.
    if (cancelled) left = std::min(left, kCancelCheckPeriod);
    // poll takes an int timeout, so the wait is clamped to 2^30 ms and cannot overflow.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    // A poll that times out (0) goes round again to recheck the deadline. EINTR is retried as
    // well.
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return failed(errno);
  }
  int err = 0;
  socklen_t len = sizeof(err);
  // Once the socket is writable, SO_ERROR holds the connect's outcome, e.g. ECONNREFUSED, which is
  // lasting. If getsockopt itself fails, its errno is reported.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return failed(err);
  return std::nullopt;
}

// Dials the target as the transport would, to learn why the transport's
// attempt failed: no failure, or the first address's error. Ends when
// `cancelled` says so.
std::optional<DialFailure> ProbeDial(const std::string& target, bool unix_socket, Clock::time_point deadline,
                                     const std::function<bool()>& cancelled) {
  if (unix_socket) {
    auto fd = ConnectUnixSocket(target);
    // The connected descriptor is discarded at once; the probe only learns whether the connect
    // succeeded.
    if (!fd) return fd.error();
    return std::nullopt;
  }
  auto hp = SplitHostPort(target);
  if (!hp) return hp.error();
  const auto& [host, port] = *hp;
  auto found = LookupHost(host, port, cancelled, deadline);
  // Thread-start, cancel and deadline errors from LookupHost all count as lasting.
  if (!found) return DialFailure{found.error().message(), false};
  if (found->rc != 0) {
    const int rc = found->rc;
    const int err = found->err;
    // Only "try again", out-of-memory and temporary system errors are temporary, so EAI_NONAME
    // (unknown host) ends the dial.
    const bool temporary = rc == EAI_AGAIN || rc == EAI_MEMORY || (rc == EAI_SYSTEM && TemporaryErrno(err));
    const std::string reason = rc == EAI_SYSTEM ? ErrnoText(err) : ::gai_strerror(rc);
    return DialFailure{fmt::format("dial tcp: lookup {}: {}", host, reason), temporary};
  }
  // Addresses are tried in lookup order. Any success means no failure, otherwise the first
  // address's error is reported. An empty address list also gives no failure.
  std::optional<DialFailure> first;
  for (const HostLookup::Addr& ai : found->addrs) {
    auto failure = ConnectTcp(ai, deadline, cancelled);
    if (!failure) return std::nullopt;
    // A cancel stops the remaining attempts and returns this address's own failure.
    if (cancelled && cancelled()) return failure;
    if (!first) first = std::move(failure);
  }
  return first;
}

}  // namespace

HostLookup SystemLookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  HostLookup out;
  // Empty host or port strings are passed to getaddrinfo as null.
  out.rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
  // errno is saved at once; it matters only when rc is EAI_SYSTEM.
  out.err = errno;
  if (out.rc != 0) return out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Entries longer than sockaddr_storage are skipped so that the memcpy stays in bounds.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    HostLookup::Addr addr{};
    std::memcpy(&addr.addr, ai->ai_addr, ai->ai_addrlen);
    addr.len = ai->ai_addrlen;
    out.addrs.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as empty: ORVELD_TLS then means plain transport, and an unset file
  // variable gives ReadFile an empty path.
  return value != nullptr ? value : "";
}

// Plain transport, or mutual TLS when ORVELD_TLS is exactly "yes".
Result<DialOption> TransportFromEnv() {
  // Only the exact string "yes" enables TLS; "YES" or "1" leave the transport plain.
  if (Env("ORVELD_TLS") != "yes") return WithCredentials(grpc::InsecureChannelCredentials());
  // The files are read on every call, in the order CA, client certificate, key, and the first
  // error is returned.
  auto ca = ReadFile(Env("ORVELD_CACERT"));
  if (!ca) return Err(ca.error());
  if (!utils::HasPemCertificate(*ca)) return Err("failed to append ca certs in client");
  auto cert = ReadFile(Env("ORVELD_CLIENTCERT"));
  if (!cert) return Err(cert.error());
  auto key = ReadFile(Env("ORVELD_CLIENTKEY"));
  if (!key) return Err(key.error());
  // The certificate and key must form a pair before any credentials are built.
  if (auto pair = utils::CheckKeyPair(*cert, *key); !pair) return Err(pair.error());
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = std::move(*ca);
  tls.pem_cert_chain = std::move(*cert);
  tls.pem_private_key = std::move(*key);
  // An empty ORVELD_SERVERCN leaves the server certificate checked against the target's host.
  return WithCredentials(grpc::SslCredentials(tls), Env("ORVELD_SERVERCN"));
}

std::unexpected<Error> DialError(std::string_view target, std::string_view reason) {
  return Errf("failed to dial {} : {}", log::Quote(target), reason);
}

}  // namespace

DialOption WithBlock() {
  return [](DialSettings& s) { s.block = true; };
}

DialOption FailOnNonTempDialError() {
  return [](DialSettings& s) { s.fail_on_non_temp = true; };
}

DialOption WithMaxBackoff(std::chrono::milliseconds delay) {
  return [delay](DialSettings& s) {
    // The milliseconds are narrowed to int; kMaxBackoff gives 3000.
    s.args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(delay.count()));
  };
}

DialOption WithCredentials(std::shared_ptr<grpc::ChannelCredentials> creds, std::string server_name) {
  return [creds = std::move(creds), server_name = std::move(server_name)](DialSettings& s) {
    // Options are applied in order, so a later WithCredentials replaces an earlier one.
    s.creds = creds;
    if (!server_name.empty()) s.args.SetSslTargetNameOverride(server_name);
  };
}

DialOption WithUnixDialer() {
  return [](DialSettings& s) { s.unix_dialer = true; };
}

Result<std::any> Client::GetService(const std::string& name) const {
  auto it = services_.find(name);
  if (it == services_.end()) return Errf("there is no service {} available", name);
  return it->second;
}

Result<> Client::NewService(const std::string& name, const Factory& factory) {
  // The name is checked before the factory runs, so the factory is never called for a duplicate.
  if (services_.contains(name)) return Errf("service {} client has existed", name);
  auto made = factory(conn_);
  if (!made) return Err(made.error());
  services_.emplace(name, std::move(*made));
  return {};
}

void Client::Close() {
  // The stored services are dropped before the channel. The Client stays usable and then reports
  // SHUTDOWN.
  services_.clear();
  conn_.reset();
}

std::string Client::GetState() const {
  if (conn_ == nullptr) return "SHUTDOWN";
  // false: asking for the state does not start a connect.
  switch (conn_->GetState(false)) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  // Reached only for a value outside the enum.
  return "Invalid-State";
}

std::string NodeTarget(std::string_view address, std::string_view port) {
  if (port.empty()) return std::string(address);
  // An IPv6 address takes brackets before a port is joined to it.
  if (address.find(':') != std::string_view::npos && !address.starts_with('[') && utils::ParseIpAddr(address))
    return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

Result<Client> NewClient(std::string_view address, std::string_view port, std::span<const Opt> opts) {
  // Uses the default DialPlace: the daemon socket, a 60 s limit and no cancel check.
  return Dial(NodeTarget(address, port), opts);
}

Result<Client> Dial(std::string_view target_view, std::span<const Opt> opts, const DialPlace& place) {
  const std::string target(target_view);
  ClientOpts chosen;
  // Null options are skipped. The first error ends the call before the environment is read.
  for (const Opt& opt : opts) {
    if (!opt) continue;
    if (auto r = opt(chosen); !r) return Err(r.error());
  }

  std::vector<DialOption> built{WithBlock(), FailOnNonTempDialError(), WithMaxBackoff(kMaxBackoff)};
  // The environment is read and checked even when the caller's dialOptions will replace everything
  // built here, so a TLS file error still fails the dial.
  auto transport = TransportFromEnv();
  if (!transport) return Err(transport.error());
  built.push_back(std::move(*transport));
  // Only a target exactly equal to the daemon socket path is dialled as a Unix socket.
  if (target == place.daemon_socket) built.push_back(WithUnixDialer());

  DialSettings s;
  // Each Client holds a connection of its own, not one shared with other
  // channels to the same node.
  s.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A non-empty caller list replaces all defaults, blocking included, so without WithBlock the
  // channel is returned unconnected.
  for (const DialOption& option : chosen.dialOptions.empty() ? built : chosen.dialOptions) {
    if (option) option(s);
  }

  // Any other target is host:port for the name resolver, whatever it holds.
  const std::string channel_target = s.unix_dialer ? "unix:" + target : "dns:///" + target;
  auto channel = grpc::CreateCustomChannel(channel_target, s.creds ? s.creds : grpc::InsecureChannelCredentials(),
                                           s.args);
  if (!s.block) return Client(std::move(channel));

  const auto deadline = Clock::now() + place.connect_limit;
  grpc_connectivity_state previous = GRPC_CHANNEL_IDLE;
  for (;;) {
    // true: an idle channel is told to start connecting.
    const grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return Client(std::move(channel));
    // The transport does not say why an attempt failed; one dial of our own
    // tells a lasting failure (refused, no socket, unknown host) from one
    // that waiting may mend (time-outs, a failed handshake).
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE && previous != state && s.fail_on_non_temp) {
      if (auto failure = ProbeDial(target, s.unix_dialer, deadline, place.cancelled);
          failure && !failure->temporary) {
        return DialError(target, failure->text);
      }
    }
    // Remembering the state limits the probe to one per entry into TRANSIENT_FAILURE rather than
    // one per wake-up.
    previous = state;
    // With a cancellation check the wait is cut into slices, so that a
    // cancelled caller is let go within one of them.
    const auto until = place.cancelled ? std::min(deadline, Clock::now() + kCancelCheckPeriod) : deadline;
    // A change of state loops to read the new state. A timeout is either the deadline or the end
    // of a cancel-check slice.
    if (!channel->WaitForStateChange(state, until)) {
      if (Clock::now() >= deadline) return DialError(target, "context deadline exceeded");
      if (place.cancelled()) return DialError(target, "context canceled");
    }
  }
}

Result<HostLookup> LookupHost(const std::string& host, const std::string& port, const std::function<bool()>& cancelled,
                              std::chrono::system_clock::time_point deadline, const NameLookup& lookup) {
  // An empty host or an address literal is resolved at once with AI_NUMERICHOST: no thread and no
  // network query.
  if (host.empty() || utils::ParseIpAddr(host)) return SystemLookup(host, port, AI_NUMERICHOST);
  // The lookup may block for as long as the resolver's own time-outs; the
  // thread owns what it shares with the caller, who may be gone by then.
  struct Shared {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    HostLookup result;
  };
  // The thread holds its own reference, so the record outlives a caller that has stopped waiting.
  auto shared = std::make_shared<Shared>();
  auto started = StartThread([shared, host, port, lookup] {
    HostLookup found = lookup ? lookup(host, port) : SystemLookup(host, port, 0);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(found);
    shared->done = true;
    shared->done_cv.notify_all();
  });
  if (!started) return Errf("lookup {}: {}", host, started.error().message());
  // The thread is never joined; a result that arrives after the caller has left is dropped with
  // the record.
  started->detach();
  std::unique_lock lock(shared->mu);
  for (;;) {
    const auto until = cancelled ? std::min(deadline, Clock::now() + kCancelCheckPeriod) : deadline;
    // The predicate covers a result that arrived before the wait began and spurious wake-ups.
    if (shared->done_cv.wait_until(lock, until, [&] { return shared->done; })) return std::move(shared->result);
    // Cancel is checked before the deadline, so when both hold the error reads "context canceled".
    if (cancelled && cancelled()) return Errf("lookup {}: context canceled", host);
    if (Clock::now() >= deadline) return Errf("lookup {}: context deadline exceeded", host);
  }
}

Result<UniqueFd> UnixConnect(const std::string& path) {
  auto fd = ConnectUnixSocket(path);
  // Only the text is kept; the temporary flag is dropped.
  if (!fd) return Err(std::move(fd.error().text));
  return std::move(*fd);
}

}  // namespace orveld::client
