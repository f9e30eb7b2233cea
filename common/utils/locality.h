// Decides whether the caller of an RPC runs on this host, from the peer text
// the RPC server records for the call and, over plain TCP, from the verdict
// the listener made on the caller's connection (callers.h). Callable from
// any thread; keeps no state of its own.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "common/base/error.h"

namespace orveld::utils {

/// An IP address in 16 bytes; IPv4 in its IPv4-mapped IPv6 form, so that the
/// two forms of one IPv4 address compare equal.
using IpAddr = std::array<unsigned char, 16>;

/// One end of a TCP connection: address (IPv4 in its mapped form) and port.
struct TcpEnd {
  IpAddr ip{};
  std::uint16_t port = 0;
  bool operator==(const TcpEnd&) const = default;
};

/// The address a text such as "10.0.0.2" or "fd00::5" names; nullopt otherwise.
std::optional<IpAddr> ParseIpAddr(std::string_view text);

/// The address in a host text that is an IP literal, bare or in brackets
/// ("10.0.0.2", "fd00::5", "[fd00::5]"); nullopt for anything else.
std::optional<IpAddr> ParseHostAddr(std::string_view host);

/// Whether `ip` is an IPv4 address (IPv4-mapped form).
bool IsV4Mapped(const IpAddr& ip);

/// Whether `ip` lies in 127.0.0.0/8 or is ::1.
bool IsLoopback(const IpAddr& ip);

/// Whether `ip` is 0.0.0.0 or ::.
bool IsUnspecified(const IpAddr& ip);

/// The caller's address from the server's peer text ("ipv4:10.0.0.2:40494",
/// "ipv6:%5Bfd00::5%5D:44184"); nullopt for any other peer ("unix:").
std::optional<IpAddr> PeerAddr(std::string_view peer);

/// The caller's address and port from the server's peer text; nullopt for
/// any other peer.
std::optional<TcpEnd> PeerEnd(std::string_view peer);

/// The address of an IPv4 or IPv6 socket address as text, without its port;
/// "" for another family.
std::string IpText(const sockaddr* sa);

/// Lists every address of every network interface, each as
/// "address/prefix-length" ("127.0.0.1/8", "::1/128"). A lister of another
/// host (tests) may add ranges that it delivers to itself, each as
/// "local address/prefix-length" or "anycast address/prefix-length"
/// ("local 10.9.0.0/24": an AnyIP range).
using InterfaceAddrLister = std::function<Result<std::vector<std::string>>()>;
Result<std::vector<std::string>> ListInterfaceAddrs();

/// The type (RTN_LOCAL, RTN_UNICAST, ...) of the route by which a kernel
/// sends to an address; nullopt where it has no route there.
using RouteTypeLookup = std::function<Result<std::optional<unsigned char>>(const IpAddr&)>;
/// The running kernel's answer, asked for the one address as `ip route get`
/// does (one RTM_GETROUTE: every table that the policy rules reach).
Result<std::optional<unsigned char>> KernelRouteType(const IpAddr& ip);

/// The addresses whose first `bits` bits (of the 16-byte form: an IPv4 /24
/// has 96 + 24) are those of `ip`.
struct IpPrefix {
  IpAddr ip{};
  unsigned bits = 128;
  bool operator==(const IpPrefix&) const = default;
};

/// What is this host's: the listed interface addresses and ranges, and
/// whatever the kernel delivers here.
struct HostAddrSet {
  std::vector<IpAddr> addrs;
  std::vector<IpPrefix> local_routes;
  /// Asked about an address that the lists do not hold: a local or anycast
  /// route to it makes it this host's, and so does a lookup that fails for
  /// another reason than having no route (the address may be this host's).
  /// Null for a host that its lists describe whole.
  RouteTypeLookup route;
};

/// The addresses and local ranges that `lister` gives; a listed text that is
/// neither "address/prefix" nor a local or anycast range fails with
/// "invalid CIDR address: TEXT". With the running kernel's lister
/// (ListInterfaceAddrs) the kernel's routes are asked per address as well.
Result<HostAddrSet> HostAddrs(const InterfaceAddrLister& lister = ListInterfaceAddrs);

/// Whether `ip` is this host's, whose addresses are `host`: it is one of its
/// interface addresses, an unspecified address (0.0.0.0, ::), lies in a
/// listed local range or in the loopback range while the host holds a
/// loopback address of its family, or the host's route to it delivers it
/// here. The one rule by which the daemon tells this host from others when
/// it refuses or judges a peer.
bool IsHostAddr(const IpAddr& ip, const HostAddrSet& host);
/// IsHostAddr for a caller that must not take a failed route lookup for an
/// answer (a replay that would silently pass a node over): that failure is
/// the error.
Result<bool> CheckHostAddr(const IpAddr& ip, const HostAddrSet& host);

class CallerTable;

/// How a TCP caller from an address of this host is told from any other
/// account of this host.
struct CallerTrust {
  CallerTrust(bool tls_on = false, const CallerTable* held = nullptr) : tls(tls_on), table(held) {}

  /// With mutual TLS the caller's certificate vouches for it: its address
  /// decides alone.
  bool tls = false;
  /// Without TLS: the connections the listener judged when it accepted
  /// them; null: no connection is vouched for.
  const CallerTable* table = nullptr;
};

/// `peer` is the server's text for the caller: "ipv4:127.0.0.1:40494",
/// "ipv6:%5B::1%5D:44184" (percent-encoded) or "unix:". Every caller is local
/// unless `protocol` (the daemon's transport) is exactly "tcp"; over TCP a caller is local
/// when its IPv4 address (an IPv4-mapped IPv6 address counts as IPv4) equals
/// an address of one of the host's interfaces (local routing table ranges
/// grant nothing). Other IPv6 callers are never
/// local. Without `trust.tls` such a caller is local only when the connection
/// its caller end names was judged root's when the listener accepted it: any
/// account of this host can call from these addresses. Nothing is looked up
/// at call time. An empty peer fails with "failed to get rpc client ip"; a
/// listing or address parsing error is returned as it is.
Result<bool> CheckRpcIsLocalAddr(std::string_view peer, std::string_view protocol,
                                 const InterfaceAddrLister& lister = ListInterfaceAddrs,
                                 const CallerTrust& trust = {});

}  // namespace orveld::utils
