#include "common/utils/sockowner.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/text.h"

namespace orveld::utils {
namespace {

bool Connected(std::uint8_t state) { return state == kTcpEstablished || state == kTcpSynRecv; }

bool Matches(const SockEntry& e, const SockQuery& q) {
  if (q.kind == SockQuery::Kind::kListeners) return e.state == kTcpListen && e.local.port == q.local.port;
  return e.local == q.local && e.remote.port == q.remote.port &&
         (IsUnspecified(q.remote.ip) || e.remote.ip == q.remote.ip);
}

// ---- The tables below the process file system ----

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The address is
// printed as the words of the kernel's in-memory (network order) address,
// each read as a native 32-bit number.
bool ParseEnd(std::string_view text, bool v6, TcpEnd& out) {
  const std::size_t digits = v6 ? 32 : 8;
  if (text.size() != digits + 5 || text[digits] != ':') return false;
  out.ip = {};
  unsigned char* bytes = out.ip.data();
  if (!v6) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    bytes += 12;
  }
  for (std::size_t w = 0; w < digits / 8; ++w) {
    std::uint32_t word = 0;
    if (!ToNumber(text.substr(w * 8, 8), word, 16)) return false;
    std::memcpy(bytes + w * 4, &word, 4);
  }
  return ToNumber(text.substr(digits + 1), out.port, 16);
}

// One table line: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
void TakeLine(std::string_view line, bool v6, const SockQuery& query, std::vector<SockEntry>& out) {
  NextField(line);  // "N:"
  SockEntry e;
  unsigned state = 0;
  if (!ParseEnd(NextField(line), v6, e.local) || !ParseEnd(NextField(line), v6, e.remote) ||
      !ToNumber(NextField(line), state, 16) || state > 0xff) {
    return;
  }
  e.state = static_cast<std::uint8_t>(state);
  if (!Matches(e, query)) return;
  for (int skip = 0; skip < 3; ++skip) NextField(line);
  if (!ToNumber(NextField(line), e.uid)) return;
  NextField(line);  // timeout
  if (!ToNumber(NextField(line), e.inode)) return;
  out.push_back(e);
}

// Feeds every line of one table to TakeLine. A missing table (no IPv6 in
// this kernel) holds nothing.
Result<> ScanTable(const std::string& path, bool v6, const SockQuery& query, std::vector<SockEntry>& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return Err(PathError("open", path, errno));
  }
  char buf[64 * 1024];
  std::string partial;  // a line cut by the end of a read
  bool header = true;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (!partial.empty()) {
        partial.append(line);
        line = partial;
      }
      if (!header) TakeLine(line, v6, query, out);
      header = false;
      partial.clear();
    }
  }
  if (!partial.empty() && !header) TakeLine(partial, v6, query, out);
  return {};
}

Result<std::vector<SockEntry>> ReadTables(const SockQuery& query, const std::string& root) {
  std::vector<SockEntry> out;
  // An IPv4 end may sit in either table: IPv6 sockets hold IPv4 peers in
  // their mapped form.
  if (auto ok = ScanTable(root + "/net/tcp", false, query, out); !ok) return Err(std::move(ok.error()));
  if (auto ok = ScanTable(root + "/net/tcp6", true, query, out); !ok) return Err(std::move(ok.error()));
  // The tables do not say which IPv6 listeners are IPv6-only, but the kernel
  // lets an IPv6 wildcard listen beside an IPv4 one at the same port only
  // when it is (or when both are one account's, whose answer is the same).
  if (query.kind == SockQuery::Kind::kListeners) {
    auto wildcard = [](const SockEntry& e, bool v4) { return IsUnspecified(e.local.ip) && IsV4Mapped(e.local.ip) == v4; };
    if (std::ranges::any_of(out, [&](const SockEntry& e) { return wildcard(e, true); })) {
      for (SockEntry& e : out) e.v6only = e.v6only || wildcard(e, false);
    }
  }
  return out;
}

