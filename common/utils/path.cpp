/*
 * Filesystem helpers and a wait for a TCP listener. PathExist stats a path with a size cap, and
 * CreateDir and MkdirAll build directory chains. MakePrivateDir makes mkdtemp directories that
 * IsPrivateDirName recognises by name and RemovePrivateDir(s) clear through directory descriptors.
 * WaitForPyserviceAt calls TryConnect on a schedule fixed from its start time.
 */
#include "common/utils/path.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/path_name.h"

namespace orveld::utils {

namespace {

// One blocking connect to any address of host:port; true when one accepted.
bool TryConnect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses; they are tried in order until
  // one connects.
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
  // stat follows links, so a dangling link gives ENOENT and counts as absent rather than as an
  // error.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return false;
    return Errf("stat {}: {}", path, ErrnoText(err));
  }
  // Directories are exempt from the cap. A file of exactly 104857600 bytes passes, while one byte
  // more fails, named by its base name.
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
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; a prefix ending in '/' from a
  // doubled slash is skipped too.
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix.assign(path, 0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    // EEXIST is accepted only when a directory already stands there; a file in the way is reported
    // as ENOTDIR.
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

namespace {

constexpr std::size_t kPrivateSuffix = 6;  // the "XXXXXX" of mkdtemp

// Calls `each` with the name of every entry of the open directory `fd` but
// "." and "..", and closes it.
template <class Fn>
void ForEachEntry(int fd, Fn each) {
  // On success the DIR takes over fd and closedir closes it; on failure fd is closed here, so the
  // callers never close it themselves.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") each(::dirfd(d), e->d_name);
  }
  ::closedir(d);
}

}  // namespace

Result<std::string> MakePrivateDir(const std::string& parent, std::string_view prefix) {
  std::string dir = JoinPath(parent, fmt::format("{}{}", prefix, std::string(kPrivateSuffix, 'X')));
  if (::mkdtemp(dir.data()) == nullptr) return Err(PathError("mkdtemp", dir, errno, ErrnoCase::kCapital));
  return dir;
}

bool IsPrivateDirName(std::string_view name, std::string_view prefix) {
  // With prefix ".own-", the name ".own-a1B2c3" (11 characters, the last six letters or digits)
  // matches. The name ".own-a1B.c3" passes the length check but fails on the dot.
  if (name.size() != prefix.size() + kPrivateSuffix || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

void RemovePrivateDir(const std::string& dir) {
  // A writer that opened its file before the unlink keeps writing into the
  // unlinked file; one that creates it between the unlink and the rmdir is
  // caught by the next round. Each writer creates its file once; a round that
  // removes nothing (an entry that is no file) ends the tries.
  for (int round = 0; round < 16; ++round) {
    // If dir is a symbolic link, O_NOFOLLOW makes the open fail and nothing is removed or
    // followed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    bool removed = false;
    // unlinkat with no flags removes files and links but not subdirectories. A subdirectory
    // therefore keeps rmdir failing with ENOTEMPTY, and a round that removed nothing ends the
    // loop.
    ForEachEntry(fd, [&removed](int at, const char* name) { removed |= ::unlinkat(at, name, 0) == 0; });
    if (::rmdir(dir.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST) || !removed) return;
  }
}

std::vector<std::string> RemovePrivateDirs(const std::string& parent, std::string_view prefix) {
  std::vector<std::string> found;
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  ForEachEntry(fd, [&](int at, const char* name) {
    struct stat st {};
    if (IsPrivateDirName(name, prefix) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      found.push_back(JoinPath(parent, name));
    }
  });
  for (const std::string& dir : found) RemovePrivateDir(dir);
  return found;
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
    // Tries are anchored to start, so a slow connect does not shift later ones. With 2 s and 120 s
    // they fall at 2, 4, ..., 120 s, and the last is allowed because 120 s is not past give_up.
    const auto next = start + attempt * period;
    if (next > give_up) {
      // Sleeping to the deadline means a failure returns no earlier than start plus deadline.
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
