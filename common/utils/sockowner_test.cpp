/*
 * Tests of the owner lookups, each building a SockSource and passing it to ConnectionOwner or
 * ServingOwner. The source is one of four kinds: tables written into a temporary directory and
 * named by its path, a fake diagnostics interface wrapped by DiagOrTables, a lambda returning
 * fixed entries, or the running kernel. Table cases check how lines are parsed and which entries
 * may name an owner. The DiagOrTables cases check that whether the interface serves is learnt once
 * per source and shared by its copies and threads. The live tests need root, since only root can
 * make sockets under another file system uid.
 */
#include "common/utils/sockowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/temp_dir_testing.h"

namespace orveld::utils {
namespace {

// Heads every table written here, as the kernel heads its own; it holds no entry, so a parser that
// took it for one would find nothing of use in it.
constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line as the kernel prints it; addresses in the tables' byte
// order (these hex texts are for a little-endian machine).
std::string Line(std::string_view local, std::string_view remote, std::string_view state, unsigned uid,
                 unsigned long inode = 4242) {
  // The fields are: slot, local and remote ends, state, queues, timer, retransmits, uid (width 5),
  // timeout, inode, then the rest. The default inode 4242 is non-zero, so an entry counts as held
  // by an open file. Cases pass inode 0 for accept-queue and closing entries.
  return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1 0000000000000000 20 4 30 10 -1\n",
                     local, remote, state, uid, inode);
}

// Dereferences the parse unchecked; every call here passes a literal address that parses.
TcpEnd End(const std::string& ip, std::uint16_t port) { return {*ParseIpAddr(ip), port}; }

// 127.0.0.1:40000 -> 127.0.0.1:8383, 10.203.0.1:40000 -> 10.203.0.1:8383.
constexpr std::string_view kCaller = "0100007F:9C40";
constexpr std::string_view kServed = "0100007F:20BF";
constexpr std::string_view kCaller10 = "0100CB0A:9C40";
constexpr std::string_view kServed10 = "0100CB0A:20BF";
// The IPv6 table prints an IPv4 connection of a dual-stack socket in this mapped form, and an IPv4
// end looked up must still match it.
constexpr std::string_view kCaller6 = "0000000000000000FFFF00000100007F:9C40";  // ::ffff:127.0.0.1
constexpr std::string_view kServed6 = "0000000000000000FFFF00000100007F:20BF";
constexpr std::string_view kLoop6 = "00000000000000000000000001000000:9C40";  // [::1]:40000
constexpr std::string_view kLoop6Served = "00000000000000000000000001000000:20BF";

// Each case writes both tables into a fresh directory and asks through its path, so the table
// reader answers, never the diagnostics interface.
TEST(SockOwner, EntriesThatNameAnOwner) {
  struct Case {
    std::string name;
    std::string tcp;   // lines of net/tcp
    std::string tcp6;  // lines of net/tcp6
    TcpEnd local, remote;
    // nullopt when no entry counts, or when the counting entries disagree.
    std::optional<uid_t> owner;
  };
  const TcpEnd caller = End("127.0.0.1", 40000);
  const TcpEnd served = End("127.0.0.1", 8383);
  // An unspecified remote address: any address at port 8383 matches.
  const TcpEnd any_served = End("0.0.0.0", 8383);
  // In "root's", the uid 7 line is the other end (local 8383, remote 40000), so only the second
  // line matches caller to served and the answer is 0. In "across the tables", uid 0 in net/tcp
  // and uid 9 in net/tcp6 both match the wildcard remote, and they disagree, giving nullopt.
  const std::vector<Case> cases = {
      {"established", Line(kCaller, kServed, "01", 1000), "", caller, served, 1000},
      {"root's", Line(kServed, kCaller, "01", 7) + Line(kCaller, kServed, "01", 0), "", caller, served, 0},
      {"the listener's side before accept", Line(kServed, kCaller, "03", 0), "", served, caller, 0},
      {"a connection in the accept queue shows uid 0 for anybody", Line(kServed, kCaller, "01", 0, 0), "", served,
       caller, std::nullopt},
      {"TIME_WAIT shows uid 0 for anybody", Line(kCaller, kServed, "06", 0, 0), "", caller, served, std::nullopt},
      {"a closed socket's FIN_WAIT2 too", Line(kCaller, kServed, "05", 0, 0), "", caller, served, std::nullopt},
      {"closing sockets", Line(kCaller, kServed, "04", 0) + Line(kCaller, kServed, "08", 0), "", caller, served,
       std::nullopt},
      {"a listening socket is no connection", Line(kCaller, "00000000:0000", "0A", 0), "", caller, served,
       std::nullopt},
      {"a stale entry before the live one", Line(kCaller, kServed, "06", 0, 0) + Line(kCaller, kServed, "01", 1000),
       "", caller, served, 1000},
      {"other remote address", Line(kCaller, kServed10, "01", 0), "", caller, served, std::nullopt},
      {"other remote port", Line(kCaller, "0100007F:20C0", "01", 0), "", caller, served, std::nullopt},
      {"other local port", Line("0100007F:9C41", kServed, "01", 0), "", caller, served, std::nullopt},
      {"IPv4 end in the IPv6 table", "", Line(kCaller6, kServed6, "01", 1000), caller, served, 1000},
      {"IPv6 loopback", "", Line(kLoop6, kLoop6Served, "01", 5), End("::1", 40000), End("::1", 8383), 5},
      {"IPv6 table holds no unmapped IPv4 end", Line(kCaller, kServed, "01", 0), "",
       End("::1", 40000), End("::1", 8383), std::nullopt},
      {"any remote address: one owner", Line(kCaller, kServed, "01", 0), Line(kCaller6, kServed6, "01", 0), caller,
       any_served, 0},
      {"any remote address: owners disagree", Line(kCaller, kServed, "01", 0) + Line(kCaller, kServed10, "01", 1000),
       "", caller, any_served, std::nullopt},
      {"any remote address: across the tables", Line(kCaller, kServed, "01", 0), Line(kCaller6, kServed6, "01", 9),
       caller, any_served, std::nullopt},
      {"interface address", Line(kCaller10, kServed10, "01", 0), "", End("10.203.0.1", 40000),
       End("10.203.0.1", 8383), 0},
      {"malformed lines are passed over",
       "garbage\n   1: 0100007F 0100007F:20BF 01\n" + Line(kCaller, kServed, "zz", 0) + Line(kCaller, kServed, "01", 3),
       "", caller, served, 3},
      {"nothing", "", "", caller, served, std::nullopt},
  };
  // A fresh directory per case, so no case's lines reach another's lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir proc;
    proc.Write("net/tcp", std::string(kHeader) + c.tcp);
    proc.Write("net/tcp6", std::string(kHeader) + c.tcp6);
    auto owner = ConnectionOwner(c.local, c.remote, proc.path());
    // Prints the lookup's error text when a table could not be read.
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, c.owner);
  }
}

