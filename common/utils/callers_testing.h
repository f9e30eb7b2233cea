// Loopback sockets for tests of the caller check: a socket of a chosen
// account (made while the making thread's file-system uid is that account's,
// which is whose the kernel says the socket is), bound to a chosen end, so
// that two connections can share one caller end. Root only; any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "common/base/fd.h"
#include "common/utils/locality.h"

namespace orveld::testutil {

inline sockaddr_in V4(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

/// A TCP socket owned by `uid`, bound to ip:port (port 0: the kernel picks
/// one) with SO_REUSEADDR, so that a second one may be bound to the same end
/// and connect elsewhere.
inline UniqueFd SocketOf(uid_t uid, const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
  int fd = -1;
  std::thread([&] {
    ::setfsuid(uid);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setfsuid(0);
  }).join();
  UniqueFd out(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = V4(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) out.reset();
  return out;
}

/// Connects `fd` to ip:port; false when the kernel refuses.
inline bool ConnectTo(int fd, const std::string& ip, std::uint16_t port) {
  sockaddr_in sa = V4(ip, port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

/// The local end of a socket.
inline utils::TcpEnd LocalEnd(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  utils::TcpEnd end{*utils::ParseIpAddr("0.0.0.0"), ntohs(sa.sin_port)};
  std::memcpy(end.ip.data() + 12, &sa.sin_addr, 4);
  return end;
}

}  // namespace orveld::testutil
