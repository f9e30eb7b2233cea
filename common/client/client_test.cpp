/*
 * Tests the client's dialling, its TLS choice from environment variables, its service table and
 * the cancellable host lookup. The servers are in-process gRPC ProfileMgr servers, and raw
 * loopback sockets act as nodes that refuse or never answer. ScopedTlsEnv clears the five TLS
 * variables for each test and restores them afterwards, so a test sets only what it needs through
 * the fixture's env_ member. TestDaemon serves Define, which echoes the scenario name, and the
 * free Define helper calls it through a client's connection. Failed calls come back as text, so
 * every expectation compares strings. Certificates are made once per suite and shared through a
 * static pointer.
 */
#include "common/client/client.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "common/base/file.h"
#include "common/base/temp_dir_testing.h"
#include "common/http/test_server.h"
#include "profile.grpc.pb.h"

namespace orveld::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The variables ScopedTlsEnv saves, clears and restores. A TLS variable missing from this list is
// neither cleared before a test nor restored after it.
constexpr const char* kTlsVars[] = {"ORVELD_TLS", "ORVELD_CACERT", "ORVELD_CLIENTCERT", "ORVELD_CLIENTKEY",
                                    "ORVELD_SERVERCN"};

// Sets the TLS variables of the client for one test and puts the old values
// back at the end.
class ScopedTlsEnv {
 public:
  // Every test starts with all five variables unset, whatever the shell exported. An unset
  // ORVELD_TLS means plain connections, as TlsOnlyForExactlyYes shows.
  ScopedTlsEnv() {
    for (const char* name : kTlsVars) {
      const char* v = ::getenv(name);
      // nullopt records an unset variable, as distinct from one set to the empty string. The
      // destructor must restore the two differently.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // Restores only the names saved in the constructor. A variable outside kTlsVars changed through
  // Set is left as the test set it.
  ~ScopedTlsEnv() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // An empty optional unsets.
  void Set(const char* name, std::optional<std::string> value) {
    // An empty string is still a set variable. For the client that is a different case from unset,
    // and TlsOnlyForExactlyYes tries both.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  // Filled once in the constructor and only read afterwards.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Define answers "defined " plus the scenario name, so each reply shows which call came through.
class Mgr final : public profile::ProfileMgr::Service {
  grpc::Status Define(grpc::ServerContext*, const profile::DefineMessage* in, profile::Ack* out) override {
    out->set_status("defined " + in->scenarioname());
    return grpc::Status::OK;
  }
};

// A ProfileMgr server answering Define, on "unix:PATH" or on 127.0.0.1 with
// a port of the system's choice.
class TestDaemon {
 public:
  TestDaemon(const std::string& listen, std::shared_ptr<grpc::ServerCredentials> creds) {
    grpc::ServerBuilder b;
    // With a ":0" address the system picks the port, and BuildAndStart writes it into port_ for
    // tcp() to report.
    b.AddListeningPort(listen, std::move(creds), &port_);
    b.RegisterService(&mgr_);
    server_ = b.BuildAndStart();
  }
  // Gives calls still in flight one second before they are cancelled. Teardown therefore does not
  // hang on a client that is still waiting.
  ~TestDaemon() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }
  // Always IPv4 loopback text. For the [::1] daemon, callers use only the part after the last
  // colon.
  std::string tcp() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Mgr mgr_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// What Define answers through the client's connection.
std::string Define(Client& c, const std::string& scenario = "s") {
  // Makes a new stub per call on whatever Connection() returns at that moment.
  auto stub = profile::ProfileMgr::NewStub(c.Connection());
  grpc::ClientContext ctx;
  // The five-second deadline bounds a call on a broken connection; the call then returns as status
  // text instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  profile::DefineMessage in;
  in.set_scenarioname(scenario);
  profile::Ack out;
  grpc::Status st = stub->Define(&ctx, in, &out);
  // A failed call reads "status <code>: <message>". For example, code 14 (UNAVAILABLE) gives
  // "status 14: ...", which MutualTls matches by prefix.
  if (!st.ok()) return "status " + std::to_string(st.error_code()) + ": " + st.error_message();
  return out.status();
}

// A TCP port that is bound but not listening: connecting is refused, and no
// one else takes the port while the object lives. With `listen`, a listener
// that never accepts: connects complete in the kernel and stay unanswered.
class Port {
 public:
  // Non-blocking, so accept4 in Connected returns at once when nothing waits. Close-on-exec keeps
  // the socket out of exec'd children.
  explicit Port(bool listen = false) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port in a stays 0, so bind takes a free loopback port, and getsockname reads it back
    // into a.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len);
    // The kernel completes handshakes into this backlog of 16 without any accept, which gives a
    // node that answers nothing. Without listen, connects are refused.
    if (listen) ::listen(fd_.get(), 16);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string text() const { return std::to_string(port_); }
  std::string tcp() const { return "127.0.0.1:" + text(); }
  // A connection waits in the backlog (listening ports only).
  bool Connected() const {
    // Accepting also removes the waiting connection, so each pending connect is reported once. The
    // accepted socket closes when c goes out of scope.
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return c.valid();
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Each test gets its own cleared TLS variables and its own temporary directory. The certificates
// are shared by the whole suite.
class ClientTest : public ::testing::Test {
 protected:
  // Built before the first test and freed after the last, so Cert works only inside tests.
  static void SetUpTestSuite() { certs_ = new http::testing::TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::string Cert(const std::string& name) { return certs_->File(name); }

  // Server credentials of the "rest" authority, requiring client
  // certificates that it signed.
  static std::shared_ptr<grpc::ServerCredentials> ServerTls() {
    // The server demands and verifies a client certificate, so a client with no certificate, or
    // one signed by another authority, fails the handshake.
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = *ReadFile(Cert("rest-ca.pem"));
    o.pem_key_cert_pairs.push_back({*ReadFile(Cert("rest-server.key")), *ReadFile(Cert("rest-server.pem"))});
    return grpc::SslServerCredentials(o);
  }
  // Client variables for a certificate of `client` ("rest-client" or
  // "engine-client") trusting the "rest" authority.
  void UseTls(const std::string& client = "rest-client", const std::string& server_cn = "") {
    // Sets all five variables, which replaces anything left by an earlier case in the same test.
    // An empty server_cn is set, not unset.
    env_.Set("ORVELD_TLS", "yes");
    env_.Set("ORVELD_CACERT", Cert("rest-ca.pem"));
    env_.Set("ORVELD_CLIENTCERT", Cert(client + ".pem"));
    env_.Set("ORVELD_CLIENTKEY", Cert(client + ".key"));
    env_.Set("ORVELD_SERVERCN", server_cn);
  }
  // The daemon socket lives in the test's own directory, so only a TestDaemon started there
  // answers at it.
  DialPlace Place(std::chrono::milliseconds limit = kConnectLimit) const {
    DialPlace place;
    place.daemon_socket = dir_ / "orveld.sock";
    place.connect_limit = limit;
    return place;
  }

  static http::testing::TestCerts* certs_;
  ScopedTlsEnv env_;
  testutil::TempDir dir_{"orveld-client"};
};
// A static non-inline data member needs this one definition outside the class.
http::testing::TestCerts* ClientTest::certs_ = nullptr;

// With a port, NewClient joins address and port; with an empty port, it uses the address alone as
// the target. Both forms must be READY at return, so NewClient waits for the connection.
TEST_F(ClientTest, TargetIsAddressThenPortWhenThereIsOne) {
  TestDaemon d("127.0.0.1:0", grpc::InsecureServerCredentials());
  const std::string port = d.tcp().substr(d.tcp().rfind(':') + 1);
  for (const auto& [address, p] : {std::pair{std::string("127.0.0.1"), port}, {d.tcp(), std::string()}}) {
    auto c = NewClient(address, p);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->GetState(), "READY");
    EXPECT_EQ(Define(*c, "x"), "defined x");
  }
  Port refused;
  auto c = NewClient("127.0.0.1", refused.text());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), StartsWith("failed to dial \"" + refused.tcp() + "\" : "));
}

// When a port is added, NodeTarget brackets a bare IPv6 literal and keeps a bracketed one as is;
// both forms then reach the [::1] daemon.
TEST_F(ClientTest, IPv6AddressesAreDialledBareOrInBrackets) {
  TestDaemon d("[::1]:0", grpc::InsecureServerCredentials());
  const std::string port = d.tcp().substr(d.tcp().rfind(':') + 1);
  for (const std::string address : {"::1", "[::1]"}) {
    EXPECT_EQ(NodeTarget(address, port), "[::1]:" + port);
    auto c = NewClient(address, port);
    ASSERT_TRUE(c) << address << ": " << c.error().message();
    EXPECT_EQ(Define(*c, "x"), "defined x");
  }
  // Without a port the address comes back unchanged, even a bare IPv6 one. Host names and IPv4
  // just get ":port" appended.
  EXPECT_EQ(NodeTarget("::1", ""), "::1");
  EXPECT_EQ(NodeTarget("node-a", "1"), "node-a:1");
  EXPECT_EQ(NodeTarget("10.0.0.1", "1"), "10.0.0.1:1");
}

// Only a path equal to place.daemon_socket is dialled as a Unix socket. Another path is read as a
// host and port, even with a server listening there.
TEST_F(ClientTest, OnlyTheDaemonSocketIsDialledAsUnixSocket) {
  const DialPlace place = Place();
  TestDaemon at_socket("unix:" + place.daemon_socket, grpc::InsecureServerCredentials());
  const std::string other_path = dir_ / "other.sock";
  TestDaemon at_other("unix:" + other_path, grpc::InsecureServerCredentials());

  auto c = Dial(place.daemon_socket, {}, place);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Define(*c), "defined s");

  // Any other text is a host and a port, also a path where a server listens.
  const struct {
    std::string target, reason;
  } others[] = {
      {other_path, "address " + other_path + ": missing port in address"},
      {place.daemon_socket + ":1", "dial tcp: lookup " + place.daemon_socket + ": Name or service not known"},
  };
  // A path with no colon fails for its missing port. The daemon path with ":1" appended becomes a
  // host name and fails in the lookup.
  for (const auto& o : others) {
    auto r = Dial(o.target, {}, place);
    ASSERT_FALSE(r) << o.target;
    EXPECT_EQ(r.error().message(), "failed to dial \"" + o.target + "\" : " + o.reason);
  }
}

// Skipped when the real socket exists, since the dial would then reach a running daemon instead of
// failing.
TEST_F(ClientTest, TheFixedDaemonSocketIsTheDefault) {
  std::error_code ec;
  if (std::filesystem::exists(kDaemonSocket, ec)) GTEST_SKIP() << "a daemon socket exists on this machine";
  auto c = NewClient(kDaemonSocket, "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "failed to dial \"/var/run/orveld/orveld.sock\" : dial unix /var/run/orveld/orveld.sock: connect: "
            "no such file or directory");
}

// With a 60 s limit and a listener that never answers, only the cancel check can end the wait. The
// 5 s bound shows Dial polled it and stopped soon after 300 ms.
TEST_F(ClientTest, ACancelledCallerStopsTheWaitForAConnection) {
  Port silent(/*listen=*/true);
  DialPlace place = Place(60s);
  const auto start = std::chrono::steady_clock::now();
  // Becomes true 300 ms after start, so Dial has to call it repeatedly while it waits.
  place.cancelled = [&] { return std::chrono::steady_clock::now() - start > 300ms; };
  auto r = Dial(silent.tcp(), {}, place);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to dial \"" + silent.tcp() + "\" : context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Failures that waiting cannot mend end the connect at once, with the reason.
TEST_F(ClientTest, LastingDialErrorsFailAtOnce) {
  // Kept alive for the whole loop; while it lives no other socket takes the port, so the refusal
  // is certain.
  Port refused;
  const DialPlace place = Place();
  const struct {
    std::string target, want;
  } cases[] = {
      {refused.tcp(), "failed to dial \"" + refused.tcp() + "\" : dial tcp " + refused.tcp() +
                          ": connect: connection refused"},
      {place.daemon_socket, "failed to dial \"" + place.daemon_socket + "\" : dial unix " + place.daemon_socket +
                                ": connect: no such file or directory"},
      {"127.0.0.1", "failed to dial \"127.0.0.1\" : address 127.0.0.1: missing port in address"},
      {"no such host:1",
       "failed to dial \"no such host:1\" : dial tcp: lookup no such host: Name or service not known"},
      // The target is quoted with escapes; the reason is the resolver's.
      {"a\"b\\c\t:1",
       "failed to dial \"a\\\"b\\\\c\\t:1\" : dial tcp: lookup a\"b\\c\t: Name or service not known"},
  };
  // For each target, the 10 s bound catches a dial that keeps retrying instead of failing on the
  // first error.
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Dial(c.target, {}, place);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_LT(took, 10s) << c.target;
  }
}

// A node that answers nothing, or whose handshake fails, is waited for until
// the limit.
TEST_F(ClientTest, PassingDialErrorsAreWaitedOutUntilTheLimit) {
  // Two failures Dial treats as passing: a listener that never answers, and a TLS server dialled
  // in plain text (the variables are cleared), whose handshake fails.
  Port silent(/*listen=*/true);
  TestDaemon tls("127.0.0.1:0", ServerTls());
  for (const std::string& target : {silent.tcp(), tls.tcp()}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = Dial(target, {}, Place(1500ms));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), "failed to dial \"" + target + "\" : context deadline exceeded");
    // At least 1500 ms shows the dial kept retrying until the limit instead of giving up on the
    // first error.
    EXPECT_GE(took, 1500ms) << target;
    EXPECT_LT(took, 10s) << target;
  }
}

// Each certificate case is tried against both TLS servers, over TCP and over the daemon socket.
// UseTls resets the variables for each case.
TEST_F(ClientTest, MutualTls) {
  const DialPlace place = Place(1500ms);
  TestDaemon tcp("127.0.0.1:0", ServerTls());
  TestDaemon unix_socket("unix:" + place.daemon_socket, ServerTls());
  const struct {
    std::string what, client, server_cn;
    bool works;
  } cases[] = {
      {"certificate of the server's authority", "rest-client", "", true},
      {"server name in the certificate", "rest-client", "localhost", true},
      {"server name not in the certificate", "rest-client", "elsewhere", false},
      {"certificate of another authority", "engine-client", "", false},
  };
  for (const auto& c : cases) {
    UseTls(c.client, c.server_cn);
    for (const std::string& target : {tcp.tcp(), place.daemon_socket}) {
      auto r = Dial(target, {}, place);
      // A failing case accepts either outcome: Dial running out its 1500 ms limit, or a connection
      // whose first Define reports status 14.
      if (!c.works) {
        // A refused client certificate may be seen only by the first call.
        if (r) {
          EXPECT_THAT(Define(*r), StartsWith("status 14")) << c.what << " " << target;
        } else {
          EXPECT_THAT(r.error().message(), HasSubstr("context deadline exceeded")) << c.what << " " << target;
        }
        continue;
      }
      ASSERT_TRUE(r) << c.what << " " << target << ": " << r.error().message();
      EXPECT_EQ(Define(*r), "defined s") << c.what << " " << target;
    }
  }
}

// Only exactly "yes" switches TLS on: with any other value the CA file (which
// does not exist) is never read and the connection is plain.
TEST_F(ClientTest, TlsOnlyForExactlyYes) {
  // The CA path does not exist, so any value that turned TLS on would fail reading it. A
  // successful plain Define therefore proves TLS stayed off.
  TestDaemon plain("127.0.0.1:0", grpc::InsecureServerCredentials());
  env_.Set("ORVELD_CACERT", dir_ / "missing-ca.pem");
  // Values counted as off: unset, empty, other letter cases, surrounding spaces and other boolean
  // spellings.
  for (const std::optional<std::string>& v : {std::optional<std::string>(), {""}, {"YES"}, {"Yes"}, {"yes "},
                                              {" yes"}, {"true"}, {"1"}}) {
    env_.Set("ORVELD_TLS", v);
    auto c = Dial(plain.tcp(), {}, Place());
    ASSERT_TRUE(c) << v.value_or("(unset)") << ": " << c.error().message();
    EXPECT_EQ(Define(*c), "defined s");
  }
  // Only "yes" reaches the CA file. The open error is returned as is, without the "failed to dial"
  // prefix.
  env_.Set("ORVELD_TLS", "yes");
  auto c = Dial(plain.tcp(), {}, Place());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "open " + (dir_ / "missing-ca.pem") + ": no such file or directory");
}