// A long table, then a directory with no tables, then one whose net/tcp cannot be read.
TEST(SockOwner, LongTablesAndMissingOrUnreadableOnes) {
  const TcpEnd caller = End("127.0.0.1", 40000);
  const TcpEnd served = End("127.0.0.1", 8383);
  testutil::TempDir proc;
  // Far longer than one read: the match lies past many line cuts.
  std::string tcp(kHeader);
  // Local ports run from 1024 to 6023, none of them 40000, so only the appended uid 77 line
  // matches, and it lies well past the first read's cuts.
  for (int i = 0; i < 5000; ++i) tcp += Line(fmt::format("0100007F:{:04X}", 1024 + i), kServed, "01", 1);
  tcp += Line(kCaller, kServed, "01", 77);
  proc.Write("net/tcp", tcp);
  auto owner = ConnectionOwner(caller, served, proc.path());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, 77u);

  // A missing table holds nothing: the answer is no owner, not an error.
  testutil::TempDir empty;
  auto none = ConnectionOwner(caller, served, empty.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  testutil::TempDir broken;
  // A directory where the table should be makes the read fail with "is a directory", and the error
  // names the path.
  std::filesystem::create_directories(broken.Path("net/tcp"));
  auto unreadable = ConnectionOwner(caller, served, broken.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + broken.Path("net/tcp") + ": is a directory");
}

