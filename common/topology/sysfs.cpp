/*
 * Reads a whole file into a caller's string with raw open and read, and turns the errno it returns
 * into a message. The buffer starts at 4096 bytes or more and doubles whenever it fills, so memory
 * from earlier reads is reused.
 */
#include "common/topology/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/utils/path.h"

namespace orveld::topology {

int ReadFileInto(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t used = 0;
  // The whole capacity becomes read space; a 5000-byte file fills 4096 bytes, then the buffer
  // doubles to 8192 and is cut back to 5000 at the end.
  if (out.capacity() < 4096) out.reserve(4096);
  out.resize(out.capacity());
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      // An interrupted read is retried; any other failure clears the output and reports its errno.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      out.clear();
      return err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return 0;
}

std::string ReadErrorText(const std::string& path, int err) {
  return fmt::format("open {}: {}", path, utils::ErrnoText(err));
}

}  // namespace orveld::topology
