/*
 * Tests the replay of tuned commands to other nodes (syncConfigToOthers and syncConfigToNode), the
 * ReplayBounds scopes that bound it, the receiving side's Optimizer::SyncTunedNode, and the caller
 * check CheckSyncCaller. FakeNode servers listen on distinct loopback addresses. The first gets
 * port 0 and the rest reuse its port(), because every replay dials the one [server] port. Settings
 * go in through a ScopedSettings. Host listings, route lookups and name resolvers are injected as
 * lambdas, so no test depends on this machine's interfaces, routes or DNS.
 */
#include "common/tuning/sync.h"

#include <linux/rtnetlink.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "common/config/settings_testing.h"
#include "common/http/test_server.h"
#include "common/log/log_capture_testing.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/optimizer_testing.h"
#include "common/tuning/sync_testing.h"
#include "profile.grpc.pb.h"

namespace orveld::tuning {
namespace {

using ::profile::TuningMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MessageLog;
using testing::FakeNode;
using testing::ProjectTree;

using Answer = FakeNode::Answer;

// A host whose only address is no test node's, so that every node on the
// loopback network counts as another node.
Result<std::vector<std::string>> OtherHost() { return std::vector<std::string>{"192.0.2.1/24"}; }

// Starts from the settings now current, so that only these four fields change. Each later Install
// on the same scope replaces the previous one. Port goes in as decimal text because
// syncConfigToOthers parses it with ToNumber<std::uint16_t>, and a failed parse would give port 0.
void UseNodes(config::testing::ScopedSettings& scoped, std::string protocol, std::string connect,
              std::string address, int port) {
  config::Settings s = config::Current();
  s.TransProtocol = std::move(protocol);
  s.Connect = std::move(connect);
  s.Address = std::move(address);
  s.Port = std::to_string(port);
  scoped.Install(std::move(s));
}

TEST(SyncTest, EveryOtherNodeGetsTheCommandsOnce) {
  FakeNode first("127.0.0.1", 0, Answer::kEnding);
  FakeNode self("127.0.0.3", first.port(), Answer::kEnding);
  FakeNode second("127.0.0.2", first.port(), Answer::kOtherThenEnding);
  config::testing::ScopedSettings scoped;
  // Entries are trimmed one by one; the own address and empty entries are
  // passed over.
  UseNodes(scoped, "tcp", " 127.0.0.1, 127.0.0.3 , ,127.0.0.2 ,", "127.0.0.3", first.port());

  // OtherHost is the lister and the route lookup stays empty, so no real routing table is
  // consulted.
  ASSERT_TRUE(syncConfigToOthers("echo a,echo b", OtherHost));
  for (FakeNode* node : {&first, &second}) {
    auto got = node->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state(), TuningMessage::SyncConfig);
    EXPECT_EQ(got[0].content(), "echo a,echo b");
    // syncConfigToNode sets only state and content, so the name stays at its default.
    EXPECT_EQ(got[0].name(), "");
  }
  EXPECT_THAT(self.Received(), IsEmpty());
}

TEST(SyncTest, NothingIsSentWithoutTcpOrCommands) {
  FakeNode node("127.0.0.1", 0, Answer::kEnding);
  config::testing::ScopedSettings scoped;
  // The protocol is compared exactly with "tcp", so "TCP" sends nothing, just as "unix" and "" do;
  // each call still succeeds.
  for (std::string protocol : {"unix", "", "TCP"}) {
    UseNodes(scoped, protocol, "127.0.0.1", "", node.port());
    EXPECT_TRUE(syncConfigToOthers("echo a")) << protocol;
  }
  UseNodes(scoped, "tcp", "127.0.0.1", "", node.port());
  // Empty commands return success before the connect list is even split.
  EXPECT_TRUE(syncConfigToOthers(""));
  EXPECT_THAT(node.Received(), IsEmpty());
}

TEST(SyncTest, FirstFailingNodeStopsTheReplay) {
  FakeNode failing("127.0.0.1", 0, Answer::kFail);
  FakeNode later("127.0.0.2", failing.port(), Answer::kEnding);
  config::testing::ScopedSettings scoped;
  UseNodes(scoped, "tcp", "127.0.0.1,127.0.0.2", "", failing.port());
  log::LogCapture logs;
  logs.Start();

  // The receiving node fails to run "false". Its error text comes back as the gRPC status message
  // and is returned unchanged, after failed() has logged it with the entry.
  auto synced = syncConfigToOthers("false", OtherHost);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "failed to exec false, err: exit status 1");
  EXPECT_TRUE(logs.Logged("server 127.0.0.1 failed to sync config, err: failed to exec false, err: exit status 1"));
  EXPECT_EQ(failing.Received().size(), 1u);
  // The loop returns at the first failure, so the node after it is never dialled.
  EXPECT_THAT(later.Received(), IsEmpty());
}

