#include "cmd/orveld/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace orveld::cmd {
namespace {

std::string Errno(const char* op, const std::string& what) {
  return fmt::format("listen {} {}: {}", op, what, std::strerror(errno));
}

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (!private_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(private_dir_, ec);
  }
}

Result<> Listener::OpenUnix(const std::string& path) {
  unix_ = true;
  public_path_ = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());  // stale socket of an earlier run
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) {
    return Errf("listen unix {}: bind: invalid argument", path);
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Err(Errno("unix", path));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Err(Errno("unix", path));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return Errf("chmod {}: {}", path, std::strerror(errno));
  }
  if (::listen(fd_, SOMAXCONN) != 0) return Err(Errno("unix", path));

  // The framework binds in a private directory; only root can reach it.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmpl = dir + "/.orveld-listen-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errf("listen unix {}: {}", path, std::strerror(errno));
  }
  private_dir_ = tmpl;
  framework_address_ = private_dir_ + "/sock";
  if (framework_address_.size() >= sizeof(sa.sun_path)) {
    return Errf("listen unix {}: bind: invalid argument", framework_address_);
  }
  return {};
}

Result<> Listener::OpenTcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string what = host + ":" + port;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0) return Errf("listen tcp {}: {}", what, ::gai_strerror(rc));
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      fd_ = fd;
      break;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) return Errf("listen tcp {}: {}", what, std::strerror(err));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  bool v6 = host.find(':') != std::string::npos;
  framework_address_ = fmt::format("{}{}{}:{}", v6 ? "[" : "", host.empty() ? "0.0.0.0" : host,
                                   v6 ? "]" : "", bound);
  return {};
}

Result<> Listener::Handover() {
  if (unix_) {
    if (::chmod(framework_address_.c_str(), 0600) != 0) {
      return Errf("chmod {}: {}", framework_address_, std::strerror(errno));
    }
    if (::rename(framework_address_.c_str(), public_path_.c_str()) != 0) {
      return Errf("rename {}: {}", public_path_, std::strerror(errno));
    }
    ::rmdir(private_dir_.c_str());
    private_dir_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return {};
}

}  // namespace orveld::cmd