// Bad certificate material fails before any connection is tried.
TEST_F(ClientTest, TlsFileErrorsComeBeforeConnecting) {
  // The backlog is checked after each case. A pending connection would mean the dial started
  // before the material was read.
  Port listener(/*listen=*/true);
  const std::string missing = dir_ / "missing.pem";
  const struct {
    const char* var;
    std::string file, want;
  } cases[] = {
      {"ORVELD_CACERT", missing, "open " + missing + ": no such file or directory"},
      {"ORVELD_CACERT", Cert("empty-ca.pem"), "failed to append ca certs in client"},
      {"ORVELD_CACERT", Cert("rest-ca.key"), "failed to append ca certs in client"},
      {"ORVELD_CLIENTCERT", missing, "open " + missing + ": no such file or directory"},
      {"ORVELD_CLIENTKEY", missing, "open " + missing + ": no such file or directory"},
      {"ORVELD_CLIENTCERT", Cert("rest-client.key"), "tls: failed to find any PEM data in certificate input"},
      {"ORVELD_CLIENTKEY", Cert("rest-client.pem"), "tls: failed to find any PEM data in key input"},
      {"ORVELD_CLIENTKEY", Cert("engine-client.key"), "tls: private key does not match public key"},
  };
  // UseTls first restores valid material, so each case breaks exactly one variable.
  for (const auto& c : cases) {
    UseTls();
    env_.Set(c.var, c.file);
    auto r = Dial(listener.tcp(), {}, Place());
    ASSERT_FALSE(r) << c.var << "=" << c.file;
    EXPECT_EQ(r.error().message(), c.want) << c.var << "=" << c.file;
    // Connected drains the backlog, so a stray connection from one case is not blamed on the next.
    EXPECT_FALSE(listener.Connected()) << c.var << "=" << c.file;
  }
}

