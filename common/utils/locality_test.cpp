#include "common/utils/locality.h"

#include <linux/rtnetlink.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"

namespace orveld::utils {
namespace {

InterfaceAddrLister Fixed(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)]() -> Result<std::vector<std::string>> { return addrs; };
}

const std::vector<std::string> kHost = {"127.0.0.1/8", "10.1.2.3/24", "::1/128", "fe80::1/64",
                                        "::ffff:10.9.9.9/128"};

// The address rule alone, as it holds when mutual TLS vouches for callers.
const CallerTrust kByAddress(true);

TEST(Locality, PeerTextsOverTcp) {
  struct Case {
    std::string peer;
    bool local;
  };
  const Case cases[] = {
      {"ipv4:127.0.0.1:40494", true},
      {"ipv4:127.0.0.2:40494", false},  // same loopback network, not an interface address
      {"ipv4:10.1.2.3:5000", true},
      {"ipv4:10.1.2.4:5000", false},
      {"ipv4:10.9.9.9:1", true},  // interface holds it in IPv4-mapped form
      {"ipv4:8.8.8.8:53", false},
      {"ipv4:", false},
      {"ipv4:not-an-ip:1", false},
      {"ipv6:%5B::1%5D:44184", false},  // IPv6 callers are never local
      {"ipv6:%5Bfe80::1%25eth0%5D:1", false},
      {"ipv6:%5B::ffff:127.0.0.1%5D:44184", true},  // IPv4-mapped counts as IPv4
      {"ipv6:%5b::FFFF:10.1.2.3%5d:9", true},
      {"ipv6:%5B::ffff:127.0.0.2%5D:1", false},
      {"ipv6:[::ffff:127.0.0.1]:1", true},
      {"ipv6:%5B::ffff:127.0.0.1", false},
      {"unix:", false},
      {"unix:/run/orveld/orveld.sock", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    Result<bool> got = CheckRpcIsLocalAddr(c.peer, "tcp", Fixed(kHost), kByAddress);
    ASSERT_TRUE(got.has_value()) << c.peer << ": " << got.error().message();
    EXPECT_EQ(*got, c.local) << c.peer;
  }
}

TEST(Locality, EveryCallerIsLocalUnlessProtocolIsExactlyTcp) {
  auto failing = []() -> Result<std::vector<std::string>> { return Err("must not be listed"); };
  for (std::string_view protocol : {"unix", "", "TCP", "tcp "}) {
    for (std::string_view peer : {"", "ipv4:8.8.8.8:53", "ipv6:%5B::1%5D:1", "unix:"}) {
      Result<bool> got = CheckRpcIsLocalAddr(peer, protocol, failing);
      ASSERT_TRUE(got.has_value()) << protocol << " " << peer;
      EXPECT_TRUE(*got) << protocol << " " << peer;
    }
  }
}

TEST(Locality, Errors) {
  Result<bool> no_peer = CheckRpcIsLocalAddr("", "tcp", Fixed(kHost));
  ASSERT_FALSE(no_peer.has_value());
  EXPECT_EQ(no_peer.error().message(), "failed to get rpc client ip");

  auto failing = []() -> Result<std::vector<std::string>> { return Err("netlink refused"); };
  Result<bool> listing = CheckRpcIsLocalAddr("ipv4:127.0.0.1:1", "tcp", failing);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message(), "netlink refused");

  // Addresses are taken in order: a bad one before a match is an error, a
  // match before a bad one is local.
  Result<bool> bad_first =
      CheckRpcIsLocalAddr("ipv4:127.0.0.1:1", "tcp", Fixed({"10.0.0.1", "127.0.0.1/8"}));
  ASSERT_FALSE(bad_first.has_value());
  EXPECT_EQ(bad_first.error().message(), "invalid CIDR address: 10.0.0.1");
  Result<bool> match_first =
      CheckRpcIsLocalAddr("ipv4:127.0.0.1:1", "tcp", Fixed({"127.0.0.1/8", "10.0.0.1/33"}), kByAddress);
  ASSERT_TRUE(match_first.has_value());
  EXPECT_TRUE(*match_first);

  for (std::string bad : {"1.2.3.4/33", "::1/129", "1.2.3.4/", "1.2.3.4/x", "/8"}) {
    Result<bool> got = CheckRpcIsLocalAddr("ipv4:8.8.8.8:1", "tcp", Fixed({bad}));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "invalid CIDR address: " + bad);
  }
}

