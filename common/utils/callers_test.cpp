#include "common/utils/callers.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"
#include "common/utils/callers_testing.h"

namespace orveld::utils {
namespace {

using Clock = CallerTable::Clock;

TcpEnd End(const std::string& ip, std::uint16_t port) { return TcpEnd{*ParseIpAddr(ip), port}; }

// A descriptor that stands for gRPC's hold on a connection.
UniqueFd Held() { return UniqueFd(::eventfd(0, EFD_CLOEXEC)); }

InterfaceAddrLister Loopback() {
  return []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"127.0.0.1/8", "10.1.2.3/24"}; };
}

// The verdict is made at accept from the caller's one socket, by its four
// ends: only an established socket of root's that an open file holds.
TEST(CallerJudge, OnlyRootsEstablishedHeldSocketOfTheseEnds) {
  auto line = [](std::string_view local, std::string_view remote, std::string_view state, int uid, int inode) {
    return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1\n", local, remote,
                       state, uid, inode);
  };
  const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
  // The caller 127.0.0.1:40000, the daemon's end 127.0.0.1:8383.
  const TcpEnd caller = End("127.0.0.1", 40000);
  const TcpEnd served = End("127.0.0.1", 8383);
  struct Case {
    std::string name;
    std::string table;
    bool root;
  };
  const std::vector<Case> cases = {
      {"root's socket", line("0100007F:9C40", "0100007F:20BF", "01", 0, 99), true},
      {"another account's", line("0100007F:9C40", "0100007F:20BF", "01", 65534, 99), false},
      {"held by no file (uid 0 whoever had it)", line("0100007F:9C40", "0100007F:20BF", "01", 0, 0), false},
      {"TIME_WAIT", line("0100007F:9C40", "0100007F:20BF", "06", 0, 0), false},
      {"half-closed already", line("0100007F:9C40", "0100007F:20BF", "04", 0, 99), false},
      {"root's socket to another of the daemon's addresses", line("0100007F:9C40", "0302010A:20BF", "01", 0, 99),
       false},
      {"root's socket to another port", line("0100007F:9C40", "0100007F:20C0", "01", 0, 99), false},
      {"no socket of this caller end", line("0100007F:9C41", "0100007F:20BF", "01", 0, 99), false},
      {"root's and another account's at once", line("0100007F:9C40", "0100007F:20BF", "01", 0, 99) +
                                                   line("0100007F:9C40", "0100007F:20BF", "01", 65534, 98),
       false},
      {"a closed socket beside root's", line("0100007F:9C40", "0100007F:20BF", "06", 0, 0) +
                                            line("0100007F:9C40", "0100007F:20BF", "01", 0, 99),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir proc;
    proc.Write("net/tcp", header + c.table);
    Result<bool> got = CallerSocketIsRoot(caller, served, SocketTables(proc.path()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.root);
  }

  testutil::TempDir broken;
  std::filesystem::create_directories(broken.Path("net/tcp"));
  Result<bool> unreadable = CallerSocketIsRoot(caller, served, SocketTables(broken.path()));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + broken.Path("net/tcp") + ": is a directory");
}

// The running kernel, asked about live loopback connections of two accounts.
TEST(CallerJudge, LiveSocketsOfTwoAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's socket";
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = testutil::V4("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  const TcpEnd served = testutil::LocalEnd(listener.get());
  for (uid_t uid : {uid_t{0}, uid_t{65534}}) {
    UniqueFd client = testutil::SocketOf(uid);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(testutil::ConnectTo(client.get(), "127.0.0.1", served.port));
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const TcpEnd caller = testutil::LocalEnd(client.get());
    Result<bool> got = CallerSocketIsRoot(caller, served);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, uid == 0) << "uid " << uid;
    // Once the caller has half-closed, its socket is no longer established.
    ::shutdown(client.get(), SHUT_WR);
    got = CallerSocketIsRoot(caller, served);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got) << "uid " << uid << " after a half-close";
  }
}

// One entry per held connection: a second connection from a held caller
// end is not admitted, whoever's either is, until the first one's
// descriptor is gone and the grace has passed; each connection keeps the
// verdict it was given.
TEST(CallerTable, OneConnectionPerCallerEndWhicheverClosesFirst) {
  const TcpEnd x = End("127.0.0.1", 40000);
  const TcpEnd at1 = End("127.0.0.1", 8383), at2 = End("127.0.0.2", 8383);
  for (bool first_root : {true, false}) {
    SCOPED_TRACE(first_root ? "root's first" : "another account's first");
    CallerTable table;
    Clock::time_point t = Clock::now();
    UniqueFd first = Held();
    ASSERT_EQ(table.Admit(x, at1, first.get(), first_root, t), CallerTable::Admission::kAdmitted);
    EXPECT_EQ(table.IsRoot(x), first_root);
    EXPECT_FALSE(table.EndFree(x, t));
    UniqueFd second = Held();
    EXPECT_EQ(table.Admit(x, at2, second.get(), !first_root, t), CallerTable::Admission::kEndHeld);
    EXPECT_EQ(table.IsRoot(x), first_root) << "the refused one lent nothing";

    // gRPC lets the first go: no verdict from then on, and its end stays
    // taken through the grace.
    first.reset();
    EXPECT_FALSE(table.IsRoot(x));
    EXPECT_FALSE(table.EndFree(x, t));
    EXPECT_FALSE(table.EndFree(x, t + CallerTable::kGrace / 2));
    EXPECT_EQ(table.Sweep(t + CallerTable::kGrace / 2).has_value(), true);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.EndFree(x, t + CallerTable::kGrace));
    ASSERT_EQ(table.Admit(x, at2, second.get(), !first_root, t + CallerTable::kGrace),
              CallerTable::Admission::kAdmitted);
    EXPECT_EQ(table.IsRoot(x), !first_root);
  }
}

