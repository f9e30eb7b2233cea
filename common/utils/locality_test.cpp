#include "common/utils/locality.h"

#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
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

  Result<HostAddrSet> addrs = HostAddrs(Fixed(kHost), {});
  ASSERT_TRUE(addrs) << addrs.error().message();
  EXPECT_EQ(addrs->addrs, (std::vector<IpAddr>{*ParseIpAddr("127.0.0.1"), *ParseIpAddr("10.1.2.3"), *ParseIpAddr("::1"),
                                         *ParseIpAddr("fe80::1"), *ParseIpAddr("10.9.9.9")}));
  Result<HostAddrSet> bad = HostAddrs(Fixed({"127.0.0.1/8", "10.0.0.1"}), {});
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
    Result<HostAddrSet> addrs = HostAddrs(Fixed(c.host), {});
    ASSERT_TRUE(addrs);
    EXPECT_EQ(IsHostAddr({*ParseIpAddr(c.ip)}, *addrs), c.reaches) << c.ip << " on " << c.host.front();
  }

  // A route text names a range; a range grants no locality.
  for (std::string bad : {"local 10.9.0.0", "anycast fd00::/129", "local 10.9.0.0/33", "unicast 10.9.0.0/24"}) {
    Result<HostAddrSet> addrs = HostAddrs(Fixed({"10.1.2.3/24", bad}), {});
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
  std::vector<bool> judged_wrapped;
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
    host = HostAddrs(ListInterfaceAddrs, KernelRouteType);
    for (const auto& c : cases) judged.emplace_back(c.ip, host && IsHostAddr({*ParseIpAddr(c.ip)}, *host));
    // A lister that wraps the kernel's keeps the lookup it is given.
    Result<HostAddrSet> wrapped = HostAddrs([] { return ListInterfaceAddrs(); }, KernelRouteType);
    for (const auto& c : cases) judged_wrapped.push_back(wrapped && IsHostAddr({*ParseIpAddr(c.ip)}, *wrapped));
    local = CheckRpcIsLocalAddr("ipv4:10.9.0.7:40000", "tcp", ListInterfaceAddrs, kByAddress);
  }).join();
  if (!unshared || routed != 0) GTEST_SKIP() << "cannot make a network namespace with routes here";
  ASSERT_TRUE(host) << host.error().message();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(judged[i].second, cases[i].here) << judged[i].first;
    EXPECT_EQ(judged_wrapped[i], cases[i].here) << judged[i].first << " by a wrapped lister";
  }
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
    Result<HostAddrSet> host = HostAddrs(Fixed({"127.0.0.1/8", "10.1.2.3/24"}), {});
    ASSERT_TRUE(host);
    std::vector<IpAddr> asked;
    host->route = [&](const RouteQuery& q) {
      asked.push_back(q.to.ip);
      return c.route;
    };
    EXPECT_EQ(IsHostAddr({*ParseIpAddr("fd02::5")}, *host), c.here) << c.name;
    for (const char* listed : {"10.1.2.3", "127.0.0.9", "0.0.0.0"}) {
      EXPECT_TRUE(IsHostAddr({*ParseIpAddr(listed)}, *host)) << c.name << " " << listed;
    }
    EXPECT_EQ(asked, std::vector<IpAddr>{*ParseIpAddr("fd02::5")}) << c.name;
    // The checked form names a failed lookup instead of taking it for "here".
    const Result<bool> checked = CheckHostAddr({*ParseIpAddr("fd02::5")}, *host);
    if (c.route) {
      EXPECT_TRUE(checked && *checked == c.here) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.route.error().message());
    }
  }
  // The lookup is the one given, whatever the lister.
  Result<HostAddrSet> kernel = HostAddrs(ListInterfaceAddrs, KernelRouteType);
  ASSERT_TRUE(kernel) << kernel.error().message();
  EXPECT_TRUE(kernel->route);
  EXPECT_FALSE(HostAddrs(Fixed({"127.0.0.1/8"}), {})->route);
}

// The attributes of a route request, by type; each value as sent.
std::map<unsigned short, std::vector<unsigned char>> RequestAttrs(const RouteRequest& req, rtmsg& rt) {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(req.bytes.data());
  EXPECT_EQ(nlh->nlmsg_len, req.size);
  EXPECT_EQ(nlh->nlmsg_type, RTM_GETROUTE);
  EXPECT_EQ(nlh->nlmsg_flags, NLM_F_REQUEST);
  std::memcpy(&rt, NLMSG_DATA(nlh), sizeof rt);
  std::map<unsigned short, std::vector<unsigned char>> attrs;
  int left = static_cast<int>(nlh->nlmsg_len) - NLMSG_LENGTH(sizeof(rtmsg));
  for (const auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(nlh)) +
                                                         NLMSG_ALIGN(sizeof(rtmsg)));
       RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
    EXPECT_FALSE(attrs.contains(a->rta_type)) << "attribute " << a->rta_type << " twice";
    attrs[a->rta_type].assign(data, data + RTA_PAYLOAD(a));
  }
  EXPECT_EQ(left, 0) << "bytes after the last attribute";
  return attrs;
}