TEST(Locality, HostTextsLoopbackAndHostAddresses) {
  const struct {
    std::string host;
    std::optional<std::string> addr;  // as ParseIpAddr reads it
  } hosts[] = {
      {"10.0.0.2", "10.0.0.2"}, {"fd00::5", "fd00::5"}, {"[fd00::5]", "fd00::5"}, {"[::1]", "::1"},
      {"[10.0.0.2]", std::nullopt}, {"[fd00::5", std::nullopt}, {"[]", std::nullopt}, {"node-a", std::nullopt},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(ParseHostAddr(h.host), h.addr ? ParseIpAddr(*h.addr) : std::nullopt) << h.host;
  }

  for (std::string ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.2"})
    EXPECT_TRUE(IsLoopback(*ParseIpAddr(ip))) << ip;
  for (std::string ip : {"10.0.0.1", "::", "::2", "fd00::1", "128.0.0.1"})
    EXPECT_FALSE(IsLoopback(*ParseIpAddr(ip))) << ip;

  Result<HostAddrSet> addrs = HostAddrs(Fixed(kHost));
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_EQ(addrs->addrs, (std::vector<IpAddr>{*ParseIpAddr("127.0.0.1"), *ParseIpAddr("10.1.2.3"), *ParseIpAddr("::1"),
                                         *ParseIpAddr("fe80::1"), *ParseIpAddr("10.9.9.9")}));
  Result<HostAddrSet> bad = HostAddrs(Fixed({"127.0.0.1/8", "10.0.0.1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid CIDR address: 10.0.0.1");
}

TEST(Locality, HostInterfacesAndSetting) {
  Result<std::vector<std::string>> addrs = ListInterfaceAddrs();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().message();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1/8"), addrs->end());

  Result<bool> loopback = CheckRpcIsLocalAddr("ipv4:127.0.0.1:40494", "tcp", ListInterfaceAddrs, kByAddress);
  Result<bool> other = CheckRpcIsLocalAddr("ipv4:127.0.0.2:40494", "tcp");
  Result<bool> over_unix = CheckRpcIsLocalAddr("ipv4:192.0.2.7:1", "unix");

  ASSERT_TRUE(loopback.has_value() && other.has_value() && over_unix.has_value());
  EXPECT_TRUE(*loopback);
  EXPECT_FALSE(*other);
  EXPECT_TRUE(*over_unix);
}

TEST(Locality, AddressesThatReachThisHost) {
  struct Case {
    std::string ip;
    std::vector<std::string> host;
    bool reaches;
  };
  const std::vector<std::string> host = {"127.0.0.1/8", "10.1.2.3/24", "::1/128", "fd00::9/64"};
  const std::vector<std::string> routed = {"10.1.2.3/24", "fd00::9/64", "local 10.9.0.0/24", "anycast fd00::/128",
                                           "local 192.168.7.1/32", "local 10.6.0.0/15"};
  const std::vector<Case> cases = {
      {"127.0.0.1", host, true},  {"127.0.0.5", host, true},    {"127.255.0.1", host, true},
      {"::ffff:127.0.0.5", host, true},
      {"::1", host, true},        {"10.1.2.3", host, true},     {"fd00::9", host, true},
      {"0.0.0.0", host, true},    {"::", host, true},
      {"10.1.2.4", host, false},  {"fd00::8", host, false},     {"128.0.0.1", host, false},
      // Without an address on the loopback interface its range reaches nobody.
      {"127.0.0.5", {"10.1.2.3/24"}, false}, {"::1", {"127.0.0.1/8"}, false}, {"127.0.0.1", {"::1/128"}, false},
      // Listed local ranges: an AnyIP range, the subnet-router
      // anycast address of fd00::9/64 (listed by no interface).
      {"10.9.0.77", routed, true},  {"10.9.0.0", routed, true},   {"10.9.1.1", routed, false},
      {"10.9.0.255", routed, true}, {"fd00::", routed, true},     {"fd00::1", routed, false},
      {"192.168.7.1", routed, true}, {"192.168.7.2", routed, false}, {"10.7.255.1", routed, true},
      {"10.8.0.1", routed, false},
      {"::ffff:10.9.0.3", routed, true},
  };
  for (const Case& c : cases) {
    Result<HostAddrSet> addrs = HostAddrs(Fixed(c.host));
    ASSERT_TRUE(addrs);
    EXPECT_EQ(IsHostAddr(*ParseIpAddr(c.ip), *addrs), c.reaches) << c.ip << " on " << c.host.front();
  }

  // A route text names a range; a range grants no locality.
  for (std::string bad : {"local 10.9.0.0", "anycast fd00::/129", "local 10.9.0.0/33", "unicast 10.9.0.0/24"}) {
    Result<HostAddrSet> addrs = HostAddrs(Fixed({"10.1.2.3/24", bad}));
    ASSERT_FALSE(addrs) << bad;
    EXPECT_EQ(addrs.error().message(), "invalid CIDR address: " + bad);
  }
  for (std::string peer : {"ipv4:10.9.0.77:40000", "ipv4:10.1.2.3:40000"}) {
    Result<bool> local = CheckRpcIsLocalAddr(peer, "tcp", Fixed(routed), kByAddress);
    ASSERT_TRUE(local) << local.error().message();
    EXPECT_EQ(*local, peer == "ipv4:10.1.2.3:40000") << peer;
  }

  for (auto [peer, end] : std::vector<std::pair<std::string, std::optional<TcpEnd>>>{
           {"ipv4:10.0.0.2:40494", TcpEnd{*ParseIpAddr("10.0.0.2"), 40494}},
           {"ipv6:%5B::1%5D:44184", TcpEnd{*ParseIpAddr("::1"), 44184}},
           {"ipv4:10.0.0.2:70000", std::nullopt}, {"ipv4:10.0.0.2", std::nullopt},
           {"ipv6:%5B::1%5D", std::nullopt}, {"unix:", std::nullopt}}) {
    EXPECT_EQ(PeerEnd(peer), end) << peer;
  }
}

// A fresh network namespace holds only a loopback interface that is down and
// has no address, so nobody is local there.
TEST(Locality, NoAddressesInFreshNetworkNamespace) {
  bool unshared = false;
  Result<bool> got = true;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    got = CheckRpcIsLocalAddr("ipv4:127.0.0.1:1", "tcp", ListInterfaceAddrs);
  }).join();
  if (!unshared) GTEST_SKIP() << "cannot make a network namespace here";
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(*got);
}

// What the kernel delivers here is this host's, asked per address: an AnyIP
// range of the local table, a local range of the main table and one of a
// table that only a policy rule reaches, on the loopback interface of a fresh
// network namespace; no caller from them is local.
TEST(Locality, LocalRoutesOfAnyTableAreThisHost) {
  bool unshared = false;
  int routed = -1;
  Result<HostAddrSet> host = Err("not listed");
  std::vector<std::pair<std::string, bool>> judged;
  Result<bool> local = true;
  const struct {
    const char* ip;
    bool here;
  } cases[] = {
      {"10.9.0.7", true},  {"10.9.1.7", false}, {"127.3.4.5", true}, {"fd02::5", true},
      {"fd02:0:0:1::5", false}, {"fd04::77", true}, {"fd05::1", false}, {"192.0.2.1", false},
  };
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    // Children run in the namespace of the thread that forks them.
    routed = std::system(
        "ip link set lo up && ip route add local 10.9.0.0/24 dev lo && "
        "ip -6 route add local fd02::/64 dev lo table main && "
        "ip -6 rule add to fd04::/64 table 100 && ip -6 route add local fd04::/64 dev lo table 100 && "
        "ip route add 192.0.2.0/24 dev lo");
    host = HostAddrs();
    for (const auto& c : cases) judged.emplace_back(c.ip, host && IsHostAddr(*ParseIpAddr(c.ip), *host));
    local = CheckRpcIsLocalAddr("ipv4:10.9.0.7:40000", "tcp", ListInterfaceAddrs, kByAddress);
  }).join();
  if (!unshared || routed != 0) GTEST_SKIP() << "cannot make a network namespace with routes here";
  ASSERT_TRUE(host) << host.error().message();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(judged[i].second, cases[i].here) << judged[i].first;
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(*local);
}