// Builds entries for fake sources; v6only defaults to a listener that also takes IPv4.
SockEntry Entry(const TcpEnd& local, const TcpEnd& remote, std::uint8_t state, uid_t uid, std::uint64_t inode,
                bool v6only = false) {
  return SockEntry{local, remote, state, uid, inode, v6only};
}

// Whether the diagnostics interface serves TCP is learnt once, by a dump:
// where its TCP part is missing (every request answers ENOENT) the tables
// name root's connection; where it serves, an exact lookup's ENOENT is no
// such socket, whatever the tables say; a dump that fails otherwise teaches
// nothing.
TEST(SockOwner, WhetherDiagnosticsServeIsLearntOnce) {
  const TcpEnd caller = End("127.0.0.1", 40000);
  const TcpEnd served = End("127.0.0.1", 8383);
  testutil::TempDir proc;
  // The tables name root's connection (uid 0) while the fake interface returns no entries. An
  // answer of 0 therefore shows the tables were read, and nullopt shows the interface was trusted.
  proc.Write("net/tcp", std::string(kHeader) + Line(kCaller, kServed, "01", 0));
  proc.Write("net/tcp6", std::string(kHeader));
  struct Case {
    const char* name;
    std::vector<int> dump_errs;  // what successive dumps answer (the last repeats)
    int exact_err;               // what an exact lookup answers
    std::optional<uid_t> owner;  // from every lookup
    // Counts the requests that are not exact lookups, which the fake treats as dumps.
    int dumps;                   // dumps asked over three lookups
  };
  // Transient case traced: lookup 1 dumps ENOBUFS, learns nothing and reads the tables (0). Lookup
  // 2, through the copy, dumps ENOBUFS again (0). Lookup 3 dumps 0, learns that the interface
  // serves, and the exact lookup's ENOENT gives nullopt. That makes 3 dumps.
  const Case cases[] = {
      {"no TCP part: ENOENT to everything", {ENOENT}, ENOENT, 0, 1},
      {"no such interface", {EPROTONOSUPPORT}, EPROTONOSUPPORT, 0, 1},
      {"serves: ENOENT is no such socket", {0}, ENOENT, std::nullopt, 1},
      {"a transient failure teaches nothing", {ENOBUFS, ENOBUFS, 0}, ENOENT, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int dumps = 0;
    std::vector<std::optional<uid_t>> owners;
    const SockSource source = DiagOrTables(
        [&](const SockQuery& q) -> DiagAnswer {
          // An exact lookup is a connections query with a specified remote address; it always gets
          // exact_err.
          if (q.kind == SockQuery::Kind::kConnections && !IsUnspecified(q.remote.ip)) return {c.exact_err, "answer", {}};
          // The index stops at the last answer, so that answer repeats for every later dump.
          const int err = c.dump_errs[std::min<std::size_t>(dumps++, c.dump_errs.size() - 1)];
          return {err, "answer", {}};
        },
        proc.path());
    // The second lookup goes through the copy; a dump count of 1 in the learnt cases shows that
    // the copy reused what the original learnt.
    const SockSource copy = source;
    for (int i = 0; i < 3; ++i) {
      auto owner = ConnectionOwner(caller, served, i == 1 ? copy : source);
      ASSERT_TRUE(owner) << owner.error().message();
      owners.push_back(*owner);
    }
    // The transient case learns at its third lookup that the interface serves.
    const std::vector<std::optional<uid_t>> want =
        c.dumps == 3 ? std::vector<std::optional<uid_t>>{0, 0, std::nullopt} : std::vector(3, c.owner);
    EXPECT_EQ(owners, want);
    EXPECT_EQ(dumps, c.dumps);
  }

  // Threads that learn together each learn the same.
  std::atomic<int> probes = 0;
  const SockSource shared = DiagOrTables(
      [&](const SockQuery& q) -> DiagAnswer {
        if (q.local.port == 0) ++probes;
        return {q.local.port == 0 ? 0 : ENOENT, "answer", {}};
      },
      proc.path());
  // Starts at 0, so a thread that never wrote its slot fails the check; 99 marks a lookup error.
  std::vector<std::optional<uid_t>> seen(4, 0);
  {
    // The jthreads join when this scope ends, before seen is read.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) {
      threads.emplace_back([&, at = &slot] {
        auto owner = ConnectionOwner(caller, served, shared);
        *at = owner ? *owner : std::optional<uid_t>(99);
      });
    }
  }
  EXPECT_EQ(seen, std::vector<std::optional<uid_t>>(4, std::nullopt));
  // Threads racing before anything is learnt may each dump, but none dumps more than once: between
  // 1 and 4 in all.
  EXPECT_GE(probes.load(), 1);
  EXPECT_LE(probes.load(), 4);

  // Where it serves, a failure of the lookup itself is the error.
  const SockSource failing = DiagOrTables(
      [](const SockQuery& q) -> DiagAnswer { return {q.local.port == 0 ? 0 : EMFILE, "open", {}}; }, proc.path());
  auto failed = ConnectionOwner(caller, served, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "socket diagnostics: open: " + ErrnoText(EMFILE));
}