// ---- The socket-diagnostics interface ----

struct MnlCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlCloser>;

// Every errno by which a kernel or a sandbox says it has no such interface.
bool InterfaceMissing(int err) {
  return err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == ESOCKTNOSUPPORT || err == EPERM ||
         err == EACCES || err == EOPNOTSUPP;
}

struct DiagTake {
  const SockQuery* query;
  std::vector<SockEntry>* out;
};

int TakeAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == INET_DIAG_SKV6ONLY && mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) {
    static_cast<SockEntry*>(data)->v6only = mnl_attr_get_u8(attr) != 0;
  }
  return MNL_CB_OK;
}

void SetEnd(TcpEnd& end, int family, const __be32* addr, __be16 port) {
  end.ip = {};
  if (family == AF_INET) {
    end.ip[10] = 0xff;
    end.ip[11] = 0xff;
    std::memcpy(end.ip.data() + 12, addr, 4);
  } else {
    std::memcpy(end.ip.data(), addr, 16);
  }
  end.port = ntohs(port);
}

// One answer of the kernel; libmnl has checked the message's length against
// the datagram, the payload and attributes are checked here.
int TakeDiag(const nlmsghdr* nlh, void* data) {
  auto* take = static_cast<DiagTake*>(data);
  if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
    return MNL_CB_OK;
  }
  inet_diag_msg msg;
  std::memcpy(&msg, mnl_nlmsg_get_payload(nlh), sizeof msg);
  if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return MNL_CB_OK;
  SockEntry e;
  SetEnd(e.local, msg.idiag_family, msg.id.idiag_src, msg.id.idiag_sport);
  SetEnd(e.remote, msg.idiag_family, msg.id.idiag_dst, msg.id.idiag_dport);
  e.state = msg.idiag_state;
  e.uid = msg.idiag_uid;
  e.inode = msg.idiag_inode;
  if (mnl_nlmsg_get_payload_len(nlh) > MNL_ALIGN(sizeof(inet_diag_msg))) {
    mnl_attr_parse(nlh, sizeof(inet_diag_msg), TakeAttr, &e);
  }
  if (Matches(e, *take->query)) take->out->push_back(e);
  return MNL_CB_OK;
}

// A port comparison of the filter bytecode: the comparing op, then the port
// in the `no` field of a second op. A match goes on to the next pair; a
// mismatch jumps past the end, which rejects the socket.
void PutPortOp(inet_diag_bc_op* ops, std::size_t at, std::size_t total, unsigned char code, std::uint16_t port) {
  ops[at].code = code;
  ops[at].yes = 2 * sizeof(inet_diag_bc_op);
  ops[at].no = static_cast<unsigned short>((total - at) * sizeof(inet_diag_bc_op) + 4);
  ops[at + 1] = inet_diag_bc_op{INET_DIAG_BC_NOP, 0, port};
}

struct DiagFailure {
  int err = 0;
  const char* op = "";
};

// Sends one request and takes every answer. `dump`: answers until the
// kernel's end mark.
bool Exchange(mnl_socket* nl, nlmsghdr* request, bool dump, DiagTake& take, DiagFailure& failure) {
  const unsigned portid = mnl_socket_get_portid(nl);
  if (mnl_socket_sendto(nl, request, request->nlmsg_len) < 0) {
    failure = {errno, "send"};
    return false;
  }
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = {errno, "receive"};
      return false;
    }
    int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), request->nlmsg_seq, portid, TakeDiag, &take);
    if (rc == MNL_CB_ERROR) {
      failure = {errno, "answer"};
      return false;
    }
    if (rc == MNL_CB_STOP || !dump) return true;
  }
}

bool Exact(const SockQuery& q) { return q.kind == SockQuery::Kind::kConnections && !IsUnspecified(q.remote.ip); }

}  // namespace