TEST(SyncTest, EntriesThatAreThisHostAreNeverReplayedTo) {
  // This node listens on every address and is named in connect by its own
  // address, by a host name, by an IPv6 address in both forms, by another
  // address of the loopback range, and by the unspecified address.
  FakeNode self("127.0.0.5", 0, Answer::kEnding);
  FakeNode loopback("127.0.0.2", self.port(), Answer::kEnding);
  auto host = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.5/8", "fd00::9/64"};
  };
  auto resolve = [](const std::string& name) {
    return name == "self-name" ? std::vector<std::string>{"127.0.0.5"} : std::vector<std::string>{};
  };
  config::testing::ScopedSettings scoped;
  UseNodes(scoped, "tcp", "127.0.0.5,self-name,fd00::9,[fd00::9],127.0.0.2,0.0.0.0", "0.0.0.0", self.port());

  ASSERT_TRUE(syncConfigToOthers("echo a", host, {}, resolve));
  EXPECT_THAT(self.Received(), IsEmpty());
  EXPECT_THAT(loopback.Received(), IsEmpty()) << "another loopback address is this host too";

  // Where the listing holds no loopback address the range reaches no node
  // of this host; the scope's listing is the default one.
  ReplayBounds elsewhere(nullptr, std::nullopt, OtherHost);
  UseNodes(scoped, "tcp", "127.0.0.2", "0.0.0.0", self.port());
  ASSERT_TRUE(syncConfigToOthers("echo a"));
  EXPECT_EQ(loopback.Received().size(), 1u);
}

// A name whose lookup could not answer may stand for this very host, which
// a dial by that name would reach: the replay ends with the lookup's error.
// A name that has no address is dialled as before.
TEST(SyncTest, NameLookupThatCannotAnswerEndsTheReplay) {
  FakeNode named("127.0.0.1", 0, Answer::kEnding);  // what a dial of localhost reaches
  FakeNode later("127.0.0.2", named.port(), Answer::kEnding);
  struct Case {
    std::string name;
    Result<std::vector<std::string>> lookup;
    std::string error;  // empty: the replay succeeds
  };
  // The three failures are returned by the resolver, so EntryAddrs passes them on unchanged and
  // the replay ends before any dial. An empty answer, as in the last case, leaves the entry with
  // no address to match this host, so it is dialled by name.
  const Case cases[] = {
      {"deadline", Err("lookup localhost: context deadline exceeded"), "lookup localhost: context deadline exceeded"},
      {"cancelled", Err("lookup localhost: context canceled"), "lookup localhost: context canceled"},
      {"no thread", Err("lookup localhost: Resource temporarily unavailable"),
       "lookup localhost: Resource temporarily unavailable"},
      {"no address", std::vector<std::string>{}, ""},
  };
  config::testing::ScopedSettings scoped;
  UseNodes(scoped, "tcp", "localhost,127.0.0.2", "", named.port());
  std::size_t dialled = 0;
  // The nodes outlive the loop, so received counts add up. Only the "no address" case raises
  // dialled, and it reaches both "localhost" and 127.0.0.2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture logs;
    logs.Start();
    auto resolve = [&](const std::string& host) -> Result<std::vector<std::string>> {
      EXPECT_EQ(host, "localhost");
      return c.lookup;
    };
    auto synced = syncConfigToOthers("echo a", OtherHost, {}, resolve);
    if (c.error.empty()) {
      EXPECT_TRUE(synced) << synced.error().message();
      ++dialled;
    } else {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().message(), c.error);
      EXPECT_TRUE(logs.Logged("server localhost failed to sync config, err: " + c.error));
    }
    EXPECT_EQ(named.Received().size(), dialled);
    EXPECT_EQ(later.Received().size(), dialled);
  }
}