// The serving owner is the listener's the connection reached, whatever the
// connection's queued entry says; the accepted one must be root's as well.
TEST(SockOwner, ServingOwnerIsTheReachedListeners) {
  const TcpEnd service = End("127.0.0.1", 3838);
  const TcpEnd own = End("127.0.0.1", 40000);
  const TcpEnd any4 = End("0.0.0.0", 3838);
  const TcpEnd any6 = End("::", 3838);
  // The remote end a listener reports.
  const TcpEnd none = End("0.0.0.0", 0);
  const SockEntry queued = Entry(service, own, kTcpEstablished, 0, 0);  // as kernels up to 6.16 print it
  struct Case {
    std::string name;
    std::vector<SockEntry> entries;
    TcpEnd service;
    std::optional<uid_t> owner;
  };
  const std::vector<Case> cases = {
      {"queued child of another account's listener", {queued, Entry(service, none, kTcpListen, 65534, 7)}, service,
       65534},
      {"queued child of root's listener", {queued, Entry(service, none, kTcpListen, 0, 7)}, service, 0},
      {"accepted by another account", {Entry(service, own, kTcpEstablished, 65534, 9),
                                        Entry(service, none, kTcpListen, 0, 7)}, service, 65534},
      {"accepted by root", {Entry(service, own, kTcpEstablished, 0, 9), Entry(service, none, kTcpListen, 0, 7)},
       service, 0},
      {"wildcard listener of its family", {queued, Entry(any4, none, kTcpListen, 65534, 7)}, service, 65534},
      {"dual-stack IPv6 wildcard takes IPv4", {queued, Entry(any6, none, kTcpListen, 65534, 7)}, service, 65534},
      {"an IPv6-only wildcard takes no IPv4", {queued, Entry(any6, none, kTcpListen, 0, 7, true)}, service,
       std::nullopt},
      {"the bound address beats the wildcard",
       {queued, Entry(any4, none, kTcpListen, 65534, 7), Entry(service, none, kTcpListen, 0, 8)}, service, 0},
      {"one listener of a shared port not root's",
       {queued, Entry(service, none, kTcpListen, 0, 7), Entry(service, none, kTcpListen, 1000, 8)}, service, 1000},
      {"IPv4 wildcard takes no IPv6", {Entry(any4, none, kTcpListen, 0, 7)}, End("::1", 3838), std::nullopt},
      {"IPv6 service at the IPv6 wildcard", {Entry(any6, none, kTcpListen, 65534, 7)}, End("::1", 3838), 65534},
      {"listener at another port", {queued, Entry(End("127.0.0.1", 3839), none, kTcpListen, 0, 7)}, service,
       std::nullopt},
      {"listener at another address", {queued, Entry(End("127.0.0.2", 3838), none, kTcpListen, 0, 7)}, service,
       std::nullopt},
      {"no listener", {queued}, service, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns every entry whatever the query, so ServingOwner must pick the matching ones itself.
    const SockSource source = [&](const SockQuery&) -> Result<std::vector<SockEntry>> { return c.entries; };
    auto owner = ServingOwner(c.service, own, source);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, c.owner);
  }

  // The same from the tables: 127.0.0.1:3838 listened on by uid 65534, the
  // connection from 127.0.0.1:40000 queued with uid 0 and no inode.
  testutil::TempDir proc;
  // Three lines: the uid 65534 listener, the queued connection (uid 0, no inode), and the client's
  // own end, uid 0 with an inode. The client end has the service as its remote, so it is no server
  // side, and the answer stays 65534.
  proc.Write("net/tcp", std::string(kHeader) + Line("0100007F:0EFE", "00000000:0000", "0A", 65534, 77) +
                            Line("0100007F:0EFE", kCaller, "01", 0, 0) + Line(kCaller, "0100007F:0EFE", "01", 0));
  proc.Write("net/tcp6", std::string(kHeader));
  auto owner = ServingOwner(service, own, SocketTables(proc.path()));
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, 65534u);

  // A source's error comes back unchanged.
  const SockSource failing = [](const SockQuery&) -> Result<std::vector<SockEntry>> { return Err("no tables"); };
  auto failed = ServingOwner(service, own, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no tables");
}

