#include "common/utils/locality.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/text.h"
#include "common/utils/sockowner.h"

namespace orveld::utils {
namespace {

using Addr16 = IpAddr;

Addr16 MapV4(const in_addr& a) {
  Addr16 out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

bool IsV4Mapped(const Addr16& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

// The caller's IPv4 address (in mapped form) when the peer is an IPv4
// caller, or an IPv6 caller whose address is IPv4-mapped; nullopt otherwise.
std::optional<Addr16> CallerV4(std::string_view peer) {
  std::optional<Addr16> addr = PeerAddr(peer);
  if (addr && IsV4Mapped(*addr)) return addr;
  return std::nullopt;
}

Result<Addr16> ParseCidr(const std::string& text) {
  std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    std::optional<Addr16> ip = ParseIpAddr(std::string_view(text).substr(0, slash));
    std::string_view bits = std::string_view(text).substr(slash + 1);
    const std::optional<unsigned> prefix = ToNumber<unsigned>(bits);
    bool v4 = ip && text.find(':') == std::string::npos;
    if (ip && prefix && *prefix <= (v4 ? 32u : 128u)) {
      return *ip;
    }
  }
  return Errf("invalid CIDR address: {}", text);
}

unsigned PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  unsigned count = 0;
  for (std::size_t i = 0; i < n; ++i) count += std::popcount(bytes[i]);
  return count;
}

}  // namespace

std::optional<IpAddr> ParseIpAddr(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return MapV4(v4);
  IpAddr v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<IpAddr> ParseHostAddr(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  }
  return ParseIpAddr(host);
}

bool IsLoopback(const IpAddr& ip) {
  static constexpr IpAddr kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (IsV4Mapped(ip) && ip[12] == 127) || ip == kV6Loopback;
}

namespace {

// The address of a peer text and the text after it (":PORT" when present).
std::optional<std::pair<IpAddr, std::string>> SplitPeer(std::string_view peer) {
  if (peer.starts_with("ipv4:")) {
    std::string_view rest = peer.substr(5);
    std::size_t colon = rest.find(':');
    std::optional<IpAddr> ip = ParseIpAddr(rest.substr(0, colon));
    if (!ip) return std::nullopt;
    return std::pair{*ip, std::string(colon == std::string_view::npos ? "" : rest.substr(colon))};
  }
  if (peer.starts_with("ipv6:")) {
    std::string rest = PercentDecode(peer.substr(5));
    if (!rest.starts_with('[')) return std::nullopt;
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string host = rest.substr(1, close - 1);
    if (std::size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    std::optional<IpAddr> ip = ParseIpAddr(host);
    if (!ip) return std::nullopt;
    return std::pair{*ip, rest.substr(close + 1)};
  }
  return std::nullopt;
}

std::mutex served_mu;
std::optional<TcpEnd> served_end;

std::optional<TcpEnd> RecordedServedEnd() {
  std::lock_guard lock(served_mu);
  return served_end;
}

// Whether the caller at `peer` calls from a socket of root's.
Result<bool> CallerIsRoot(std::string_view peer, const CallerTrust& trust) {
  std::optional<TcpEnd> caller = PeerEnd(peer);
  std::optional<TcpEnd> served = trust.served ? trust.served : RecordedServedEnd();
  if (!caller || !served) return false;
  Result<std::optional<uid_t>> owner = ConnectionOwner(*caller, *served, trust.proc_root);
  if (!owner) return Err(std::move(owner.error()));
  return *owner == uid_t{0};
}

}  // namespace

std::optional<IpAddr> PeerAddr(std::string_view peer) {
  auto split = SplitPeer(peer);
  if (!split) return std::nullopt;
  return split->first;
}

std::optional<TcpEnd> PeerEnd(std::string_view peer) {
  auto split = SplitPeer(peer);
  if (!split || !split->second.starts_with(':')) return std::nullopt;
  const std::optional<std::uint16_t> port = ToNumber<std::uint16_t>(std::string_view(split->second).substr(1));
  if (!port) return std::nullopt;
  return TcpEnd{split->first, *port};
}

bool IsUnspecified(const IpAddr& ip) {
  static constexpr IpAddr kAny6{};
  static constexpr IpAddr kAny4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return ip == kAny6 || ip == kAny4;
}

bool IsHostAddr(const IpAddr& ip, std::span<const IpAddr> host) {
  if (IsUnspecified(ip)) return true;
  const bool v4 = IsV4Mapped(ip);
  bool loopback_listed = false;
  for (const IpAddr& addr : host) {
    if (addr == ip) return true;
    if (IsLoopback(addr) && IsV4Mapped(addr) == v4) loopback_listed = true;
  }
  return loopback_listed && IsLoopback(ip);
}

void SetServedEnd(const TcpEnd& end) {
  std::lock_guard lock(served_mu);
  served_end = end;
}

std::string IpText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = nullptr;
  if (sa->sa_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (sa->sa_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (addr == nullptr || ::inet_ntop(sa->sa_family, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

Result<std::vector<std::string>> ListInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Errf("list interface addresses: {}", ErrnoText(errno, ErrnoCase::kCapital));
  }
  std::vector<std::string> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    const std::string ip = IpText(it->ifa_addr);
    if (!ip.empty()) out.push_back(fmt::format("{}/{}", ip, PrefixLength(it->ifa_netmask)));
  }
  freeifaddrs(list);
  return out;
}

Result<std::vector<IpAddr>> HostAddrs(const InterfaceAddrLister& lister) {
  Result<std::vector<std::string>> texts = lister();
  if (!texts) return Err(texts.error());
  std::vector<IpAddr> addrs;
  addrs.reserve(texts->size());
  for (const std::string& text : *texts) {
    Result<Addr16> addr = ParseCidr(text);
    if (!addr) return Err(addr.error());
    addrs.push_back(*addr);
  }
  return addrs;
}

Result<bool> CheckRpcIsLocalAddr(std::string_view peer, std::string_view protocol,
                                 const InterfaceAddrLister& lister, const CallerTrust& trust) {
  if (protocol != "tcp") return true;
  if (peer.empty()) return Err("failed to get rpc client ip");
  Result<std::vector<std::string>> addrs = lister();
  if (!addrs) return Err(addrs.error());
  std::optional<Addr16> caller = CallerV4(peer);
  for (const std::string& text : *addrs) {
    Result<Addr16> addr = ParseCidr(text);
    if (!addr) return Err(addr.error());
    if (caller && *caller == *addr) return trust.tls ? Result<bool>(true) : CallerIsRoot(peer, trust);
  }
  return false;
}

}  // namespace orveld::utils