// Whether a node is this host is asked as a connect to it at [server] port
// would be routed, by the daemon's account: a policy rule may deliver here
// only what goes to that port.
TEST(SyncTest, NodesAreAskedAsTheirDialWouldBeRouted) {
  FakeNode other("127.0.0.2", 0, Answer::kEnding);
  config::testing::ScopedSettings scoped;
  UseNodes(scoped, "tcp", "fd05::20, 127.0.0.2", "", other.port());
  std::vector<utils::RouteQuery> asked;
  auto route = [&](const utils::RouteQuery& q) -> Result<std::optional<unsigned char>> {
    asked.push_back(q);
    const bool ruled = q.to.ip == *utils::ParseIpAddr("fd05::20") && q.to.port == other.port() && !q.from;
    return std::optional<unsigned char>(ruled ? RTN_LOCAL : RTN_UNICAST);
  };
  auto synced = syncConfigToOthers("echo a", OtherHost, route);
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(other.Received().size(), 1u);
  // There is one route query per entry: each entry has a single address, and the host check stops
  // at the first address that is this host.
  ASSERT_EQ(asked.size(), 2u);
  for (const utils::RouteQuery& q : asked) {
    EXPECT_EQ(q.to.port, other.port());
    EXPECT_EQ(q.from, std::nullopt);
    EXPECT_EQ(q.uid, ::geteuid());
  }
  // The scope's listing brings its own lookup.
  asked.clear();
  // Here the scope supplies both the listing and the lookup, so the call with no arguments asks
  // the same lambda again: two more queries and one more delivery.
  ReplayBounds scope(nullptr, std::nullopt, OtherHost, route);
  synced = syncConfigToOthers("echo a");
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(other.Received().size(), 2u);
  EXPECT_EQ(asked.size(), 2u);
}

TEST(SyncTest, IPv6NodesAreDialledBareOrInBrackets) {
  // The node listens on the IPv6 loopback, and both connect forms of that address are expected to
  // reach it.
  FakeNode node("[::1]", 0, Answer::kEnding);
  config::testing::ScopedSettings scoped;
  for (std::string entry : {"::1", "[::1]"}) {
    UseNodes(scoped, "tcp", entry, "", node.port());
    auto synced = syncConfigToOthers("echo a", OtherHost);
    EXPECT_TRUE(synced) << entry << ": " << synced.error().message();
  }
  EXPECT_EQ(node.Received().size(), 2u);
}

TEST(SyncTest, SilentNodeIsGivenUpAtTheDeadlineOrWhenTheCallIsCancelled) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds cancel_after;  // 0: never
    std::string error;
  };
  // The deadline case expects "1.5" because Seconds formats 1500 ms with {:g} after dividing by
  // 1000.0. The cancel case keeps a 60 s deadline, so only the check can end the call.
  const Case cases[] = {
      {"deadline", 1500ms, 0ms, "node 127.0.0.2 did not answer within 1.5 s"},
      {"cancelled", 60s, 1500ms, "the replay to node 127.0.0.2 was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode silent("127.0.0.2", 0, Answer::kSilent);
    config::testing::ScopedSettings scoped;
    UseNodes(scoped, "tcp", "127.0.0.2", "", silent.port());
    log::LogCapture logs;
    logs.Start();
    const auto start = std::chrono::steady_clock::now();
    // The check turns true only after cancel_after has passed. So the CancelCheck made just before
    // dialling still says no and the silent node gets its message; later the watch thread in
    // syncConfigToNode sees the check, calls TryCancel, and the CANCELLED status is reported as a
    // cancellation.
    auto cancelled = [&] { return c.cancel_after > 0ms && std::chrono::steady_clock::now() - start > c.cancel_after; };
    ReplayBounds call(cancelled);
    // CancelCheck gathers the checks of every enclosing scope, so the outer check still applies.
    // Deadline takes the innermost scope that gives one.
    ReplayBounds test(nullptr, c.deadline);  // an inner scope without a check keeps the outer one's

    auto synced = syncConfigToOthers("echo a", OtherHost);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message(), c.error);
    EXPECT_TRUE(logs.Logged("server 127.0.0.2 failed to sync config, err: " + c.error));
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(silent.Received().size(), 1u);
  }
  // Both scopes lived inside the loop body and have been destroyed, so this thread is back to
  // kReplayDeadline and no check.
  EXPECT_EQ(ReplayBounds::Deadline(), kReplayDeadline);
  EXPECT_FALSE(ReplayBounds::CancelCheck());
}

