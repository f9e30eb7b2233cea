#include "cmd/orveld/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <utility>

#include <grpc/support/log.h>
#include <grpcpp/server_builder.h>

#include "common/base/file.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/utils/sockowner.h"

// gRPC's own writer of its log lines (exported, not declared in its headers).
void gpr_default_log(gpr_log_func_args* args);

namespace orveld::cmd {
namespace {

std::string Errno(const std::string& name, const char* op, int err) {
  return fmt::format("listen {}: {}: {}", name, op, ErrnoText(err, ErrnoCase::kCapital));
}

constexpr const char* kEndedEarly = "closed a tcp connection that ended before it was served";
// The most of a peer-provoked gRPC line that the log carries.
constexpr std::size_t kPeerLineLimit = 1024;

// A line let out by a budget, with the count of those it held back.
std::string Counted(std::string_view line, std::size_t held_back) {
  if (held_back == 0) return std::string(line);
  return fmt::format("{} ({} more since the last such line)", line, held_back);
}

void GrpcHook(gpr_log_func_args* args);

std::atomic<GrpcLogGate*>& RoutedGate() {
  static std::atomic<GrpcLogGate*> gate{&GrpcLogGate::Daemon()};
  return gate;
}

void GrpcHook(gpr_log_func_args* args) { RoutedGate().load()->Log(args); }

// gRPC's lines go through the routed gate (the daemon's unless a test routes
// them elsewhere) from the first TCP listener or routing on.
void HookGrpcLog() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { gpr_set_log_function(GrpcHook); });
}

}  // namespace

GrpcLogGate::GrpcLogGate(Writer writer, Now now)
    : writer_(writer ? std::move(writer) : Writer(gpr_default_log)), now_(std::move(now)) {}

GrpcLogGate& GrpcLogGate::Daemon() {
  static GrpcLogGate* gate = new GrpcLogGate;
  return *gate;
}

GrpcLogGate* GrpcLogGate::Route(GrpcLogGate* gate) {
  HookGrpcLog();
  return RoutedGate().exchange(gate);
}

GrpcLogGate::Kind GrpcLogGate::KindOf(std::string_view message) {
  // The texts gRPC 1.51 writes, at error level, for what a peer sends or
  // does: a handed connection it can no longer name, a TLS handshake that
  // fails, and a request header whose value it cannot parse (grpc-timeout,
  // content-type, grpc-status, ...; sent by any plain-TCP peer). Bad
  // prefaces, frames and HPACK, floods and resets write nothing at that
  // level.
  if (message.starts_with("Failed getpeername")) return Kind::kEndedEarly;
  if (message.starts_with("Handshake failed")) return Kind::kHandshake;
  if (message.starts_with("Error parsing metadata")) return Kind::kMetadata;
  return Kind::kNone;
}

void GrpcLogGate::Log(gpr_log_func_args* args) {
  const Kind kind = args->severity == GPR_LOG_SEVERITY_ERROR && args->message != nullptr
                        ? KindOf(args->message)
                        : Kind::kNone;
  if (kind == Kind::kNone) {
    writer_(args);
    return;
  }
  std::optional<std::size_t> held_back;
  {
    std::lock_guard lock(mu_);
    held_back = budgets_[static_cast<int>(kind)].Take(now_());
  }
  if (!held_back) return;
  if (kind == Kind::kEndedEarly) {
    // Counted as the listener's own line for such a connection.
    log::Warnf("{}", Counted(kEndedEarly, *held_back));
    return;
  }
  // These lines quote what the peer sent (a header's value): cut and with
  // its controls escaped, so it can neither grow the log nor forge a line.
  const std::string quoted = log::Quote(ClipText(args->message, kPeerLineLimit));
  const std::string line = Counted(std::string_view(quoted).substr(1, quoted.size() - 2), *held_back);
  gpr_log_func_args counted = *args;
  counted.message = line.c_str();
  writer_(&counted);
}

Listener::~Listener() = default;

Result<> Listener::OpenUnix(const std::string& path) {
  name_ = "unix " + path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());  // stale socket of an earlier run
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return Err(Errno(name_, "bind", EINVAL));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) return Err(Errno(name_, "socket", errno));
  // The socket file takes the socket's mode at bind (less the umask), so it
  // is never reachable by others, not even before the chmod.
  if (::fchmod(fd_.get(), 0600) != 0) return Err(Errno(name_, "fchmod", errno));
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Err(Errno(name_, "bind", errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) return Err(PathError("chmod", path, errno, ErrnoCase::kCapital));
  if (::listen(fd_.get(), SOMAXCONN) != 0) return Err(Errno(name_, "listen", errno));
  return {};
}

Result<> Listener::OpenTcp(const std::string& host, const std::string& port) {
  HookGrpcLog();
  tcp_ = true;
  name_ = "tcp " + host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0) return Errf("listen {}: {}", name_, ::gai_strerror(rc));
  int err = 0;
  const char* op = "socket";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only lets the port be bound again while old connections
    // linger; without SO_REUSEPORT no second listener can share it.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      op = "bind";
    } else if (::listen(fd.get(), SOMAXCONN) != 0) {
      err = errno;
      op = "listen";
    } else {
      fd_ = std::move(fd);
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!fd_.valid()) return Err(Errno(name_, op, err));
  return {};
}

std::optional<utils::TcpEnd> Listener::BoundEnd() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (!tcp_ || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return utils::TcpEndOf(&sa);
}

std::optional<std::size_t> LogBudget::Take(std::chrono::steady_clock::time_point now) {
  if (last && now - *last < std::chrono::minutes(1)) {
    ++held_back;
    return std::nullopt;
  }
  last = now;
  return std::exchange(held_back, 0);
}