DiagAnswer KernelDiag(const SockQuery& query) {
  MnlSocket nl(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return DiagAnswer{errno, "open", {}};
  std::vector<SockEntry> out;
  DiagTake take{&query, &out};
  DiagFailure failure;
  const bool listeners = query.kind == SockQuery::Kind::kListeners;
  const bool exact = Exact(query);
  const bool v4 = IsV4Mapped(query.local.ip);
  unsigned seq = 0;
  for (int family : {AF_INET, AF_INET6}) {
    // An exact IPv4 lookup finds the IPv6 sockets of mapped ends as well.
    if (exact && family != (v4 ? AF_INET : AF_INET6)) continue;
    alignas(nlmsghdr) char req_buf[256] = {};
    nlmsghdr* nlh = mnl_nlmsg_put_header(req_buf);
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST | (exact ? 0 : NLM_F_DUMP);
    nlh->nlmsg_seq = ++seq;
    auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
    req->sdiag_family = static_cast<__u8>(family);
    req->sdiag_protocol = IPPROTO_TCP;
    req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (exact) {
      req->idiag_states = ~0u;
      req->id.idiag_sport = htons(query.local.port);
      req->id.idiag_dport = htons(query.remote.port);
      const std::size_t at = family == AF_INET ? 12 : 0;
      const std::size_t len = family == AF_INET ? 4 : 16;
      std::memcpy(req->id.idiag_src, query.local.ip.data() + at, len);
      std::memcpy(req->id.idiag_dst, query.remote.ip.data() + at, len);
    } else if (listeners) {
      req->idiag_states = 1u << kTcpListen;
      inet_diag_bc_op ops[2];
      PutPortOp(ops, 0, 2, INET_DIAG_BC_S_EQ, query.local.port);
      mnl_attr_put(nlh, INET_DIAG_REQ_BYTECODE, sizeof ops, ops);
    } else {
      req->idiag_states = (1u << kTcpEstablished) | (1u << kTcpSynRecv);
      inet_diag_bc_op ops[4];
      PutPortOp(ops, 0, 4, INET_DIAG_BC_S_EQ, query.local.port);
      PutPortOp(ops, 2, 4, INET_DIAG_BC_D_EQ, query.remote.port);
      mnl_attr_put(nlh, INET_DIAG_REQ_BYTECODE, sizeof ops, ops);
    }
    if (!Exchange(nl.get(), nlh, !exact, take, failure)) return DiagAnswer{failure.err, failure.op, {}};
  }
  return DiagAnswer{0, "", std::move(out)};
}

namespace {

// What a source has learnt of its diagnostics interface.
enum class DiagState { kUnknown, kServes, kMissing };

// A dump that matches no socket (no listener has port 0): it ends at once
// where the interface serves TCP.
const SockQuery kProbe{SockQuery::Kind::kListeners, {}, {}};

// Where the interface answers `err` to a dump, it serves no TCP for good.
bool MissingBy(int err) { return InterfaceMissing(err) || err == ENOENT; }

}  // namespace

SockSource DiagOrTables(DiagInterface diag, std::string proc_root) {
  auto state = std::make_shared<std::atomic<DiagState>>(DiagState::kUnknown);
  return [diag = std::move(diag), root = std::move(proc_root), state](const SockQuery& query)
             -> Result<std::vector<SockEntry>> {
    if (state->load(std::memory_order_acquire) == DiagState::kUnknown) {
      const DiagAnswer probe = diag(kProbe);
      if (probe.err == 0) {
        state->store(DiagState::kServes, std::memory_order_release);
      } else if (MissingBy(probe.err)) {
        state->store(DiagState::kMissing, std::memory_order_release);
      } else {
        return ReadTables(query, root);  // learnt nothing: asked again next time
      }
    }
    if (state->load(std::memory_order_acquire) == DiagState::kMissing) return ReadTables(query, root);
    DiagAnswer answer = diag(query);
    if (answer.err == 0) return std::move(answer.entries);
    if (Exact(query) && answer.err == ENOENT) return std::vector<SockEntry>{};  // no such socket
    if (!Exact(query) && MissingBy(answer.err)) {
      state->store(DiagState::kMissing, std::memory_order_release);
      return ReadTables(query, root);
    }
    return Errf("socket diagnostics: {}: {}", answer.op, ErrnoText(answer.err));
  };
}

std::optional<TcpEnd> TcpEndOf(const void* sockaddr_any) {
  sa_family_t family;
  std::memcpy(&family, sockaddr_any, sizeof family);
  TcpEnd end;
  if (family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sockaddr_any, sizeof in);
    SetEnd(end, AF_INET, reinterpret_cast<const __be32*>(&in.sin_addr), in.sin_port);
    return end;
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sockaddr_any, sizeof in6);
    SetEnd(end, AF_INET6, reinterpret_cast<const __be32*>(&in6.sin6_addr), in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

Result<std::vector<SockEntry>> KernelSockets(const SockQuery& query) {
  static const SockSource* kernel = new SockSource(DiagOrTables(KernelDiag, "/proc"));
  return (*kernel)(query);
}

SockSource SocketTables(std::string proc_root) {
  return [root = std::move(proc_root)](const SockQuery& query) { return ReadTables(query, root); };
}

Result<std::optional<uid_t>> ConnectionOwner(const TcpEnd& local, const TcpEnd& remote, const SockSource& source) {
  const SockQuery query{SockQuery::Kind::kConnections, local, remote};
  auto entries = source(query);
  if (!entries) return Err(std::move(entries.error()));
  std::optional<uid_t> owner;
  for (const SockEntry& e : *entries) {
    if (!Matches(e, query) || !Connected(e.state) || e.inode == 0) continue;
    if (owner && *owner != e.uid) return std::optional<uid_t>();
    owner = e.uid;
  }
  return owner;
}

Result<std::optional<uid_t>> ConnectionOwner(const TcpEnd& local, const TcpEnd& remote, std::string_view proc_root) {
  if (proc_root == "/proc") return ConnectionOwner(local, remote, SockSource(KernelSockets));
  return ConnectionOwner(local, remote, SocketTables(std::string(proc_root)));
}

Result<std::optional<uid_t>> ServingOwner(const TcpEnd& service, const TcpEnd& own, const SockSource& source) {
  const SockQuery listen_query{SockQuery::Kind::kListeners, service, {}};
  auto listeners = source(listen_query);
  if (!listeners) return Err(std::move(listeners.error()));
  // The listener the kernel hands the connection to: one bound to the
  // service's address, else a wildcard one that takes the family.
  const bool v4 = IsV4Mapped(service.ip);
  auto exact = [&](const SockEntry& e) { return e.local.ip == service.ip; };
  auto wildcard = [&](const SockEntry& e) {
    if (!IsUnspecified(e.local.ip)) return false;
    if (!v4) return !IsV4Mapped(e.local.ip);
    return IsV4Mapped(e.local.ip) || !e.v6only;
  };
  std::optional<uid_t> owner;
  for (bool want_exact : {true, false}) {
    for (const SockEntry& e : *listeners) {
      if (!Matches(e, listen_query) || !(want_exact ? exact(e) : wildcard(e))) continue;
      if (!owner || *owner == 0) owner = e.uid;  // any owner but root is the answer
    }
    if (owner) break;
  }
  if (!owner || *owner != 0) return owner;
  // The accepted connection's server side is the serving account's.
  const SockQuery conn_query{SockQuery::Kind::kConnections, service, own};
  auto conns = source(conn_query);
  if (!conns) return Err(std::move(conns.error()));
  for (const SockEntry& e : *conns) {
    if (Matches(e, conn_query) && e.inode != 0 && e.uid != 0) return std::optional<uid_t>(e.uid);
  }
  return owner;
}

}  // namespace orveld::utils