TEST(SyncTest, NodeAnswersThatCountAsSuccess) {
  struct Case {
    Answer answer;
    bool ok;
  };
  config::testing::ScopedSettings scoped;
  for (const Case& c : {Case{Answer::kEnding, true}, Case{Answer::kOtherThenEnding, true},
                        Case{Answer::kClose, true}, Case{Answer::kFail, false}}) {
    FakeNode node("127.0.0.1", 0, c.answer);
    UseNodes(scoped, "tcp", "127.0.0.1", "", node.port());
    EXPECT_EQ(syncConfigToNode("127.0.0.1", "echo a").has_value(), c.ok) << static_cast<int>(c.answer);
    EXPECT_EQ(node.Received().size(), 1u);
  }
}

TEST(SyncTest, ReceivingNodeRunsCommandsInOrderUntilOneFails) {
  ProjectTree tree;
  const std::string out = tree.state("out");
  {
    MessageLog client;
    Optimizer o;
    o.Content = "echo a >> " + out + ",echo b >> " + out;
    // Content is split only on ',', so each shell command may contain other operators. Both run in
    // order and append to the same state file.
    ASSERT_TRUE(o.SyncTunedNode(&client.queue));
    EXPECT_EQ(tree.State("out"), "a\nb\n");
    auto messages = client.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].state(), TuningMessage::Ending);
    EXPECT_EQ(messages[0].content(), "");
  }
  MessageLog client;
  Optimizer o;
  // The first command writes "c" and then exits non-zero, so "echo d" never runs and no Ending
  // message is reported.
  o.Content = "echo c >> " + out + " && false,echo d >> " + out;
  auto failed = o.SyncTunedNode(&client.queue);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("failed to exec echo c >> " + out + " && false, err: "));
  EXPECT_EQ(tree.State("out"), "a\nb\nc\n");
  EXPECT_THAT(client.Messages(), IsEmpty());
}

