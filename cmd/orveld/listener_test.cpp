#include "cmd/orveld/listener.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpc/support/log.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "common/http/test_server.h"
#include "common/log/log_capture_testing.h"
#include "common/utils/callers_testing.h"
#include "common/utils/sockowner.h"
#include "modules/server/profile/handlers.h"
#include "profile.grpc.pb.h"

namespace orveld::cmd {
namespace {

using namespace std::chrono_literals;
using grpc::experimental::ExternalConnectionAcceptor;
using testutil::ConnectTo;
using testutil::SocketOf;

// Stands for gRPC: holds every connection it is handed until told to let go.
class HoldingAcceptor : public ExternalConnectionAcceptor {
 public:
  void HandleNewConnection(NewConnectionParameters* p) override {
    std::lock_guard lock(mu_);
    held_.emplace_back(p->fd);
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UniqueFd> held_;
};

// A listener on every address of this host, serving on a thread of its own.
struct Served {
  explicit Served(utils::CallerTable* table, ExternalConnectionAcceptor& acceptor, bool start = true) {
    EXPECT_TRUE(listener.OpenTcp("0.0.0.0", ""));
    listener.JudgeCallers(table);
    port = listener.BoundEnd()->port;
    if (start) Start(acceptor);
  }
  void Start(ExternalConnectionAcceptor& acceptor) {
    thread = std::jthread([this, &acceptor](std::stop_token stop) { EXPECT_TRUE(listener.Serve(acceptor, stop)); });
  }
  Listener listener;
  std::uint16_t port = 0;
  std::jthread thread;
};

// Whether the daemon closed the connection on `fd` (end of stream or reset)
// within `limit`; what was sent is never read.
bool ClosedByDaemon(int fd, std::chrono::milliseconds limit = 2s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

std::size_t LinesWith(const log::LogCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : capture.Lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Two connections from one caller end (one to 127.0.0.1, one to 127.0.0.2
// of a wildcard listener): the second is closed unread while the first is
// held, whoever's either is; once the first is let go (and its grace is
// over) a connection from that end gets its own verdict, never the first's.
TEST(ListenerCallers, SharedCallerEndIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's socket";
  struct Case {
    uid_t first, second;
  };
  for (Case c : {Case{0, 65534}, Case{65534, 0}}) {
    SCOPED_TRACE(testing::Message() << "first uid " << c.first << ", second uid " << c.second);
    utils::CallerTable table;
    HoldingAcceptor acceptor;
    Served served(&table, acceptor);
    UniqueFd first = SocketOf(c.first);
    ASSERT_TRUE(ConnectTo(first.get(), "127.0.0.1", served.port));
    ASSERT_TRUE(acceptor.WaitFor(1));
    const utils::TcpEnd x = testutil::LocalEnd(first.get());
    EXPECT_EQ(table.IsRoot(x), c.first == 0);

    UniqueFd second = SocketOf(c.second, "127.0.0.1", x.port);
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(ConnectTo(second.get(), "127.0.0.2", served.port));
    ASSERT_EQ(::send(second.get(), "PRI * HTTP/2.0", 14, MSG_NOSIGNAL), 14);
    EXPECT_TRUE(ClosedByDaemon(second.get())) << "a second connection from a held caller end";
    EXPECT_EQ(acceptor.count(), 1u);
    EXPECT_EQ(table.IsRoot(x), c.first == 0) << "the refused one changed nothing";

    // gRPC lets the first one go: its end is refused through the grace,
    // then a new connection from it is judged for itself.
    acceptor.LetGo();
    UniqueFd early = SocketOf(c.second, "127.0.0.1", x.port);
    ASSERT_TRUE(ConnectTo(early.get(), "127.0.0.2", served.port));
    EXPECT_TRUE(ClosedByDaemon(early.get())) << "within the grace";
    EXPECT_FALSE(table.IsRoot(x));
    std::this_thread::sleep_for(utils::CallerTable::kGrace + 100ms);
    UniqueFd later = SocketOf(c.second, "127.0.0.1", x.port);
    ASSERT_TRUE(ConnectTo(later.get(), "127.0.0.3", served.port));
    ASSERT_TRUE(acceptor.WaitFor(1));
    EXPECT_FALSE(ClosedByDaemon(later.get(), 200ms));
    EXPECT_EQ(table.IsRoot(x), c.second == 0);
  }
}

// Connections reset before they are accepted never reach gRPC, and a flood
// of them costs one log line a minute; with or without a table of callers.
// Each listener has budgets of its own.
TEST(ListenerCallers, EarlyEndedConnectionsAreClosedQuietly) {
  log::LogCapture capture;
  capture.Start();
  for (bool judged : {true, false}) {
    SCOPED_TRACE(judged ? "plain tcp" : "tls");
    utils::CallerTable table;
    HoldingAcceptor acceptor;
    Served served(judged ? &table : nullptr, acceptor, false);
    for (int i = 0; i < 40; ++i) {
      UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(ConnectTo(c.get(), "127.0.0.1", served.port));
      linger reset{1, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    const std::size_t lines_before = capture.Lines().size();
    served.Start(acceptor);
    // The accept queue is served in order: once this one arrives, all the
    // reset ones have been seen.
    UniqueFd marker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(ConnectTo(marker.get(), "127.0.0.1", served.port));
    ASSERT_TRUE(acceptor.WaitFor(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(acceptor.count(), 1u);
    // One line for the flood, whatever was logged before, and it says what
    // happened.
    EXPECT_EQ(capture.Lines().size(), lines_before + 1);
  }
  EXPECT_EQ(LinesWith(capture, "ended before it was served"), 2u);
  EXPECT_EQ(capture.Lines().size(), 2u);
}

// A full table refuses new connections, with one log line for a flood, and
// serves again once a held connection is let go.
TEST(ListenerCallers, FullTableRefusesAndRecovers) {
  utils::CallerTable table(1);
  HoldingAcceptor acceptor;
  log::LogCapture capture;
  capture.Start();
  Served served(&table, acceptor);
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(ConnectTo(held.get(), "127.0.0.1", served.port));
  ASSERT_TRUE(acceptor.WaitFor(1));
  for (int i = 0; i < 10; ++i) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(ConnectTo(c.get(), "127.0.0.1", served.port));
    EXPECT_TRUE(ClosedByDaemon(c.get()));
  }
  EXPECT_EQ(acceptor.count(), 1u);
  EXPECT_EQ(LinesWith(capture, "as many connections are held as there are descriptors"), 1u);
  EXPECT_EQ(capture.Lines().size(), 1u);

  acceptor.LetGo();
  bool served_again = false;
  for (auto until = std::chrono::steady_clock::now() + 4s; !served_again && std::chrono::steady_clock::now() < until;) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(ConnectTo(c.get(), "127.0.0.1", served.port));
    served_again = !ClosedByDaemon(c.get(), 300ms);
    if (served_again) EXPECT_EQ(table.IsRoot(testutil::LocalEnd(c.get())), ::geteuid() == 0);
  }
  EXPECT_TRUE(served_again);
  EXPECT_EQ(acceptor.count(), 1u);
}

// With no descriptor left for the caller lookup, new connections are refused
// (one log line for the lot); once descriptors are free, root is served.
TEST(ListenerCallers, NoDescriptorsRefusesAndRecovers) {
  utils::CallerTable table;
  HoldingAcceptor acceptor;
  log::LogCapture capture;
  capture.Start();
  Served served(&table, acceptor);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 6; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A daemon that has served before: its lookup is set up (the sanitizers'
  // own checks need descriptors of their own while it is made).
  (void)utils::ConnectionOwner(utils::TcpEnd{}, utils::TcpEnd{}, "/proc");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one: the accept gets it, the lookup gets none.
  std::vector<UniqueFd> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.emplace_back(fd);
  }
  filler.pop_back();
  std::vector<bool> refused;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ConnectTo(clients[i].get(), "127.0.0.1", served.port));
    refused.push_back(ClosedByDaemon(clients[i].get()));
  }
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(refused, std::vector<bool>(5, true));
  EXPECT_EQ(acceptor.count(), 0u);
  EXPECT_EQ(LinesWith(capture, "cannot be judged"), 1u);
  EXPECT_EQ(capture.Lines().size(), 1u);

  ASSERT_TRUE(ConnectTo(clients[5].get(), "127.0.0.1", served.port));
  ASSERT_TRUE(acceptor.WaitFor(1));
  EXPECT_EQ(table.IsRoot(testutil::LocalEnd(clients[5].get())), ::geteuid() == 0);
}

// An account other than root holds at most its share of the daemon's
// descriptors; its further connections are closed unread, while root's are
// served up to the limit. A caller of this host whose socket the lookup does
// not find (bound to a device, closed before the lookup) counts toward a
// share of its own; one from another host is not held to a share.
TEST(ListenerCallers, AccountsAreHeldToTheirShare) {
  const bool as_root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool other_account;  // the callers are uid 65534 (else this test's own account)
    bool found;         // the lookup finds their sockets
    std::string to;     // the address they connect to (and from)
    bool capped;
    bool routed_here = false;  // the route of the reply to them is local
  };
  const std::vector<Case> cases = {
      {"another account", true, true, "127.0.0.1", true},
      {"sockets the lookup does not find", false, false, "127.0.0.1", true},
      {"this test's account (root's when run as root)", false, true, "127.0.0.1", !as_root},
      {"another host whose sockets are not found here", false, false, "192.0.2.2", false},
      {"unfound sockets of an address that only a route delivers here", false, false, "192.0.2.2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_account && !as_root) continue;
    const uid_t uid = c.other_account ? 65534 : ::geteuid();
    if (c.to != "127.0.0.1") {
      UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = testutil::V4(c.to, 0);
      if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;  // no such address here
    }
    utils::CallerTable table(64);
    HoldingAcceptor acceptor;
    log::LogCapture capture;
    capture.Start();
    Served served(&table, acceptor, false);
    utils::SockSource lookup = c.found ? utils::SockSource(utils::KernelSockets)
                                       : utils::SockSource([](const utils::SockQuery&) {
                                           return Result<std::vector<utils::SockEntry>>(std::vector<utils::SockEntry>{});
                                         });
    // This host as a lister that names loopback alone: another address of
    // it stands for another host.
    served.listener.JudgeCallers(
        &table, lookup, []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"127.0.0.1/8"}; },
        [&c](const utils::RouteQuery&) -> Result<std::optional<unsigned char>> {
          if (c.routed_here) return std::optional<unsigned char>(RTN_LOCAL);
          return std::optional<unsigned char>();
        });
    served.Start(acceptor);
    std::vector<UniqueFd> clients;
    std::vector<bool> closed;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(SocketOf(uid, c.to));
      ASSERT_TRUE(clients.back().valid());
      ASSERT_TRUE(ConnectTo(clients.back().get(), c.to, served.port));
      acceptor.WaitFor(static_cast<std::size_t>(i + 1), 300ms);
      closed.push_back(ClosedByDaemon(clients.back().get(), 100ms));
    }
    const std::size_t held = c.capped ? 16 : 20;
    EXPECT_EQ(acceptor.count(), held);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 20 - static_cast<long>(held));
    EXPECT_EQ(LinesWith(capture, "its account holds its whole share of the descriptors"), c.capped ? 1u : 0u);
    if (c.capped && as_root && c.found) {
      // Root is served beside a full share.
      UniqueFd root = SocketOf(0);
      ASSERT_TRUE(ConnectTo(root.get(), "127.0.0.1", served.port));
      EXPECT_TRUE(acceptor.WaitFor(held + 1));
    }
  }
}

// Each reason a connection is refused has its own budget: a flood of
// harmless refusals (a caller end already held) does not hide that callers
// cannot be judged at all.
TEST(ListenerCallers, EachRefusalReasonHasItsOwnBudget) {
  utils::CallerTable table;
  HoldingAcceptor acceptor;
  log::LogCapture capture;
  capture.Start();
  Served served(&table, acceptor, false);
  auto failing = std::make_shared<std::atomic<bool>>(false);
  served.listener.JudgeCallers(&table, [failing](const utils::SockQuery& q) -> Result<std::vector<utils::SockEntry>> {
    if (failing->load()) return Err("socket lookup: no answer");
    return utils::KernelSockets(q);
  });
  served.Start(acceptor);
  UniqueFd first = SocketOf(::geteuid());
  ASSERT_TRUE(ConnectTo(first.get(), "127.0.0.1", served.port));
  ASSERT_TRUE(acceptor.WaitFor(1));
  const utils::TcpEnd x = testutil::LocalEnd(first.get());
  for (const char* to : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    UniqueFd again = SocketOf(::geteuid(), "127.0.0.1", x.port);
    ASSERT_TRUE(ConnectTo(again.get(), to, served.port));
    EXPECT_TRUE(ClosedByDaemon(again.get()));
  }
  *failing = true;
  for (int i = 0; i < 3; ++i) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(ConnectTo(c.get(), "127.0.0.1", served.port));
    EXPECT_TRUE(ClosedByDaemon(c.get()));
  }
  EXPECT_EQ(LinesWith(capture, "a connection from that end is still held"), 1u);
  EXPECT_EQ(LinesWith(capture, "its caller cannot be judged: socket lookup: no answer"), 1u);
  EXPECT_EQ(capture.Lines().size(), 2u);
  EXPECT_EQ(acceptor.count(), 1u);
}

// gRPC's own lines that any peer can provoke at will go out once a minute
// per kind, the count of those held back on the next one; other lines pass.
TEST(GrpcLogGate, PeerProvokedLinesAreBudgeted) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::vector<std::string> written;
  GrpcLogGate gate([&](gpr_log_func_args* a) { written.emplace_back(a->message); }, [now] { return *now; });
  auto line = [&](gpr_log_severity severity, const char* text) {
    gpr_log_func_args a{"x.cc", 1, severity, text};
    gate.Log(&a);
  };
  for (int i = 0; i < 5; ++i) {
    line(GPR_LOG_SEVERITY_ERROR, "Handshake failed with fatal error SSL_ERROR_SSL: error:1000009c");
    line(GPR_LOG_SEVERITY_ERROR, "some other failure");
  }
  EXPECT_EQ(written, (std::vector<std::string>{"Handshake failed with fatal error SSL_ERROR_SSL: error:1000009c",
                                               "some other failure", "some other failure", "some other failure",
                                               "some other failure", "some other failure"}));
  written.clear();
  *now += std::chrono::minutes(1);
  line(GPR_LOG_SEVERITY_ERROR, "Handshake failed with fatal error SSL_ERROR_SSL: again");
  line(GPR_LOG_SEVERITY_INFO, "Handshake failed, said at info level");
  EXPECT_EQ(written, (std::vector<std::string>{
                         "Handshake failed with fatal error SSL_ERROR_SSL: again (4 more since the last such line)",
                         "Handshake failed, said at info level"}));
}