// The variables are read at every call: each connection follows what they
// say at that moment.
TEST_F(ClientTest, EnvironmentIsReadAtEveryCall) {
  // The variables change between Dials within one test, and each Dial must reread them.
  TestDaemon plain("127.0.0.1:0", grpc::InsecureServerCredentials());
  TestDaemon tls("127.0.0.1:0", ServerTls());
  auto first = Dial(plain.tcp(), {}, Place());
  ASSERT_TRUE(first) << first.error().message();

  UseTls();
  auto second = Dial(tls.tcp(), {}, Place());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Define(*second), "defined s");

  // An unusable CA file breaks only new dials. The connection in second was made before and stays
  // usable, as the end of the test checks.
  env_.Set("ORVELD_CACERT", Cert("empty-ca.pem"));
  auto third = Dial(tls.tcp(), {}, Place());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "failed to append ca certs in client");

  // Any value but "yes" is plain again, even though the broken CA variable is still set.
  env_.Set("ORVELD_TLS", "no");
  auto fourth = Dial(plain.tcp(), {}, Place());
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(Define(*fourth), "defined s");
  // Connections made before keep what they were made with.
  EXPECT_EQ(Define(*first), "defined s");
  EXPECT_EQ(Define(*second), "defined s");
}

TEST_F(ClientTest, OptionsEndTheCallOrReplaceTheConnectionOptions) {
  const std::string other_path = dir_ / "other.sock";
  TestDaemon plain_unix("unix:" + other_path, grpc::InsecureServerCredentials());
  UseTls();  // valid material, so only the option list decides

  int later_calls = 0;
  // fails comes before counts, and the list stops at the first error, so counts never runs.
  const Opt fails = [](ClientOpts&) -> Result<> { return Err("option refused"); };
  const Opt counts = [&later_calls](ClientOpts&) -> Result<> {
    ++later_calls;
    return {};
  };
  // The failing option ends Dial before other_path is ever treated as a target.
  auto refused = Dial(other_path, std::vector<Opt>{fails, counts}, Place());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "option refused");
  EXPECT_EQ(later_calls, 0);

  // Only the given options: the Unix dialer without TLS for a path that is
  // not the daemon socket; no waiting, so the connection is not yet made.
  const Opt unix_only = [](ClientOpts& o) -> Result<> {
    o.dialOptions.push_back(WithUnixDialer());
    return {};
  };
  auto c = Dial(other_path, std::vector<Opt>{unix_only}, Place());
  ASSERT_TRUE(c) << c.error().message();
  // IDLE at return shows Dial did not wait for the connection. The first Define then connects the
  // channel.
  EXPECT_EQ(c->GetState(), "IDLE");
  EXPECT_EQ(Define(*c), "defined s");

  // Blocking without the fail-fast option waits out even a refusal.
  Port refused_port;
  const Opt block_only = [](ClientOpts& o) -> Result<> {
    // Replaces the whole dial option list with blocking alone, dropping whatever Dial had put
    // there.
    o.dialOptions = {WithBlock()};
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  auto b = Dial(refused_port.tcp(), std::vector<Opt>{block_only}, Place(1s));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "failed to dial \"" + refused_port.tcp() + "\" : context deadline exceeded");
  // Without the fail-fast option a refusal is retried until the 1 s limit, unlike the immediate
  // failure in LastingDialErrorsFailAtOnce.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ClientTest, ServiceTableAndClose) {
  TestDaemon d("127.0.0.1:0", grpc::InsecureServerCredentials());
  auto c = Dial(d.tcp(), {}, Place());
  ASSERT_TRUE(c) << c.error().message();

  auto missing = c->GetService("profile");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "there is no service profile available");

  int made = 0;
  auto factory = [&made](const std::shared_ptr<grpc::Channel>& ch) -> Result<std::any> {
    ++made;
    return std::any(std::shared_ptr<profile::ProfileMgr::Stub>(profile::ProfileMgr::NewStub(ch)));
  };
  // The factory is called with the client's channel, and its result is stored under "profile".
  ASSERT_TRUE(c->NewService("profile", factory));
  auto again = c->NewService("profile", [](const auto&) -> Result<std::any> { return std::any(1); });
  ASSERT_FALSE(again);
  // A name already present is refused; made counts only calls of the first factory.
  EXPECT_EQ(again.error().message(), "service profile client has existed");
  EXPECT_EQ(made, 1);
  auto broken = c->NewService("broken", [](const auto&) -> Result<std::any> { return Err("no stub"); });
  ASSERT_FALSE(broken);
  // A factory's error is returned as is, and nothing is stored under its name.
  EXPECT_EQ(broken.error().message(), "no stub");
  EXPECT_FALSE(c->GetService("broken"));

  auto stored = c->GetService("profile");
  ASSERT_TRUE(stored);
  // The any must be cast to exactly the type the factory stored; any other type throws
  // std::bad_any_cast.
  auto stub = std::any_cast<std::shared_ptr<profile::ProfileMgr::Stub>>(*stored);
  grpc::ClientContext ctx;
  profile::DefineMessage in;
  profile::Ack out;
  EXPECT_TRUE(stub->Define(&ctx, in, &out).ok());

  EXPECT_EQ(c->GetState(), "READY");
  // After Close the connection is null, the state reads SHUTDOWN and stored services are no longer
  // found.
  c->Close();
  EXPECT_EQ(c->Connection(), nullptr);
  EXPECT_EQ(c->GetState(), "SHUTDOWN");
  EXPECT_FALSE(c->GetService("profile"));
}

}  // namespace
}  // namespace orveld::client