// A socket belongs to the account whose file system uid made it.
UniqueFd SocketAs(uid_t fsuid, int family) {
  int fd = -1;
  // A short-lived thread makes the socket, so the changed file system uid stays with that thread
  // and the test's own thread keeps its uid.
  std::thread([&] {
    ::setfsuid(fsuid);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return UniqueFd(fd);
}

// The socket's own end, or its peer's; nullopt when the call fails or TcpEndOf takes no such
// family.
std::optional<TcpEnd> NameOf(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)) != 0)
    return std::nullopt;
  return TcpEndOf(&sa);
}

// The running kernel asked both ways: through its interface and its tables.
std::vector<std::pair<const char*, SockSource>> KernelSources() {
  // "kernel" goes through KernelSockets (the interface, where it serves TCP); "tables" always
  // reads the tables below /proc.
  return {{"kernel", KernelSockets}, {"tables", SocketTables("/proc")}};
}

TEST(SockOwner, LiveConnectionsOfTwoAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    // Bound to the loopback address at port 0; the kernel's chosen port is read back by
    // getsockname below.
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);

    for (uid_t account : {uid_t{0}, uid_t{65534}}) {
      SCOPED_TRACE(account);
      UniqueFd client = SocketAs(account, family);
      ASSERT_TRUE(client.valid());
      ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
      UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted.valid());
      auto mine = NameOf(client.get(), false);
      auto theirs = NameOf(client.get(), true);
      ASSERT_TRUE(mine && theirs);
      // No root given, so "/proc" selects KernelSockets.
      auto owner = ConnectionOwner(*mine, *theirs);
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, account);
      auto from_tables = ConnectionOwner(*mine, *theirs, SocketTables("/proc"));
      ASSERT_TRUE(from_tables) << from_tables.error().message();
      EXPECT_EQ(*from_tables, account);
      // The listener's side of the same connection is root's.
      auto server_side = ConnectionOwner(*theirs, *mine);
      ASSERT_TRUE(server_side) << server_side.error().message();
      EXPECT_EQ(*server_side, 0u);
    }
  }
}