// A budgeted line quotes what the peer sent: it reaches the log cut and with
// its controls escaped, so a peer can neither forge a line nor grow one.
TEST(GrpcLogGate, PeerTextInALineIsCutAndEscaped) {
  std::vector<std::string> written;
  GrpcLogGate gate([&](gpr_log_func_args* a) { written.emplace_back(a->message); });
  const std::string forged = "Error parsing metadata: error=invalid value key=grpc-timeout value=1\n" +
                             std::string("\nE1217 00:00:00.000000000 1 server.cc:1] forged\r") +
                             std::string(100 * 1024, 'v');
  gpr_log_func_args a{"hpack_parser.cc", 1218, GPR_LOG_SEVERITY_ERROR, forged.c_str()};
  gate.Log(&a);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].starts_with("Error parsing metadata: error=invalid value key=grpc-timeout value=1\\n\\nE1217"))
      << written[0].substr(0, 120);
  EXPECT_EQ(written[0].find_first_of("\n\r"), std::string::npos);
  EXPECT_LT(written[0].size(), 1200u);
}

// Collects gRPC's lines through a gate of its own while it lives.
class RoutedLines {
 public:
  RoutedLines() : before_(GrpcLogGate::Route(&gate_)) {}
  ~RoutedLines() { GrpcLogGate::Route(before_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::size_t Starting(std::string_view text) {
    std::size_t n = 0;
    for (const std::string& w : Lines()) n += w.starts_with(text);
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> written_;
  GrpcLogGate gate_{[this](gpr_log_func_args* a) {
    std::lock_guard lock(mu_);
    written_.emplace_back(a->message);
  }};
  GrpcLogGate* before_;
};

// A flood of garbage TLS handshakes on a real server, as any host can send:
// gRPC's "Handshake failed" line goes out once.
TEST(GrpcLogGate, FloodOfFailedHandshakesWritesOneLine) {
  http::testing::TestCerts certs;
  auto read = [&](const std::string& name) {
    std::ifstream in(certs.File(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = read("rest-ca.pem");
  opts.pem_key_cert_pairs.push_back({read("rest-server.key"), read("rest-server.pem")});
  RoutedLines routed;
  {
    grpc::ServerBuilder builder;
    auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::SslServerCredentials(opts));
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    Served served(nullptr, *acceptor);
    for (int i = 0; i < 30; ++i) {
      UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(ConnectTo(c.get(), "127.0.0.1", served.port));
      const std::string garbage(64, '\x16');
      (void)::send(c.get(), garbage.data(), garbage.size(), MSG_NOSIGNAL);
      ClosedByDaemon(c.get());
    }
    server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  EXPECT_EQ(routed.Starting("Handshake failed"), 1u);
  for (const std::string& w : routed.Lines()) std::fprintf(stderr, "gRPC wrote: %s\n", w.c_str());
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id, payload.
std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string f{char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return f.append(payload);
}

// A HPACK literal header field without indexing (names and values < 127 bytes).
std::string H2Field(std::string_view name, std::string_view value) {
  return std::string{'\0', char(name.size())}.append(name).append(1, char(value.size())).append(value);
}

// Whether an RST_STREAM frame arrives on `fd` within `limit`: the server has
// parsed (and logged about) the request headers sent before.
bool StreamResetByServer(int fd, std::chrono::milliseconds limit = 2s) {
  std::string in;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    ssize_t got = 0;
    if (::poll(&p, 1, 50) > 0 && (got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) <= 0) return false;
    in.append(buf, got > 0 ? got : 0);
    for (std::size_t at = 0; at + 9 <= in.size();) {
      if (in[at + 3] == 3) return true;
      at += 9 + ((std::uint8_t(in[at]) << 16) | (std::uint8_t(in[at + 1]) << 8) | std::uint8_t(in[at + 2]));
    }
  }
  return false;
}

// Floods of requests whose headers gRPC cannot parse, as any host can send
// over plain TCP: each kind of gRPC line goes out once per flood.
TEST(GrpcLogGate, FloodsOfUnparsableHeadersWriteOneLineEach) {
  struct Case {
    const char* name;
    std::string fields;  // beyond :method, :scheme, :path
  };
  const std::string call = H2Field(":method", "POST") + H2Field(":scheme", "http") +
                           H2Field(":path", "/profile.ProfileMgr/Define");
  const std::string grpc_type = H2Field("content-type", "application/grpc") + H2Field("te", "trailers");
  const Case cases[] = {
      {"timeout", grpc_type + H2Field("grpc-timeout", "zzz")},
      {"content type", H2Field("content-type", "text/html")},
      {"status", grpc_type + H2Field("grpc-status", "zz")},
      {"encoding", grpc_type + H2Field("grpc-encoding", "bogus")},
  };
  ::profile::ProfileMgr::Service unimplemented;
  grpc::ServerBuilder builder;
  builder.RegisterService(&unimplemented);
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  Served served(nullptr, *acceptor);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + H2Frame(4, 0, 0, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedLines routed;
    const std::string request = preface + H2Frame(1, 5, 1, call + c.fields);  // END_STREAM | END_HEADERS
    std::size_t reset = 0;
    for (int i = 0; i < 30; ++i) {
      UniqueFd conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(ConnectTo(conn.get(), "127.0.0.1", served.port));
      (void)::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL);
      reset += StreamResetByServer(conn.get());
    }
    EXPECT_EQ(reset, 30u);
    EXPECT_EQ(routed.Starting("Error parsing metadata"), 1u);
    EXPECT_EQ(routed.Lines().size(), 1u) << ::testing::PrintToString(routed.Lines());
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// ---- Through gRPC ----

// Answers Define with whether the call counts as a local (root's) call, as
// the handlers' gate decides it. A call named "late" waits for `gate`
// before it is judged.
class Probe final : public ::profile::ProfileMgr::Service {
 public:
  explicit Probe(const utils::CallerTable& table) : table_(table) {}
  grpc::Status Define(grpc::ServerContext* ctx, const ::profile::DefineMessage* req, ::profile::Ack* ack) override {
    calls.fetch_add(1);
    if (req->servicetype() == "late") {
      entered = true;
      while (!gate.load()) {
        if (ctx->IsCancelled()) cancelled_seen = true;
        std::this_thread::sleep_for(5ms);
      }
    }
    profilesvc::HandlerEnv env;
    env.is_local = [this](std::string_view peer) {
      return utils::CheckRpcIsLocalAddr(peer, "tcp", utils::ListInterfaceAddrs, utils::CallerTrust(false, &table_));
    };
    env.cancelled = [ctx] { return ctx->IsCancelled(); };
    Result<> local = profilesvc::RequireLocal(ctx->peer(), env, "refused");
    ack->set_status(local ? "local" : local.error().message());
    {
      std::lock_guard lock(mu);
      verdicts.push_back(ack->status());
    }
    return grpc::Status::OK;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> entered{false}, gate{false}, cancelled_seen{false};
  std::mutex mu;
  std::vector<std::string> verdicts;

 private:
  const utils::CallerTable& table_;
};

std::string Define(const std::shared_ptr<grpc::Channel>& channel, const std::string& name = "x") {
  auto stub = ::profile::ProfileMgr::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  ::profile::DefineMessage req;
  req.set_servicetype(name);
  ::profile::Ack ack;
  grpc::Status st = stub->Define(&ctx, req, &ack);
  return st.ok() ? ack.status() : "rpc failed: " + st.error_message();
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Each call is judged by the connection it came on: root's connection is
// local, another account's is not, a second connection from root's caller
// end gets no call through, and a call of a connection that has gone is not
// root's however late it is judged. Also shows what the handler gate relies
// on from gRPC: a connection's descriptor stays open while a call of it
// runs, and is closed once its calls are gone.
TEST(ListenerCallers, CallsAreJudgedByTheirOwnConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's socket";
  utils::CallerTable table;
  Probe probe(table);
  grpc::ServerBuilder builder;
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterService(&probe);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  Served served(&table, *acceptor);

  auto channel_of = [&](uid_t uid, std::uint16_t port, const char* to) {
    UniqueFd s = SocketOf(uid, "127.0.0.1", port);
    EXPECT_TRUE(ConnectTo(s.get(), to, served.port));
    const utils::TcpEnd end = testutil::LocalEnd(s.get());
    const int fd = s.release();
    return std::tuple{grpc::CreateInsecureChannelFromFd("probe", fd), end, fd};
  };

  auto [other, other_end, other_fd] = channel_of(65534, 0, "127.0.0.1");
  EXPECT_EQ(Define(other), "refused");
  auto [root, x, root_fd] = channel_of(0, 0, "127.0.0.1");
  EXPECT_EQ(Define(root), "local");

  // Another account's connection from root's caller end, to another
  // address of the listener: closed before gRPC reads a byte of it.
  const int calls_before = probe.calls.load();
  auto [borrower, borrower_end, borrower_fd] = channel_of(65534, x.port, "127.0.0.2");
  EXPECT_EQ(borrower_end, x);
  EXPECT_NE(Define(borrower), "local");
  EXPECT_EQ(probe.calls.load(), calls_before);
  EXPECT_EQ(Define(root), "local") << "root's own connection keeps its verdict";

  // A call of root's connection that is judged only after the connection
  // has gone.
  auto late = std::async(std::launch::async, [ch = root] { return Define(ch, "late"); });
  ASSERT_TRUE(Eventually([&] { return probe.entered.load(); }));
  ::shutdown(root_fd, SHUT_RDWR);
  ASSERT_TRUE(Eventually([&] { return probe.cancelled_seen.load(); })) << "gRPC cancels the calls of a gone connection";
  std::this_thread::sleep_for(utils::CallerTable::kSweepPeriod + utils::CallerTable::kGrace);
  EXPECT_TRUE(table.IsRoot(x)) << "gRPC still holds the descriptor while a call of it runs";
  probe.gate = true;
  (void)late.get();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(probe.mu);
    return probe.verdicts.size() == 4;
  }));
  {
    std::lock_guard lock(probe.mu);
    EXPECT_EQ(probe.verdicts.back(), "refused") << "the late call of a gone connection";
  }
  EXPECT_TRUE(Eventually([&] { return !table.IsRoot(x); })) << "gRPC closes the descriptor once its calls are gone";

  // From then on (once a sweep has seen it gone and its grace is over) the
  // end is free for a connection of its own verdict.
  std::this_thread::sleep_for(utils::CallerTable::kSweepPeriod + utils::CallerTable::kGrace + 200ms);
  auto [after, after_end, after_fd] = channel_of(65534, x.port, "127.0.0.2");
  EXPECT_EQ(Define(after), "refused");
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace orveld::cmd
