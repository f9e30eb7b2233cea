#include "common/utils/path.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/path_name.h"

namespace orveld::utils {

namespace {

// One blocking connect to any address of host:port; true when one accepted.
bool TryConnect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    connected = rc == 0;
    ::close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

}  // namespace

Result<bool> PathExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return false;
    return Errf("stat {}: {}", path, ErrnoText(err));
  }
  if (S_ISDIR(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) <= kMaxFileSize) return true;
  return Errf("the size of {} exceeds the maximum value which is {}", BaseName(path), kMaxFileSize);
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errf("mkdir {}: {}", path, ErrnoText(ENOTDIR));
  }
  // Create each missing element from the top down.
  std::string prefix;
  prefix.reserve(path.size());
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix.assign(path, 0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Errf("mkdir {}: {}", prefix, ErrnoText(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<> CreateDir(const std::string& path, mode_t mode) {
  auto exists = PathExist(path);
  if (!exists) return Err(exists.error());
  if (*exists) return {};
  return MkdirAll(path, mode);
}

Result<> WaitForPyservice(const std::string& host, const std::string& port) {
  return WaitForPyserviceAt(host, port, std::chrono::seconds(2), std::chrono::seconds(120));
}

Result<> WaitForPyserviceAt(const std::string& host, const std::string& port,
                            std::chrono::milliseconds period, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto give_up = start + deadline;
  for (int attempt = 1;; ++attempt) {
    const auto next = start + attempt * period;
    if (next > give_up) {
      std::this_thread::sleep_until(give_up);
      break;
    }
    std::this_thread::sleep_until(next);
    if (TryConnect(host, port)) return {};
    if (Clock::now() >= give_up) break;
  }
  return Err("waiting for pyservice timeout");
}

}  // namespace orveld::utils
