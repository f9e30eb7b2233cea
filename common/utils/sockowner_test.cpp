#include "common/utils/sockowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base/fd.h"
#include "common/base/temp_dir_testing.h"

namespace orveld::utils {
namespace {

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line as the kernel prints it; addresses in the tables' byte
// order (these hex texts are for a little-endian machine).
std::string Line(std::string_view local, std::string_view remote, std::string_view state, unsigned uid,
                 unsigned long inode = 4242) {
  return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000 {:5}        0 {} 1 0000000000000000 20 4 30 10 -1\n",
                     local, remote, state, uid, inode);
}

TcpEnd End(const std::string& ip, std::uint16_t port) { return {*ParseIpAddr(ip), port}; }

// 127.0.0.1:40000 -> 127.0.0.1:8383, 10.203.0.1:40000 -> 10.203.0.1:8383.
constexpr std::string_view kCaller = "0100007F:9C40";
constexpr std::string_view kServed = "0100007F:20BF";
constexpr std::string_view kCaller10 = "0100CB0A:9C40";
constexpr std::string_view kServed10 = "0100CB0A:20BF";
constexpr std::string_view kCaller6 = "0000000000000000FFFF00000100007F:9C40";  // ::ffff:127.0.0.1
constexpr std::string_view kServed6 = "0000000000000000FFFF00000100007F:20BF";
constexpr std::string_view kLoop6 = "00000000000000000000000001000000:9C40";  // [::1]:40000
constexpr std::string_view kLoop6Served = "00000000000000000000000001000000:20BF";

TEST(SockOwner, EntriesThatNameAnOwner) {
  struct Case {
    std::string name;
    std::string tcp;   // lines of net/tcp
    std::string tcp6;  // lines of net/tcp6
    TcpEnd local, remote;
    std::optional<uid_t> owner;
  };
  const TcpEnd caller = End("127.0.0.1", 40000);
  const TcpEnd served = End("127.0.0.1", 8383);
  const TcpEnd any_served = End("0.0.0.0", 8383);
  const std::vector<Case> cases = {
      {"established", Line(kCaller, kServed, "01", 1000), "", caller, served, 1000},
      {"root's", Line(kServed, kCaller, "01", 7) + Line(kCaller, kServed, "01", 0), "", caller, served, 0},
      {"the listener's side before accept", Line(kServed, kCaller, "03", 0), "", served, caller, 0},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir proc;
    proc.Write("net/tcp", std::string(kHeader) + c.tcp);
    proc.Write("net/tcp6", std::string(kHeader) + c.tcp6);
    auto owner = ConnectionOwner(c.local, c.remote, proc.path());
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_EQ(*owner, c.owner);
  }
}

TEST(SockOwner, LongTablesAndMissingOrUnreadableOnes) {
  const TcpEnd caller = End("127.0.0.1", 40000);
  const TcpEnd served = End("127.0.0.1", 8383);
  testutil::TempDir proc;
  // Far longer than one read: the match lies past many line cuts.
  std::string tcp(kHeader);
  for (int i = 0; i < 5000; ++i) tcp += Line(fmt::format("0100007F:{:04X}", 1024 + i), kServed, "01", 1);
  tcp += Line(kCaller, kServed, "01", 77);
  proc.Write("net/tcp", tcp);
  auto owner = ConnectionOwner(caller, served, proc.path());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, 77u);

  testutil::TempDir empty;
  auto none = ConnectionOwner(caller, served, empty.path());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);

  testutil::TempDir broken;
  std::filesystem::create_directories(broken.Path("net/tcp"));
  auto unreadable = ConnectionOwner(caller, served, broken.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + broken.Path("net/tcp") + ": is a directory");
}

// A socket belongs to the account whose file system uid made it.
UniqueFd SocketAs(uid_t fsuid, int family) {
  int fd = -1;
  std::thread([&] {
    ::setfsuid(fsuid);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return UniqueFd(fd);
}

std::optional<TcpEnd> NameOf(int fd, bool peer) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)) != 0)
    return std::nullopt;
  return TcpEndOf(&sa);
}

TEST(SockOwner, LiveConnectionsOfTwoAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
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
      auto owner = ConnectionOwner(*mine, *theirs);
      ASSERT_TRUE(owner) << owner.error().message();
      EXPECT_EQ(*owner, account);
      // The listener's side of the same connection is root's.
      auto server_side = ConnectionOwner(*theirs, *mine);
      ASSERT_TRUE(server_side) << server_side.error().message();
      EXPECT_EQ(*server_side, 0u);
    }
  }
}

}  // namespace
}  // namespace orveld::utils