TEST(SyncCallerTest, OnlyLocalCallersAndConnectNodesMayReplay) {
  auto lister = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1/8", "10.0.0.1/24", "::1/128", "fd00::1/64"};
  };
  auto resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
    if (host == "node-x") return Err("lookup node-x: context deadline exceeded");
    return host == "node-b" ? std::vector<std::string>{"fd00::7", "10.0.0.3"} : std::vector<std::string>{};
  };
  const PeerIdentity none;
  struct Case {
    std::string protocol;
    std::string connect;
    bool tls;
    std::string peer;
    PeerIdentity identity;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"unix", "", false, "unix:", none, ""},
      {"tcp", "10.0.0.9, 10.0.0.2", false, "ipv4:10.0.0.2:4000", none, ""},
      {"tcp", " 10.0.0.2 ", false, "ipv6:%5B::ffff:10.0.0.2%5D:4000", none, ""},
      {"tcp", "fd00::5", false, "ipv6:%5Bfd00::5%5D:4000", none, ""},
      {"tcp", "[fd00::5]", false, "ipv6:%5Bfd00::5%5D:4000", none, ""},
      {"tcp", "node-b", false, "ipv4:10.0.0.3:1", none, ""},
      {"tcp", "10.0.0.9", false, "ipv4:10.0.0.2:4000", none, "neither local nor a node"},
      {"tcp", "10.0.0.2", false, "ipv4:10.0.0.20:4000", none, "neither local nor a node"},
      {"tcp", ", ,", false, "ipv4:10.0.0.2:4000", none, "neither local nor a node"},
      {"tcp", "node-c", false, "ipv4:10.0.0.3:1", none, "neither local nor a node"},
      // A name that could not be looked up admits nobody; another entry may.
      {"tcp", "node-x, node-b", false, "ipv4:10.0.0.3:1", none, ""},
      {"tcp", "node-x, node-b", false, "ipv4:10.0.0.4:1", none,
       "neither local nor a node of [server] connect that could be looked up (lookup node-x: context deadline "
       "exceeded)"},
      {"tcp", "10.0.0.2", false, "", none, "failed to get rpc client ip"},
      // Without TLS any local account can connect from an address of this
      // host, also when connect names this node.
      {"tcp", "", false, "ipv4:127.0.0.1:4000", none, "without tls a caller on this host"},
      {"tcp", "10.0.0.1", false, "ipv4:10.0.0.1:4000", none, "without tls a caller on this host"},
      {"tcp", "127.0.0.2", false, "ipv4:127.0.0.2:4000", none, "without tls a caller on this host"},
      {"tcp", "::1", false, "ipv6:%5B::1%5D:4000", none, "without tls a caller on this host"},
      {"tcp", "fd00::1", false, "ipv6:%5Bfd00::1%5D:4000", none, "without tls a caller on this host"},
      {"tcp", "10.0.0.1", false, "ipv6:%5B::ffff:10.0.0.1%5D:4000", none, "without tls a caller on this host"},
      // With mutual TLS the certificate must name the node too.
      {"tcp", "10.0.0.2", true, "ipv4:10.0.0.2:4000", none, "no verified certificate"},
      {"tcp", "10.0.0.2", true, "ipv4:10.0.0.2:4000", {false, {"10.0.0.2"}}, "no verified certificate"},
      {"tcp", "10.0.0.2", true, "ipv4:10.0.0.2:4000", {true, {"other"}}, "no verified certificate names node 10.0.0.2"},
      {"tcp", "10.0.0.2", true, "ipv4:10.0.0.2:4000", {true, {"other", "10.0.0.2"}}, ""},
      {"tcp", "node-b", true, "ipv4:10.0.0.3:1", {true, {"NODE-B"}}, ""},
      {"tcp", "node-b", true, "ipv4:10.0.0.3:1", {true, {"node-c"}}, "no verified certificate"},
      {"tcp", "node-b, 10.0.0.3", true, "ipv4:10.0.0.3:1", {true, {"10.0.0.3"}}, ""},
      {"tcp", "[::1]", true, "ipv6:%5B::1%5D:4000", {true, {"::1"}}, ""},
      {"tcp", "::1", true, "ipv6:%5B::1%5D:4000", {true, {"::1"}}, ""},
      {"tcp", "", true, "ipv4:127.0.0.1:4000", {true, {"any"}}, ""},
      {"tcp", "", true, "ipv4:127.0.0.1:4000", none, "the caller has no verified certificate"},
  };
  for (const Case& c : cases) {
    config::Settings s;
    s.TransProtocol = c.protocol;
    s.Connect = c.connect;
    s.GrpcTLS = c.tls;
    // No served end is given, so without TLS the caller is asked about as a connect to it would be
    // routed.
    auto allowed = CheckSyncCaller(c.peer, c.identity, s, std::nullopt, lister, {}, resolve);
    std::string what = c.connect + " / " + c.peer;
    if (c.refusal.empty()) {
      EXPECT_TRUE(allowed) << what << ": " << allowed.error().message();
    } else {
      ASSERT_FALSE(allowed) << what;
      EXPECT_THAT(allowed.error().message(), HasSubstr(c.refusal)) << what;
    }
  }
}