// A descriptor number that gRPC has closed and something else has opened
// again names another file: the connection is gone.
TEST(CallerTable, ReusedDescriptorNumberIsAnotherConnection) {
  CallerTable table;
  const TcpEnd x = End("127.0.0.1", 40001);
  UniqueFd held = Held();
  const int number = held.get();
  ASSERT_EQ(table.Admit(x, End("127.0.0.1", 8383), number, true, Clock::now()), CallerTable::Admission::kAdmitted);
  held.reset();
  UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(other.get(), number) << "the lowest free number is taken again";
  EXPECT_FALSE(table.IsRoot(x));
  EXPECT_EQ(table.Admit(End("127.0.0.1", 1), End("127.0.0.1", 8383), -1, true, Clock::now()),
            CallerTable::Admission::kBadDescriptor);
}

// The sweep drops what is gone past the grace and keeps what is held; it
// asks for no further sweep once the table is empty.
TEST(CallerTable, SweepAndLimit) {
  CallerTable table(2);
  const Clock::time_point t = Clock::now();
  UniqueFd a = Held(), b = Held(), c = Held();
  ASSERT_EQ(table.Admit(End("127.0.0.1", 1), End("127.0.0.1", 9), a.get(), true, t),
            CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(End("127.0.0.1", 2), End("127.0.0.1", 9), b.get(), false, t),
            CallerTable::Admission::kAdmitted);
  EXPECT_EQ(table.Admit(End("127.0.0.1", 3), End("127.0.0.1", 9), c.get(), true, t), CallerTable::Admission::kFull);
  EXPECT_FALSE(table.IsRoot(End("127.0.0.1", 3)));
  EXPECT_EQ(table.Sweep(t), t + CallerTable::kSweepPeriod);
  EXPECT_EQ(table.size(), 2u);
  a.reset();
  table.Sweep(t);
  EXPECT_EQ(table.size(), 2u) << "closing through the grace";
  EXPECT_EQ(table.Admit(End("127.0.0.1", 3), End("127.0.0.1", 9), c.get(), true, t), CallerTable::Admission::kFull);
  table.Sweep(t + CallerTable::kGrace);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Admit(End("127.0.0.1", 3), End("127.0.0.1", 9), c.get(), true, t + CallerTable::kGrace),
            CallerTable::Admission::kAdmitted);
  b.reset();
  c.reset();
  EXPECT_TRUE(table.Sweep(t + 3 * CallerTable::kGrace).has_value()) << "closing";
  EXPECT_EQ(table.Sweep(t + 4 * CallerTable::kGrace), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

// The locality check reads the verdict of the call's connection, and nothing
// else: no entry, or one whose connection is gone, is not root's.
TEST(CallerTable, LocalityReadsTheConnectionsVerdict) {
  CallerTable table;
  const CallerTrust plain(false, &table);
  const Clock::time_point t = Clock::now();
  UniqueFd root = Held(), other = Held(), remote = Held();
  ASSERT_EQ(table.Admit(End("127.0.0.1", 40000), End("127.0.0.1", 8383), root.get(), true, t),
            CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(End("127.0.0.1", 40001), End("127.0.0.1", 8383), other.get(), false, t),
            CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(End("192.0.2.9", 40000), End("10.1.2.3", 8383), remote.get(), true, t),
            CallerTable::Admission::kAdmitted);
  struct Case {
    std::string peer;
    bool local;
    bool by_address;  // what the address alone says
  };
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:40000", true, true},
      {"ipv6:%5B::ffff:127.0.0.1%5D:40000", true, true},
      {"ipv4:127.0.0.1:40001", false, true},  // another account's connection
      {"ipv4:127.0.0.1:40002", false, true},  // no connection held from there
      {"ipv4:127.0.0.1", false, true},
      {"ipv4:192.0.2.9:40000", false, false},  // root's verdict, but not this host's address
  };
  for (const Case& c : cases) {
    Result<bool> got = CheckRpcIsLocalAddr(c.peer, "tcp", Loopback(), plain);
    ASSERT_TRUE(got) << c.peer << ": " << got.error().message();
    EXPECT_EQ(*got, c.local) << c.peer;
    // With TLS the address decides; over the Unix socket every caller is local.
    EXPECT_EQ(*CheckRpcIsLocalAddr(c.peer, "tcp", Loopback(), CallerTrust(true, &table)), c.by_address) << c.peer;
    EXPECT_TRUE(*CheckRpcIsLocalAddr(c.peer, "unix", Loopback(), plain));
  }
  root.reset();
  EXPECT_FALSE(*CheckRpcIsLocalAddr("ipv4:127.0.0.1:40000", "tcp", Loopback(), plain))
      << "a call that starts after its connection has gone";
}

// Verdicts are read by call threads while the listener's thread admits and
// sweeps.
TEST(CallerTable, ReadersBesideTheListener) {
  CallerTable table;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        const bool root = table.IsRoot(End("127.0.0.1", static_cast<std::uint16_t>(1000 + i)));
        // Odd ports are only ever admitted as another account's.
        if (i % 2 == 1) EXPECT_FALSE(root);
      }
    });
  }
  Clock::time_point t = Clock::now();
  for (int round = 0; round < 300; ++round) {
    std::vector<UniqueFd> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(Held());
      table.Admit(End("127.0.0.1", static_cast<std::uint16_t>(1000 + i)), End("127.0.0.1", 9), held.back().get(),
                  i % 2 == 0, t);
    }
    held.clear();
    t += CallerTable::kGrace;
    table.Sweep(t);
    t += CallerTable::kGrace;
    table.Sweep(t);
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace orveld::utils