void LogBudget::Note(std::chrono::steady_clock::time_point now, std::string_view line) {
  if (const std::optional<std::size_t> held = Take(now)) log::Warnf("{}", Counted(line, *held));
}

bool Listener::HostCaller(const utils::TcpEnd& caller, const utils::TcpEnd& served, Clock::time_point now) {
  if (utils::IsLoopback(caller.ip)) return true;
  if (!host_ || now - host_listed_ >= std::chrono::seconds(1)) {
    // A lister that fails keeps the last list; with none yet, every caller
    // counts as this host's, so no account escapes its share.
    if (Result<utils::HostAddrSet> host = utils::HostAddrs(lister_, route_)) {
      host_ = std::move(*host);
      host_listed_ = now;
    } else if (!host_) {
      return true;
    }
  }
  // Beyond the lists, the route of the reply tells an address that a rule
  // delivers here (asked only for sockets the lookup did not find).
  return utils::CheckHostAddr(caller, *host_, served).value_or(true);
}

bool Listener::Take(int conn, Clock::time_point now) {
  int one = 1;
  ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  std::optional<utils::TcpEnd> served, caller;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0 &&
      ::getpeername(conn, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) == 0) {
    served = utils::TcpEndOf(&mine);
    caller = utils::TcpEndOf(&theirs);
  }
  if (!served || !caller) {
    // Ended before it was served (a reset right after connecting): gRPC
    // would only log its failure.
    ::close(conn);
    ended_early_.Note(now, kEndedEarly);
    return false;
  }
  if (judged_ == nullptr) return true;
  std::optional<Error> judge_error;
  const utils::CallerTable::Judge judge = [&]() -> std::optional<utils::CallerTable::Judgement> {
    Result<utils::CallerSocket> socket = utils::JudgeCallerSocket(*caller, *served, lookup_);
    if (!socket) {
      judge_error = std::move(socket.error());
      return std::nullopt;
    }
    return utils::CallerTable::Judgement{
        socket->root, utils::ShareOf(*socket, !socket->owner && HostCaller(*caller, *served, now))};
  };
  const utils::CallerTable::Admission admission = judged_->Admit(*caller, *served, conn, judge, now);
  const int err = errno;
  if (admission == utils::CallerTable::Admission::kAdmitted) return true;
  // What each refusal says, by Admission.
  static constexpr std::string_view kWhy[] = {
      "", "a connection from that end is still held", "its caller cannot be judged",
      "as many connections are held as there are descriptors",
      "its account holds its whole share of the descriptors", "its descriptor cannot be examined"};
  static_assert(std::size(kWhy) == std::extent_v<decltype(refused_)>);
  const auto reason = static_cast<std::size_t>(admission);
  std::string why(kWhy[reason]);
  if (admission == utils::CallerTable::Admission::kCannotJudge) {
    why = fmt::format("{}: {}", why, *judge_error);
  } else if (admission == utils::CallerTable::Admission::kBadDescriptor) {
    why = fmt::format("{}: {}", why, ErrnoText(err));
  }
  ::close(conn);  // unread: nothing the caller sent reaches gRPC
  const std::string ip = utils::IpText(reinterpret_cast<const sockaddr*>(&theirs));
  refused_[reason].Note(now, fmt::format("refused a connection to {} from {}:{}: {}", name_,
                                ip.find(':') == std::string::npos ? ip : "[" + ip + "]", caller->port, why));
  return false;
}

Result<> Listener::Serve(grpc::experimental::ExternalConnectionAcceptor& acceptor, std::stop_token stop) {
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.valid()) return Errf("accept {}: eventfd: {}", name_, ErrnoText(errno, ErrnoCase::kCapital));
  const int wake = wake_fd.get();
  std::stop_callback on_stop(stop, [wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  int backoff_ms = 0;
  // While connections are held their entries are checked once a second;
  // with none held nothing wakes the loop.
  std::optional<Clock::time_point> next_sweep;
  Result<> result;
  while (!stop.stop_requested()) {
    // After a lack of descriptors or memory only the stop request is
    // watched for a while; otherwise the socket and the stop request.
    int timeout_ms = backoff_ms > 0 ? backoff_ms : -1;
    if (next_sweep) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next_sweep - Clock::now()).count();
      const int sweep_ms = static_cast<int>(std::clamp<decltype(until)>(until, 0, 1000));
      timeout_ms = timeout_ms < 0 ? sweep_ms : std::min(timeout_ms, sweep_ms);
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    if (::poll(fds, backoff_ms > 0 ? 1 : 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      result = Errf("accept {}: poll: {}", name_, ErrnoText(errno, ErrnoCase::kCapital));
      break;
    }
    if (fds[0].revents != 0) break;
    Clock::time_point now = Clock::now();
    if (next_sweep && now >= *next_sweep) next_sweep = judged_->Sweep(now);
    int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Wait for descriptors or memory to come free; the backlog holds on.
        backoff_ms = std::clamp(backoff_ms * 2, 5, 1000);
        continue;
      }
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      result = Errf("accept {}: {}", name_, ErrnoText(err, ErrnoCase::kCapital));
      break;
    }
    backoff_ms = 0;
    if (tcp_) {
      if (!Take(conn, now)) continue;
      if (judged_ != nullptr && !next_sweep) next_sweep = now + utils::CallerTable::kSweepPeriod;
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = fd_.get();
    p.fd = conn;  // the server owns it from here on
    acceptor.HandleNewConnection(&p);
  }
  return result;
}

}  // namespace orveld::cmd
