#include "common/utils/sockowner.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/text.h"

namespace orveld::utils {
namespace {

// States as the tables print them (two hex digits).
constexpr unsigned kEstablished = 0x01;
constexpr unsigned kSynRecv = 0x03;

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

struct Search {
  TcpEnd local;
  TcpEnd remote;
  bool any_remote_ip = false;
  std::optional<uid_t> owner;
  bool disagree = false;
  bool done = false;  // an exact connection has named its owner

  // One table line: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
  void Take(std::string_view line, bool v6) {
    NextField(line);  // "N:"
    TcpEnd l, r;
    if (!ParseEnd(NextField(line), v6, l) || !(l == local)) return;
    if (!ParseEnd(NextField(line), v6, r) || r.port != remote.port) return;
    if (!any_remote_ip && r.ip != remote.ip) return;
    unsigned state = 0;
    if (!ToNumber(NextField(line), state, 16) || (state != kEstablished && state != kSynRecv)) return;
    for (int skip = 0; skip < 3; ++skip) NextField(line);
    uid_t uid = 0;
    if (!ToNumber(NextField(line), uid)) return;
    if (owner && *owner != uid) disagree = true;
    owner = uid;
    if (!any_remote_ip) done = true;
  }
};

// Feeds every line of one table to `search` until it is done. A missing
// table (no IPv6 in this kernel) holds nothing.
Result<> ScanTable(const std::string& path, bool v6, Search& search) {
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
    while (!chunk.empty() && !search.done) {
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
      if (!header) search.Take(line, v6);
      header = false;
      partial.clear();
    }
    if (search.done) return {};
  }
  if (!partial.empty() && !header) search.Take(partial, v6);
  return {};
}

}  // namespace

std::optional<TcpEnd> TcpEndOf(const void* sockaddr_any) {
  sa_family_t family;
  std::memcpy(&family, sockaddr_any, sizeof family);
  TcpEnd end;
  if (family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sockaddr_any, sizeof in);
    end.ip[10] = 0xff;
    end.ip[11] = 0xff;
    std::memcpy(end.ip.data() + 12, &in.sin_addr, 4);
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sockaddr_any, sizeof in6);
    std::memcpy(end.ip.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

Result<std::optional<uid_t>> ConnectionOwner(const TcpEnd& local, const TcpEnd& remote, std::string_view proc_root) {
  Search search;
  search.local = local;
  search.remote = remote;
  search.any_remote_ip = IsUnspecified(remote.ip);
  const std::string root(proc_root);
  // An IPv4 end may sit in either table: IPv6 sockets hold IPv4 peers in
  // their mapped form.
  if (auto ok = ScanTable(root + "/net/tcp", false, search); !ok) return Err(std::move(ok.error()));
  if (!search.done) {
    if (auto ok = ScanTable(root + "/net/tcp6", true, search); !ok) return Err(std::move(ok.error()));
  }
  if (search.disagree) return std::optional<uid_t>();
  return search.owner;
}

}  // namespace orveld::utils
