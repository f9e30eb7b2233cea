/*
 * Turns addresses of both IP families into one 16-byte form in which IPv4 is mapped, parses the
 * RPC server's peer texts, and decides whether an address belongs to this host. HostAddrs builds a
 * HostAddrSet from a lister's texts, splitting plain interface addresses from "local"/"anycast"
 * ranges. It attaches a netlink route lookup only when the lister is the running kernel's.
 * CheckHostAddr consults that set in a fixed order. CheckRpcIsLocalAddr reads the lister directly,
 * matches only exact interface addresses for IPv4 callers, and then requires TLS or a connection
 * that the CallerTable marked as root's.
 */
#include "common/utils/locality.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/text.h"
#include "common/utils/callers.h"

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

// The caller's IPv4 address (in mapped form) when the peer is an IPv4
// caller, or an IPv6 caller whose address is IPv4-mapped; nullopt otherwise.
std::optional<Addr16> CallerV4(std::string_view peer) {
  std::optional<Addr16> addr = PeerAddr(peer);
  // PeerAddr already maps ipv4: peers, so this keeps both those and ipv6: peers written as
  // ::ffff:a.b.c.d.
  if (addr && IsV4Mapped(*addr)) return addr;
  return std::nullopt;
}

// "address/prefix-length"; the prefix counted in the 16-byte form.
std::optional<IpPrefix> ParsePrefix(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<Addr16> ip = ParseIpAddr(text.substr(0, slash));
  const std::optional<unsigned> prefix = ToNumber<unsigned>(text.substr(slash + 1));
  const bool v4 = ip && text.find(':') == std::string_view::npos;
  if (!ip || !prefix || *prefix > (v4 ? 32u : 128u)) return std::nullopt;
  return IpPrefix{*ip, v4 ? 96 + *prefix : *prefix};
}

Result<Addr16> ParseCidr(const std::string& text) {
  // The prefix length is parsed and checked, then discarded; only the address is returned.
  if (auto prefix = ParsePrefix(text)) return prefix->ip;
  return Errf("invalid CIDR address: {}", text);
}

// The kinds of local ranges a lister names, as it names them.
constexpr std::string_view kRouteKinds[] = {"local ", "anycast "};

// The range of a lister's "local ..." or "anycast ..." text; nullopt for
// an interface address (or anything else).
std::optional<std::string_view> RouteText(std::string_view text) {
  for (std::string_view kind : kRouteKinds) {
    if (text.starts_with(kind)) return text.substr(kind.size());
  }
  return std::nullopt;
}

bool Covers(const IpPrefix& range, const IpAddr& ip) {
  // Whole bytes are compared first, then only the top bits of the next byte: an IPv4 /25 (121
  // bits) compares 15 bytes and then byte 15 under mask 0x80.
  const unsigned whole = range.bits / 8;
  if (std::memcmp(range.ip.data(), ip.data(), whole) != 0) return false;
  const unsigned rest = range.bits % 8;
  // With 128 bits, whole is 16 and rest is 0, so index 16 is never read.
  if (rest == 0) return true;
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (range.ip[whole] & mask) == (ip[whole] & mask);
}

struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