// Listeners of two accounts whose connections are never accepted: the
// kernel's interface and its tables both name the listener's account, for
// one bound to the address, an IPv4 wildcard and a dual-stack IPv6 wildcard
// taking an IPv4 connection.
TEST(SockOwner, LiveListenersNameTheServingAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  struct Case {
    const char* name;
    int family;
    const char* bind_ip;
  };
  const Case cases[] = {{"bound to 127.0.0.1", AF_INET, "127.0.0.1"},
                        {"IPv4 wildcard", AF_INET, "0.0.0.0"},
                        {"dual-stack IPv6 wildcard", AF_INET6, "::"},
                        {"bound to ::1", AF_INET6, "::1"}};
  for (const Case& c : cases) {
    for (uid_t account : {uid_t{0}, uid_t{65534}}) {
      SCOPED_TRACE(fmt::format("{} as {}", c.name, account));
      UniqueFd listener = SocketAs(account, c.family);
      ASSERT_TRUE(listener.valid());
      sockaddr_storage sa{};
      socklen_t len;
      if (c.family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, c.bind_ip, &in->sin_addr);
        len = sizeof *in;
      } else {
        // IPV6_V6ONLY off, so the "::" wildcard also takes the IPv4 connection made below.
        int off = 0;
        ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, c.bind_ip, &in6->sin6_addr);
        len = sizeof *in6;
      }
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), len), 0);
      ASSERT_EQ(::listen(listener.get(), 4), 0);
      auto bound = NameOf(listener.get(), false);
      ASSERT_TRUE(bound);
      // Connect to the loopback address of the family the listener takes
      // (IPv4 for the dual-stack one).
      const bool v6_client = std::string_view(c.bind_ip) == "::1";
      sockaddr_storage to{};
      socklen_t to_len;
      if (!v6_client) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(bound->port);
        to_len = sizeof *in;
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(bound->port);
        to_len = sizeof *in6;
      }
      UniqueFd client(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), to_len), 0);
      auto mine = NameOf(client.get(), false);
      auto theirs = NameOf(client.get(), true);
      ASSERT_TRUE(mine && theirs);
      for (const auto& [kind, source] : KernelSources()) {
        SCOPED_TRACE(kind);
        // The connection is never accepted, so the listener alone has to name the account.
        auto owner = ServingOwner(*theirs, *mine, source);
        ASSERT_TRUE(owner) << owner.error().message();
        EXPECT_EQ(*owner, account);
        // The client's own end, found with any remote address at the port.
        auto client_owner = ConnectionOwner(*mine, TcpEnd{*ParseIpAddr(v6_client ? "::" : "0.0.0.0"), theirs->port},
                                            source);
        ASSERT_TRUE(client_owner) << client_owner.error().message();
        EXPECT_EQ(*client_owner, 0u);
      }
    }
  }
}

// Root listens at the IPv4 wildcard and another account at the IPv6
// wildcard of the same port, IPv6-only as the kernel requires: root serves
// an IPv4 connection, by the kernel's interface and by its tables alike.
TEST(SockOwner, AnotherAccountsIPv6WildcardBesideRootsIPv4One) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  UniqueFd roots = SocketAs(0, AF_INET);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  socklen_t len = sizeof in;
  // Zero address and port: the IPv4 wildcard at a port the kernel picks, read back below.
  ASSERT_EQ(::bind(roots.get(), reinterpret_cast<sockaddr*>(&in), len), 0);
  ASSERT_EQ(::listen(roots.get(), 4), 0);
  ASSERT_EQ(::getsockname(roots.get(), reinterpret_cast<sockaddr*>(&in), &len), 0);
  UniqueFd others = SocketAs(65534, AF_INET6);
  int on = 1;
  ASSERT_EQ(::setsockopt(others.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // The IPv6-only listener shares the port root's IPv4 listener got.
  in6.sin6_port = in.sin_port;
  ASSERT_EQ(::bind(others.get(), reinterpret_cast<sockaddr*>(&in6), sizeof in6), 0);
  ASSERT_EQ(::listen(others.get(), 4), 0);

  sockaddr_in to = in;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::optional<TcpEnd> mine = NameOf(client.get(), false);
  ASSERT_TRUE(mine);
  const TcpEnd service{*ParseIpAddr("127.0.0.1"), ntohs(in.sin_port)};
  for (const auto& [kind, source] : KernelSources()) {
    SCOPED_TRACE(kind);
    auto owner = ServingOwner(service, *mine, source);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, 0u);
    // An IPv6 caller reaches the other account's listener.
    auto v6 = ServingOwner(End("::1", service.port), End("::1", 40000), source);
    ASSERT_TRUE(v6) << v6.error().message();
    EXPECT_EQ(*v6, 65534u);
  }
}

}  // namespace
}  // namespace orveld::utils
