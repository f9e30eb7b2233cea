// The daemon's listening endpoint. The address is bound and checked at start
// (so listen errors surface before plug-ins load), while the RPC framework
// binds its own socket only when serving starts; `Handover` then moves the
// framework's socket into place and drops the early one. Main thread only.
#pragma once

#include <string>

#include "common/base/error.h"

namespace orveld::cmd {

class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Unix: "/run/orveld" must exist; an old socket file at `path` is removed
  // (any other kind of file is left alone and the bind fails); the socket
  // file gets mode 0600 before listen().
  Result<> OpenUnix(const std::string& path);
  // TCP on host:port (port may be empty: the system picks one).
  Result<> OpenTcp(const std::string& host, const std::string& port);

  // Address to give the RPC framework: for Unix a private path in a 0700
  // directory next to the socket, for TCP "host:port" with the bound port.
  const std::string& framework_address() const { return framework_address_; }

  // After the framework listens: Unix: chmod 0600 and rename over the public
  // path; both: close the early socket.
  Result<> Handover();

 private:
  int fd_ = -1;
  bool unix_ = false;
  std::string public_path_;
  std::string private_dir_;
  std::string framework_address_;
};

}  // namespace orveld::cmd