int TakeRouteType(const nlmsghdr* nlh, void* data) {
  // Messages that are not routes, or are too short to hold an rtmsg, are skipped, and parsing goes
  // on.
  if (nlh->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return MNL_CB_OK;
  rtmsg rt;
  std::memcpy(&rt, mnl_nlmsg_get_payload(nlh), sizeof rt);
  *static_cast<std::optional<unsigned char>*>(data) = rt.rtm_type;
  // The first route answers the lookup, so parsing stops there.
  return MNL_CB_STOP;
}

// The errnos by which a route lookup says that the kernel has no route to
// the address.
bool NoRoute(int err) { return err == ENETUNREACH || err == EHOSTUNREACH; }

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
  // inet_pton needs a NUL-terminated string, hence the copy.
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
    // The text is decoded first, so "%5B" becomes '[' and an encoded zone becomes '%' before the
    // zone is cut off.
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

// Whether the caller at `peer` calls on a connection that the listener
// judged root's when it accepted it.
bool CallerIsRoot(std::string_view peer, const CallerTrust& trust) {
  std::optional<TcpEnd> caller = PeerEnd(peer);
  // A peer without a port, or a null table, is never judged to be root.
  return caller && trust.table != nullptr && trust.table->IsRoot(*caller);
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

bool IsV4Mapped(const IpAddr& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, sizeof kPrefix) == 0;
}

bool IsHostAddr(const IpAddr& ip, const HostAddrSet& host) {
  const Result<bool> here = CheckHostAddr(ip, host);
  // A failed lookup counts as this host's, so only a definite no gives false.
  return !here || *here;
}

Result<bool> CheckHostAddr(const IpAddr& ip, const HostAddrSet& host) {
  // The checks run from cheapest to costliest: unspecified, exact match, loopback, listed ranges,
  // then the kernel lookup.
  if (IsUnspecified(ip)) return true;
  const bool v4 = IsV4Mapped(ip);
  bool loopback_listed = false;
  for (const IpAddr& addr : host.addrs) {
    if (addr == ip) return true;
    if (IsLoopback(addr) && IsV4Mapped(addr) == v4) loopback_listed = true;
  }
  if (loopback_listed && IsLoopback(ip)) return true;
  if (std::ranges::any_of(host.local_routes, [&](const IpPrefix& range) { return Covers(range, ip); })) return true;
  if (!host.route) return false;
  const Result<std::optional<unsigned char>> type = host.route(ip);
  if (!type) return Err(type.error());
  // A lookup that finds no route gives nullopt, and nullopt equals neither type, so the answer is
  // false.
  return *type == RTN_LOCAL || *type == RTN_ANYCAST;
}

std::string IpText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = nullptr;
  if (sa->sa_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (sa->sa_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  // An address of another family, or a failed conversion, gives "".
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
    // Some interfaces have no address; non-IP families (such as link-layer) give "" below and are
    // skipped.
    if (it->ifa_addr == nullptr) continue;
    const std::string ip = IpText(it->ifa_addr);
    if (!ip.empty()) out.push_back(fmt::format("{}/{}", ip, PrefixLength(it->ifa_netmask)));
  }
  // The list is freed only after every entry has been copied into out.
  freeifaddrs(list);
  return out;
}

Result<std::optional<unsigned char>> KernelRouteType(const IpAddr& ip) {
  // MnlCloser closes the socket on every return path.
  std::unique_ptr<mnl_socket, MnlCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Errf("route lookup: {}", ErrnoText(errno, ErrnoCase::kCapital));
  }
  const bool v4 = IsV4Mapped(ip);
  // Room for the header, the rtmsg and one RTA_DST attribute of up to 16 bytes.
  alignas(nlmsghdr) char req_buf[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(rtmsg)) + MNL_ATTR_HDRLEN + 16] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(req_buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  // Without NLM_F_DUMP the kernel answers with a single route for the destination.
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = 1;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = v4 ? AF_INET : AF_INET6;
  // A full-length destination asks about exactly this address, not a range.
  rt->rtm_dst_len = v4 ? 32 : 128;
  // IPv4 sends only the last 4 bytes of the mapped form.
  mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, ip.data() + (v4 ? 12 : 0));
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return Errf("route lookup: {}", ErrnoText(errno, ErrnoCase::kCapital));
  }
  const unsigned portid = mnl_socket_get_portid(nl.get());
  std::optional<unsigned char> type;
  alignas(nlmsghdr) char buf[8 * 1024];
  ssize_t n;
  do {
    n = mnl_socket_recvfrom(nl.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // The kernel answers a lookup with one message: the route or an error.
  const int rc = n < 0 ? MNL_CB_ERROR : mnl_cb_run(buf, static_cast<std::size_t>(n), 1, portid, TakeRouteType, &type);
  if (rc == MNL_CB_ERROR) {
    // Unreachable means the kernel has no route, which is an answer rather than a failure.
    if (NoRoute(errno)) return std::optional<unsigned char>();
    return Errf("route lookup: {}", ErrnoText(errno, ErrnoCase::kCapital));
  }
  // The reply was parsed but held no RTM_NEWROUTE message.
  if (!type) return Err("route lookup: the answer holds no route");
  return type;
}

Result<HostAddrSet> HostAddrs(const InterfaceAddrLister& lister) {
  Result<std::vector<std::string>> texts = lister();
  if (!texts) return Err(texts.error());
  HostAddrSet host;
  // The running kernel delivers here more than its interfaces list: what a
  // local route of any table covers. Another lister describes its host whole.
  using KernelLister = Result<std::vector<std::string>> (*)();
  // Lookups are enabled only when the std::function holds the plain pointer ListInterfaceAddrs; a
  // lambda wrapping it leaves route null.
  if (const KernelLister* fn = lister.target<KernelLister>(); fn != nullptr && *fn == &ListInterfaceAddrs) {
    host.route = KernelRouteType;
  }
  host.addrs.reserve(texts->size());
  for (const std::string& text : *texts) {
    // A range text goes into local_routes, and a bad range fails with the whole text in the
    // message.
    if (std::optional<std::string_view> range = RouteText(text)) {
      std::optional<IpPrefix> prefix = ParsePrefix(*range);
      if (!prefix) return Errf("invalid CIDR address: {}", text);
      host.local_routes.push_back(*prefix);
      continue;
    }
    // Every other text must be address/prefix; only the address is kept.
    Result<Addr16> addr = ParseCidr(text);
    if (!addr) return Err(addr.error());
    host.addrs.push_back(*addr);
  }
  return host;
}

Result<bool> CheckRpcIsLocalAddr(std::string_view peer, std::string_view protocol,
                                 const InterfaceAddrLister& lister, const CallerTrust& trust) {
  // Transports other than "tcp" are always local.
  if (protocol != "tcp") return true;
  if (peer.empty()) return Err("failed to get rpc client ip");
  Result<std::vector<std::string>> addrs = lister();
  if (!addrs) return Err(addrs.error());
  // A caller that is not IPv4 stays nullopt, so no text can match; the texts are still parsed and
  // their errors still returned.
  std::optional<Addr16> caller = CallerV4(peer);
  for (const std::string& text : *addrs) {
    // Local and anycast ranges are skipped, so they never grant locality.
    if (RouteText(text)) continue;
    Result<Addr16> addr = ParseCidr(text);
    if (!addr) return Err(addr.error());
    // The first equal address decides: with TLS that is enough, otherwise the connection must have
    // been judged root's.
    if (caller && *caller == *addr) return trust.tls || CallerIsRoot(peer, trust);
  }
  return false;
}

}  // namespace orveld::utils
