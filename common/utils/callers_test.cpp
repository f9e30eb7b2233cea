#include "common/utils/callers.h"

#include <fcntl.h>
#include <sys/resource.h>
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
using namespace std::chrono_literals;

TcpEnd End(const std::string& ip, std::uint16_t port) { return TcpEnd{*ParseIpAddr(ip), port}; }

// A descriptor that stands for gRPC's hold on a connection: a socket, a
// file of its own, so that its number taken again names another file.
UniqueFd Held() { return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// A judging step that gives this verdict and share.
CallerTable::Judge As(bool root, Share share = std::nullopt) {
  return [=] { return CallerTable::Judgement{root, share}; };
}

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
    std::optional<uid_t> owner;
    Share share;  // of a caller from this host's address
  };
  const std::vector<Case> cases = {
      {"root's socket", line("0100007F:9C40", "0100007F:20BF", "01", 0, 99), true, 0, std::nullopt},
      {"another account's", line("0100007F:9C40", "0100007F:20BF", "01", 65534, 99), false, 65534, 65534},
      {"held by no file (uid 0 whoever had it)", line("0100007F:9C40", "0100007F:20BF", "01", 0, 0), false,
       std::nullopt, kUnnamedAccount},
      {"TIME_WAIT", line("0100007F:9C40", "0100007F:20BF", "06", 0, 0), false, std::nullopt, kUnnamedAccount},
      {"half-closed already", line("0100007F:9C40", "0100007F:20BF", "04", 0, 99), false, 0, std::nullopt},
      {"another account's, half-closed", line("0100007F:9C40", "0100007F:20BF", "04", 1000, 99), false, 1000, 1000},
      {"root's socket to another of the daemon's addresses", line("0100007F:9C40", "0302010A:20BF", "01", 0, 99),
       false, std::nullopt, kUnnamedAccount},
      {"root's socket to another port", line("0100007F:9C40", "0100007F:20C0", "01", 0, 99), false, std::nullopt,
       kUnnamedAccount},
      {"no socket of this caller end", line("0100007F:9C41", "0100007F:20BF", "01", 0, 99), false, std::nullopt,
       kUnnamedAccount},
      {"root's and another account's at once", line("0100007F:9C40", "0100007F:20BF", "01", 0, 99) +
                                                   line("0100007F:9C40", "0100007F:20BF", "01", 65534, 98),
       false, 65534, 65534},
      {"a closed socket beside root's", line("0100007F:9C40", "0100007F:20BF", "06", 0, 0) +
                                            line("0100007F:9C40", "0100007F:20BF", "01", 0, 99),
       true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir proc;
    proc.Write("net/tcp", header + c.table);
    Result<CallerSocket> got = JudgeCallerSocket(caller, served, SocketTables(proc.path()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->root, c.root);
    EXPECT_EQ(got->owner, c.owner);
    EXPECT_EQ(ShareOf(*got, true), c.share);
    // From another host, a socket not found here is bounded by descriptors
    // alone.
    EXPECT_EQ(ShareOf(*got, false), c.owner ? c.share : std::nullopt);
  }

  testutil::TempDir broken;
  std::filesystem::create_directories(broken.Path("net/tcp"));
  Result<CallerSocket> unreadable = JudgeCallerSocket(caller, served, SocketTables(broken.path()));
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
    Result<CallerSocket> got = JudgeCallerSocket(caller, served);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->root, uid == 0) << "uid " << uid;
    EXPECT_EQ(got->owner, uid);
    // Once the caller has half-closed, its socket is no longer established.
    ::shutdown(client.get(), SHUT_WR);
    got = JudgeCallerSocket(caller, served);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->root) << "uid " << uid << " after a half-close";
    EXPECT_EQ(got->owner, uid);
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
    ASSERT_EQ(table.Admit(x, at1, first.get(), As(first_root), t), CallerTable::Admission::kAdmitted);
    EXPECT_EQ(table.IsRoot(x), first_root);
    EXPECT_FALSE(table.EndFree(x, t));
    UniqueFd second = Held();
    EXPECT_EQ(table.Admit(x, at2, second.get(), As(!first_root), t), CallerTable::Admission::kEndHeld);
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
    ASSERT_EQ(table.Admit(x, at2, second.get(), As(!first_root), t + CallerTable::kGrace),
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
  ASSERT_EQ(table.Admit(x, End("127.0.0.1", 8383), number, As(true), Clock::now()), CallerTable::Admission::kAdmitted);
  held.reset();
  UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(other.get(), number) << "the lowest free number is taken again";
  EXPECT_FALSE(table.IsRoot(x));
  EXPECT_EQ(table.Admit(End("127.0.0.1", 1), End("127.0.0.1", 8383), -1, As(true), Clock::now()),
            CallerTable::Admission::kBadDescriptor);
}