// The route is asked only about what the listing does not hold; a local or
// anycast route makes an address this host's, and so does a lookup that
// fails for another reason than having no route.
TEST(Locality, RouteTypeDecidesWhatTheListingDoesNotHold) {
  const struct {
    const char* name;
    Result<std::optional<unsigned char>> route;
    bool here;
  } cases[] = {
      {"local", std::optional<unsigned char>(RTN_LOCAL), true},
      {"anycast", std::optional<unsigned char>(RTN_ANYCAST), true},
      {"unicast", std::optional<unsigned char>(RTN_UNICAST), false},
      {"no route", std::optional<unsigned char>(), false},
      {"lookup failed", Err("route lookup: Too many open files"), true},
  };
  for (const auto& c : cases) {
    Result<HostAddrSet> host = HostAddrs(Fixed({"127.0.0.1/8", "10.1.2.3/24"}));
    ASSERT_TRUE(host);
    std::vector<IpAddr> asked;
    host->route = [&](const IpAddr& ip) {
      asked.push_back(ip);
      return c.route;
    };
    EXPECT_EQ(IsHostAddr(*ParseIpAddr("fd02::5"), *host), c.here) << c.name;
    for (const char* listed : {"10.1.2.3", "127.0.0.9", "0.0.0.0"}) {
      EXPECT_TRUE(IsHostAddr(*ParseIpAddr(listed), *host)) << c.name << " " << listed;
    }
    EXPECT_EQ(asked, std::vector<IpAddr>{*ParseIpAddr("fd02::5")}) << c.name;
    // The checked form names a failed lookup instead of taking it for "here".
    const Result<bool> checked = CheckHostAddr(*ParseIpAddr("fd02::5"), *host);
    if (c.route) {
      EXPECT_TRUE(checked && *checked == c.here) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.route.error().message());
    }
  }
  // The running kernel's listing asks the kernel; another lister does not.
  Result<HostAddrSet> kernel = HostAddrs();
  ASSERT_TRUE(kernel) << kernel.error().message();
  EXPECT_TRUE(kernel->route);
  EXPECT_FALSE(HostAddrs(Fixed({"127.0.0.1/8"}))->route);
}

}  // namespace
}  // namespace orveld::utils