// Without TLS a caller is refused when the reply to it, from the daemon's
// end of its connection, is delivered here: a policy rule by source can make
// an address that no interface holds this host's, and any local account can
// bind it and call from it.
TEST(SyncCallerTest, CallerWhoseReplyStaysHereIsRefused) {
  // This is the daemon's end of the caller's connection, used as the source of the reply route
  // query in the first case.
  const utils::TcpEnd served{*utils::ParseIpAddr("fd00::1"), 50931};
  auto lister = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1/8", "::1/128", "fd00::1/64"};
  };
  std::vector<utils::RouteQuery> asked;
  // The lookup says local only for routes taken from the served address. Any other query gets an
  // empty answer, which leaves the caller not local.
  auto route = [&](const utils::RouteQuery& q) -> Result<std::optional<unsigned char>> {
    asked.push_back(q);
    if (q.from && q.from->ip == served.ip) return std::optional<unsigned char>(RTN_LOCAL);
    return std::optional<unsigned char>();
  };
  const struct {
    const char* name;
    std::optional<utils::TcpEnd> served;
    const char* refusal;  // empty: allowed
  } cases[] = {
      {"reply from the ruled address", served, "without tls a caller on this host may be any local account"},
      {"reply from another address", utils::TcpEnd{*utils::ParseIpAddr("fd00::2"), 50931}, ""},
      {"no connection held", std::nullopt, ""},
  };
  config::Settings s;
  s.TransProtocol = "tcp";
  s.Connect = "fd05::20";
  for (const auto& c : cases) {
    asked.clear();
    // The identity is empty, so it is not authenticated. The refusal text in the first case shows
    // that this path runs without TLS.
    auto allowed = CheckSyncCaller("ipv6:%5Bfd05::20%5D:40000", {}, s, c.served, lister, route);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(allowed) << c.name << ": " << allowed.error().message();
    } else {
      ASSERT_FALSE(allowed) << c.name;
      EXPECT_THAT(allowed.error().message(), HasSubstr(c.refusal)) << c.name;
    }
    // The caller is asked about exactly once: toward its own address and port, from the served end
    // when one is given, and as the daemon's effective user.
    ASSERT_EQ(asked.size(), 1u) << c.name;
    EXPECT_EQ(asked[0].to, (utils::TcpEnd{*utils::ParseIpAddr("fd05::20"), 40000})) << c.name;
    EXPECT_EQ(asked[0].from, c.served) << c.name;
    EXPECT_EQ(asked[0].uid, ::geteuid()) << c.name;
  }
}

TEST(SyncCallerTest, IdentityIsTheVerifiedClientCertificate) {
  http::testing::TestCerts certs;
  auto read = [&](const std::string& name) { return testing::ProjectTree::ReadText(certs.File(name)); };
  // The server demands and verifies a client certificate, so the only caller can be the test
  // client, which presents the rest-client pair signed by the same CA.
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = read("rest-ca.pem");
  options.pem_key_cert_pairs.push_back({read("rest-server.key"), read("rest-server.pem")});
  FakeNode node("127.0.0.1", 0, Answer::kEnding, grpc::SslServerCredentials(options));

  grpc::SslCredentialsOptions client_options;
  client_options.pem_root_certs = read("rest-ca.pem");
  client_options.pem_private_key = read("rest-client.key");
  client_options.pem_cert_chain = read("rest-client.pem");
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(node.port()),
                                     grpc::SslCredentials(client_options));
  auto stub = ::profile::ProfileMgr::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->Tuning(&ctx);
  TuningMessage msg;
  msg.set_state(TuningMessage::SyncConfig);
  // One SyncConfig write and one read is a full exchange, because the node answers with a message
  // before the stream is closed from this side.
  ASSERT_TRUE(stream->Write(msg));
  ASSERT_TRUE(stream->Read(&msg));
  stream->WritesDone();
  ASSERT_TRUE(stream->Finish().ok());

  auto callers = node.Callers();
  ASSERT_EQ(callers.size(), 1u);
  EXPECT_TRUE(callers[0].authenticated);
  // The node records what it learned about each caller, and the expected name list has the client
  // certificate's name as its only element.
  EXPECT_THAT(callers[0].names, ElementsAre("rest-client"));
}

}  // namespace
}  // namespace orveld::tuning