// The sweep drops what is gone past the grace and keeps what is held; it
// asks for no further sweep once the table is empty. Only open connections
// count toward the limit: a closing one holds its own end alone.
TEST(CallerTable, SweepAndLimit) {
  CallerTable table(2);
  const Clock::time_point t = Clock::now();
  UniqueFd a = Held(), b = Held(), c = Held(), d = Held();
  ASSERT_EQ(table.Admit(End("127.0.0.1", 1), End("127.0.0.1", 9), a.get(), As(true), t),
            CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(End("127.0.0.1", 2), End("127.0.0.1", 9), b.get(), As(false), t),
            CallerTable::Admission::kAdmitted);
  EXPECT_EQ(table.Admit(End("127.0.0.1", 3), End("127.0.0.1", 9), c.get(), As(true), t), CallerTable::Admission::kFull);
  EXPECT_FALSE(table.IsRoot(End("127.0.0.1", 3)));
  EXPECT_EQ(table.Sweep(t), t + CallerTable::kSweepPeriod);
  EXPECT_EQ(table.size(), 2u);
  a.reset();
  table.Sweep(t);
  EXPECT_EQ(table.size(), 2u) << "closing through the grace";
  EXPECT_EQ(table.open(), 1u);
  EXPECT_EQ(table.Admit(End("127.0.0.1", 1), End("127.0.0.1", 9), d.get(), As(true), t),
            CallerTable::Admission::kEndHeld);
  EXPECT_EQ(table.Admit(End("127.0.0.1", 3), End("127.0.0.1", 9), c.get(), As(true), t),
            CallerTable::Admission::kAdmitted)
      << "a closing connection holds no place";
  EXPECT_EQ(table.Admit(End("127.0.0.1", 4), End("127.0.0.1", 9), d.get(), As(true), t), CallerTable::Admission::kFull);
  table.Sweep(t + CallerTable::kGrace);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.open(), 2u);
  b.reset();
  c.reset();
  EXPECT_TRUE(table.Sweep(t + 3 * CallerTable::kGrace).has_value()) << "closing";
  EXPECT_EQ(table.Sweep(t + 4 * CallerTable::kGrace), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

// Connections made and closed as fast as a caller can, of an account of
// this host or from another host, never keep root out: what has been let go
// counts toward no bound, swept on time or not, and the entries kept for
// the grace are dropped after it.
TEST(CallerTable, ChurnOfClosedConnectionsLeavesRootAdmitted) {
  struct Case {
    std::string name;
    Share share;
    bool swept;  // the listener's once-a-second sweep runs on time
  };
  const std::vector<Case> cases = {
      {"an account's churn", 65534, true},
      {"another host's churn", std::nullopt, true},
      {"an account's churn, between sweeps", 65534, false},
      {"another host's churn, between sweeps", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for what two callers open in an early sweep's gap, not for what
    // they let go within a grace.
    CallerTable table(32);
    Clock::time_point t = Clock::now();
    std::optional<Clock::time_point> next = t;
    for (int i = 0; i < 400; ++i) {
      UniqueFd fd = Held();
      EXPECT_EQ(table.Admit(End("127.0.0.1", static_cast<std::uint16_t>(20000 + i)), End("127.0.0.1", 9), fd.get(),
                            As(false, c.share), t),
                CallerTable::Admission::kAdmitted)
          << i;
      fd.reset();
      t += std::chrono::milliseconds(10);
      if (c.swept && t >= *next) next = table.Sweep(t);
      UniqueFd root = Held();
      ASSERT_EQ(table.Admit(End("127.0.0.1", static_cast<std::uint16_t>(40000 + i)), End("127.0.0.1", 9), root.get(),
                            As(true), t),
                CallerTable::Admission::kAdmitted)
          << i;
      EXPECT_TRUE(table.IsRoot(End("127.0.0.1", static_cast<std::uint16_t>(40000 + i))));
    }
    // Counted open until a sweep sees them go: one a second, or sooner once
    // a bound is reached.
    if (c.swept) EXPECT_LE(table.open(), 2 * std::size_t{CallerTable::kEarlySweepGap / 10ms} + 2);
    // What bounds the closing ones: those let go within a sweep period and
    // a grace (here 2 a 10 ms step).
    EXPECT_LE(table.size(), 2 * std::size_t{(CallerTable::kSweepPeriod + CallerTable::kGrace) / 10ms} + 2);
    table.Sweep(t);
    table.Sweep(t + CallerTable::kGrace);
    EXPECT_EQ(table.size(), 0u);
  }
}

// An account other than root holds at most its share of the descriptors (a
// sixteenth of the limit, at least 16), a caller of this host whose socket
// cannot be named counts as one such account; root's connections and other
// hosts' are bounded by the limit alone, and a full share keeps out no one
// else.
TEST(CallerTable, AccountsHoldTheirShare) {
  CallerTable table(64);
  ASSERT_EQ(table.ShareLimit(), 16u);
  EXPECT_EQ(CallerTable(1024).ShareLimit(), 64u);
  EXPECT_EQ(CallerTable(100).ShareLimit(), 16u);
  const Clock::time_point t = Clock::now();
  std::vector<UniqueFd> held;
  std::uint16_t port = 1000;
  auto admit = [&](bool root, Share share) {
    held.push_back(Held());
    return table.Admit(End("127.0.0.1", port++), End("127.0.0.1", 9), held.back().get(), As(root, share), t);
  };
  struct Holder {
    std::string name;
    bool root;
    Share share;
    std::size_t admitted;  // of 20 tried, after the others before it
    CallerTable::Admission then;
  };
  const std::vector<Holder> holders = {
      {"an account", false, 65534, 16, CallerTable::Admission::kShareUsed},
      {"another account", false, 1000, 16, CallerTable::Admission::kShareUsed},
      {"an account that cannot be named", false, kUnnamedAccount, 16, CallerTable::Admission::kShareUsed},
      {"root", true, std::nullopt, 16, CallerTable::Admission::kFull},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.name);
    std::size_t admitted = 0;
    CallerTable::Admission last = CallerTable::Admission::kAdmitted;
    for (int i = 0; i < 20; ++i) {
      last = admit(h.root, h.share);
      admitted += last == CallerTable::Admission::kAdmitted;
    }
    EXPECT_EQ(admitted, h.admitted);
    EXPECT_EQ(last, h.then);
  }
  EXPECT_EQ(table.open(), 64u);
  EXPECT_EQ(admit(false, std::nullopt), CallerTable::Admission::kFull) << "another host, at the limit";

  // Root goes on past an account's share, and so does another host.
  CallerTable roomy(64);
  held.clear();
  for (int i = 0; i < 16; ++i) {
    held.push_back(Held());
    ASSERT_EQ(roomy.Admit(End("127.0.0.1", port++), End("127.0.0.1", 9), held.back().get(), As(false, 65534), t),
              CallerTable::Admission::kAdmitted);
  }
  for (int i = 0; i < 40; ++i) {
    held.push_back(Held());
    EXPECT_EQ(roomy.Admit(End("192.0.2.9", port++), End("10.1.2.3", 9), held.back().get(), As(i % 2 == 0), t),
              CallerTable::Admission::kAdmitted);
  }
  // One of the account's connections let go: it may have another.
  held.front().reset();
  roomy.Sweep(t);
  UniqueFd again = Held();
  EXPECT_EQ(roomy.Admit(End("127.0.0.1", port++), End("127.0.0.1", 9), again.get(), As(false, 65534), t),
            CallerTable::Admission::kAdmitted);
}

// The daemon's end of the connection held from a caller end, while it is
// open: for a route lookup that must know where the caller reached.
TEST(CallerTable, ServedEndOfOpenConnectionsOnly) {
  CallerTable table;
  const Clock::time_point t = Clock::now();
  const TcpEnd x = End("127.0.0.1", 40000), y = End("127.0.0.1", 40001);
  UniqueFd a = Held(), b = Held();
  ASSERT_EQ(table.Admit(x, End("127.0.0.2", 8383), a.get(), As(false, 65534), t), CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(y, End("10.1.2.3", 8383), b.get(), As(true), t), CallerTable::Admission::kAdmitted);
  EXPECT_EQ(table.ServedEnd(x), End("127.0.0.2", 8383));
  EXPECT_EQ(table.ServedEnd(y), End("10.1.2.3", 8383));
  EXPECT_EQ(table.ServedEnd(End("127.0.0.1", 40002)), std::nullopt);
  a.reset();
  EXPECT_EQ(table.ServedEnd(x), std::nullopt) << "let go, not yet swept";
  table.Sweep(t);
  EXPECT_EQ(table.ServedEnd(x), std::nullopt) << "closing";
  EXPECT_EQ(table.ServedEnd(y), End("10.1.2.3", 8383));
}

// The sweep asks every descriptor without the lock that verdicts take: many
// verdicts are read while one sweep runs, not one at its end.
TEST(CallerTable, VerdictsAreReadWhileTheSweepChecks) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t want = std::min<rlim_t>(saved.rlim_max, 8192);
  rlimit raised = saved;
  raised.rlim_cur = std::max(saved.rlim_cur, want);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  const std::size_t n = static_cast<std::size_t>(raised.rlim_cur) - 256;
  {
    CallerTable table;
    const Clock::time_point t = Clock::now();
    std::vector<UniqueFd> held;
    for (std::size_t i = 0; i < n; ++i) {
      held.push_back(Held());
      TcpEnd caller = End("127.0.0.1", static_cast<std::uint16_t>(1024 + i % 60000));
      caller.ip[13] = static_cast<unsigned char>(i / 60000 + 1);
      ASSERT_EQ(table.Admit(caller, End("127.0.0.1", 9), held.back().get(), As(true), t),
                CallerTable::Admission::kAdmitted);
    }
    const TcpEnd probe = End("127.1.0.1", 1024);
    std::atomic<bool> sweeping{false}, done{false};
    std::atomic<long> during{0};
    std::thread reader([&] {
      while (!done.load()) {
        const bool before = sweeping.load();
        const bool root = table.IsRoot(probe);
        if (before && sweeping.load()) during.fetch_add(1);
        EXPECT_TRUE(root);
      }
    });
    constexpr int kSweeps = 5;
    for (int i = 0; i < kSweeps; ++i) {
      sweeping = true;
      table.Sweep(t);
      sweeping = false;
      std::this_thread::sleep_for(1ms);
    }
    done = true;
    reader.join();
    // Behind a held lock a reader gets through at most once a sweep.
    EXPECT_GT(during.load(), 20 * kSweeps) << "over " << n << " entries";
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The locality check reads the verdict of the call's connection, and nothing
// else: no entry, or one whose connection is gone, is not root's.
TEST(CallerTable, LocalityReadsTheConnectionsVerdict) {
  CallerTable table;
  const CallerTrust plain(false, &table);
  const Clock::time_point t = Clock::now();
  UniqueFd root = Held(), other = Held(), remote = Held();
  ASSERT_EQ(table.Admit(End("127.0.0.1", 40000), End("127.0.0.1", 8383), root.get(), As(true), t),
            CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(End("127.0.0.1", 40001), End("127.0.0.1", 8383), other.get(), As(false), t),
            CallerTable::Admission::kAdmitted);
  ASSERT_EQ(table.Admit(End("192.0.2.9", 40000), End("10.1.2.3", 8383), remote.get(), As(true), t),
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
                  As(i % 2 == 0), t);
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