namespace orveld::client {
namespace {

// A name lookup can block for as long as the resolver's time-outs: the
// caller stops waiting once its call is cancelled or its deadline passes,
// and the lookup left behind ends on its own.
TEST(LookupHost, CallerStopsWaitingForABlockedLookup) {
  using namespace std::chrono_literals;
  // Holds the fake lookups until both cases are done. The shared_ptr keeps the gate alive for
  // lookup threads that may outlive the calls that started them.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Blocks until the gate opens, so LookupHost can return only through cancellation or the
  // deadline.
  NameLookup blocked = [gate](const std::string&, const std::string&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return HostLookup{};
  };
  struct Case {
    std::string name;
    std::chrono::milliseconds cancel_after;  // 0: never
    std::chrono::milliseconds deadline;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", 300ms, 120s, "lookup slow-name: context canceled"},
      {"deadline", 0ms, 300ms, "lookup slow-name: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // A cancel_after of 0 ms disables cancelling, so the deadline case ends only at its 300 ms
    // deadline. The cancelled case has a 120 s deadline, so only cancelling can end it.
    auto cancelled = [&] { return c.cancel_after > 0ms && std::chrono::steady_clock::now() - start > c.cancel_after; };
    auto found = LookupHost("slow-name", "50051", cancelled, std::chrono::system_clock::now() + c.deadline, blocked);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), c.error);
    // Both cases should end near 300 ms. The lower bound shows the caller did wait; the upper
    // bound shows it stopped waiting.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 20s);
  }
  {
    // Opening the gate under the lock lets the abandoned lookups return, so their threads finish.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();

  // Literals need no lookup thread; names without a blocked lookup answer.
  auto literal = LookupHost("127.0.0.1", "80", nullptr, std::chrono::system_clock::now() + 1s);
  ASSERT_TRUE(literal) << literal.error().message();
  ASSERT_EQ(literal->rc, 0);
  ASSERT_FALSE(literal->addrs.empty());
  auto named = LookupHost("localhost", "80", [] { return false; }, std::chrono::system_clock::now() + 60s);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->rc, 0);
}

// A thread the system cannot start fails the lookup that needed it; the
// process goes on.
TEST(LookupHost, ThreadThatCannotStartIsTheError) {
  // Taking on another account and its process limit needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another account's process limit";
  // The statement runs in a child process. The threadsafe style re-executes the test binary
  // instead of forking the multithreaded parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto without_threads = [] {
    // An account past its process limit can start no thread.
    rlimit none{0, 0};
    // The limit is set first, then the group and user are switched. Any failure exits with 2,
    // which the expectation counts as a failure.
    if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      std::_Exit(2);
    auto found = LookupHost("some-name", "", nullptr, std::chrono::system_clock::now() + std::chrono::seconds(5));
    // Exits 0 only when the lookup failed with the thread-start error; any other result, success
    // included, exits 1.
    std::_Exit(!found && found.error().message().starts_with("lookup some-name: cannot start a thread: ") ? 0 : 1);
  };
  EXPECT_EXIT(without_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orveld::client
