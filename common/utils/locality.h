// Decides whether the caller of an RPC runs on this host, from the peer text
// the RPC server records for the call. Keeps no state; callable from any
// thread once the settings have been loaded.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace orveld::utils {

/// An IP address in 16 bytes; IPv4 in its IPv4-mapped IPv6 form, so that the
/// two forms of one IPv4 address compare equal.
using IpAddr = std::array<unsigned char, 16>;

/// The address a text such as "10.0.0.2" or "fd00::5" names; nullopt otherwise.
std::optional<IpAddr> ParseIpAddr(std::string_view text);

/// The address in a host text that is an IP literal, bare or in brackets
/// ("10.0.0.2", "fd00::5", "[fd00::5]"); nullopt for anything else.
std::optional<IpAddr> ParseHostAddr(std::string_view host);

/// Whether `ip` lies in 127.0.0.0/8 or is ::1.
bool IsLoopback(const IpAddr& ip);

/// The caller's address from the server's peer text ("ipv4:10.0.0.2:40494",
/// "ipv6:%5Bfd00::5%5D:44184"); nullopt for any other peer ("unix:").
std::optional<IpAddr> PeerAddr(std::string_view peer);

/// Lists every address of every network interface, each as
/// "address/prefix-length" ("127.0.0.1/8", "::1/128").
using InterfaceAddrLister = std::function<Result<std::vector<std::string>>()>;
Result<std::vector<std::string>> ListInterfaceAddrs();

/// The addresses that `lister` gives, without their prefix lengths; a listed
/// text that is no address/prefix fails with "invalid CIDR address: TEXT".
Result<std::vector<IpAddr>> HostAddrs(const InterfaceAddrLister& lister = ListInterfaceAddrs);

/// `peer` is the server's text for the caller: "ipv4:127.0.0.1:40494",
/// "ipv6:%5B::1%5D:44184" (percent-encoded) or "unix:". Every caller is local
/// unless `protocol` (the daemon's transport) is exactly "tcp"; over TCP a caller is local
/// when its IPv4 address (an IPv4-mapped IPv6 address counts as IPv4) equals
/// an address of one of the host's interfaces. Other IPv6 callers are never
/// local. An empty peer fails with "failed to get rpc client ip"; a listing or
/// address parsing error is returned as it is.
Result<bool> CheckRpcIsLocalAddr(std::string_view peer, std::string_view protocol,
                                 const InterfaceAddrLister& lister = ListInterfaceAddrs);

}  // namespace orveld::utils