std::vector<unsigned char> Bytes(std::initializer_list<unsigned char> b) { return b; }

std::vector<unsigned char> AddrBytes(const char* text) {
  const IpAddr ip = *ParseIpAddr(text);
  return {ip.begin() + (IsV4Mapped(ip) ? 12 : 0), ip.end()};
}

// The request asks for the route of the packets themselves: a reply carries
// the served end as source and both ports, a connect only its destination
// port; ports in network order, the account as given.
TEST(Locality, RouteRequestNamesThePacketsAsRouted) {
  struct Case {
    const char* name;
    RouteQuery query;
    unsigned char family;
    unsigned char bits;
    const char* dst;
    const char* src;  // null: no source
  };
  const Case cases[] = {
      {"v6 reply", {{*ParseIpAddr("fd05::20"), 0x1234}, TcpEnd{*ParseIpAddr("fd00::1"), 50931}, 65534},
       AF_INET6, 128, "fd05::20", "fd00::1"},
      {"v4 reply", {{*ParseIpAddr("10.8.0.9"), 40000}, TcpEnd{*ParseIpAddr("10.7.0.1"), 0xff01}, 0},
       AF_INET, 32, "10.8.0.9", "10.7.0.1"},
      {"v4-mapped reply", {{*ParseIpAddr("::ffff:10.8.0.9"), 1}, TcpEnd{*ParseIpAddr("::ffff:10.7.0.1"), 2}, 7},
       AF_INET, 32, "10.8.0.9", "10.7.0.1"},
      {"v6 connect", {{*ParseIpAddr("fd05::20"), 50931}, std::nullopt, 0}, AF_INET6, 128, "fd05::20", nullptr},
      {"v4 connect", {{*ParseIpAddr("10.8.0.9"), 8383}, std::nullopt, 0x01020304}, AF_INET, 32, "10.8.0.9", nullptr},
      {"source of the other family", {{*ParseIpAddr("10.8.0.9"), 8383}, TcpEnd{*ParseIpAddr("fd00::1"), 2}, 0},
       AF_INET, 32, "10.8.0.9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtmsg rt{};
    auto attrs = RequestAttrs(BuildRouteRequest(c.query), rt);
    EXPECT_EQ(rt.rtm_family, c.family);
    EXPECT_EQ(rt.rtm_dst_len, c.bits);
    EXPECT_EQ(rt.rtm_src_len, c.src ? c.bits : 0);
    EXPECT_EQ(attrs[RTA_DST], AddrBytes(c.dst));
    EXPECT_EQ(attrs[RTA_IP_PROTO], Bytes({IPPROTO_TCP}));
    const std::uint16_t dport = c.query.to.port;
    EXPECT_EQ(attrs[RTA_DPORT], Bytes({static_cast<unsigned char>(dport >> 8), static_cast<unsigned char>(dport)}));
    std::uint32_t uid = 0;
    ASSERT_EQ(attrs[RTA_UID].size(), sizeof uid);
    std::memcpy(&uid, attrs[RTA_UID].data(), sizeof uid);
    EXPECT_EQ(uid, c.query.uid);
    if (c.src) {
      const std::uint16_t sport = c.query.from->port;
      EXPECT_EQ(attrs[RTA_SRC], AddrBytes(c.src));
      EXPECT_EQ(attrs[RTA_SPORT], Bytes({static_cast<unsigned char>(sport >> 8), static_cast<unsigned char>(sport)}));
      EXPECT_EQ(attrs.size(), 6u);
    } else {
      EXPECT_FALSE(attrs.contains(RTA_SRC));
      EXPECT_FALSE(attrs.contains(RTA_SPORT));
      EXPECT_EQ(attrs.size(), 4u);
    }
  }
}

// The lookup is asked about the peer's end with the daemon's end of the
// connection as source, by the daemon's account: a route that is local only
// from the served address makes the peer this host's.
TEST(Locality, RouteIsAskedFromTheDaemonsEnd) {
  const TcpEnd served{*ParseIpAddr("fd00::1"), 50931};
  std::vector<RouteQuery> asked;
  Result<HostAddrSet> host = HostAddrs(Fixed({"127.0.0.1/8", "fd00::1/64"}), [&](const RouteQuery& q) {
    asked.push_back(q);
    return std::optional<unsigned char>(q.from && q.from->ip == served.ip ? RTN_LOCAL : RTN_UNICAST);
  });
  ASSERT_TRUE(host) << host.error().message();
  const TcpEnd caller{*ParseIpAddr("fd05::20"), 40000};
  const struct {
    const char* name;
    std::optional<TcpEnd> own;
    bool here;
  } cases[] = {
      {"reply from the served address", served, true},
      {"reply from another address", TcpEnd{*ParseIpAddr("fd00::2"), 50931}, false},
      {"no connection", std::nullopt, false},
  };
  for (const auto& c : cases) {
    asked.clear();
    EXPECT_EQ(IsHostAddr(caller, *host, c.own), c.here) << c.name;
    const Result<bool> checked = CheckHostAddr(caller, *host, c.own);
    EXPECT_TRUE(checked && *checked == c.here) << c.name;
    ASSERT_EQ(asked.size(), 2u) << c.name;
    for (const RouteQuery& q : asked) {
      EXPECT_EQ(q.to, caller) << c.name;
      EXPECT_EQ(q.from, c.own) << c.name;
      EXPECT_EQ(q.uid, ::geteuid()) << c.name;
    }
  }
}

// Policy rules that choose a table with a local route by the reply's source,
// its ports or the sending account, in a fresh network namespace: only the
// lookup of the packets as routed finds the route; the destination alone
// (what `ip route get ADDRESS` asks) does not.
TEST(Locality, PolicyRulesBySourcePortOrAccountReachLocalRoutes) {
  const std::uint32_t me = ::geteuid();
  const TcpEnd v6_served{*ParseIpAddr("fd00::1"), 50931};
  const TcpEnd v4_served{*ParseIpAddr("10.7.0.1"), 50931};
  struct Case {
    const char* name;
    RouteQuery query;
    bool local;
  };
  const Case cases[] = {
      {"v6 reply from the ruled source", {{*ParseIpAddr("fd05::20"), 40000}, v6_served, me}, true},
      {"v6 by the destination alone", {{*ParseIpAddr("fd05::20"), 0}, std::nullopt, me}, false},
      {"v6 connect", {{*ParseIpAddr("fd05::20"), 40000}, std::nullopt, me}, false},
      {"v6 reply from another source", {{*ParseIpAddr("fd05::20"), 40000}, TcpEnd{*ParseIpAddr("fd01::1"), 1}, me},
       false},
      {"v4 reply from the ruled source", {{*ParseIpAddr("10.8.0.9"), 40000}, v4_served, me}, true},
      {"v4 by the destination alone", {{*ParseIpAddr("10.8.0.9"), 0}, std::nullopt, me}, false},
      {"reply to the ruled port", {{*ParseIpAddr("fd06::20"), 40001}, v6_served, me}, true},
      {"reply to another port", {{*ParseIpAddr("fd06::20"), 40002}, v6_served, me}, false},
      {"sent by the ruled account", {{*ParseIpAddr("fd07::20"), 40000}, std::nullopt, me}, true},
      {"sent by another account", {{*ParseIpAddr("fd07::20"), 40000}, std::nullopt, me + 1}, false},
  };
  bool unshared = false;
  int routed = -1;
  std::vector<Result<std::optional<unsigned char>>> got;
  Result<bool> judged_reply = false;
  Result<bool> judged_connect = true;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    // The protocol goes by number: a minimal machine has no /etc/protocols.
    routed = std::system(fmt::format(
        "ip link set lo up && ip -6 addr add fd00::1/64 dev lo nodad && ip addr add 10.7.0.1/24 dev lo && "
        "ip -6 rule add from fd00::/64 lookup 103 && ip -6 route add local fd05::/64 dev lo table 103 && "
        "ip rule add from 10.7.0.0/24 lookup 103 && ip route add local 10.8.0.0/24 dev lo table 103 && "
        "ip -6 rule add ipproto 6 dport 40001 lookup 104 && ip -6 route add local fd06::/64 dev lo table 104 && "
        "ip -6 rule add uidrange {0}-{0} lookup 105 && ip -6 route add local fd07::/64 dev lo table 105",
        me).c_str());
    for (const Case& c : cases) got.push_back(KernelRouteType(c.query));
    if (Result<HostAddrSet> host = HostAddrs(ListInterfaceAddrs, KernelRouteType)) {
      judged_reply = CheckHostAddr(cases[0].query.to, *host, v6_served);
      judged_connect = CheckHostAddr(cases[0].query.to, *host);
    } else {
      judged_reply = judged_connect = Err(host.error());
    }
  }).join();
  if (!unshared || routed != 0) GTEST_SKIP() << "needs root: cannot make a network namespace with policy rules here";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(got[i]) << cases[i].name << ": " << got[i].error().message();
    EXPECT_EQ(*got[i] == RTN_LOCAL, cases[i].local) << cases[i].name;
  }
  ASSERT_TRUE(judged_reply) << judged_reply.error().message();
  EXPECT_TRUE(*judged_reply) << "fd05::20 answered from fd00::1 is this host";
  ASSERT_TRUE(judged_connect) << judged_connect.error().message();
  EXPECT_FALSE(*judged_connect) << "fd05::20 dialled is not";
}

}  // namespace
}  // namespace orveld::utils
