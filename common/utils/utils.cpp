/*
 * Provides file writing and copying, named-pipe creation and sweeping, checks that an interface or
 * disk exists, and small parsing and ordering helpers. The write and copy helpers hold descriptors
 * in UniqueFd and turn errno into errors naming the path. They report a close failure only when
 * the data went out without error. CreateNamedPipeIn builds names that IsNamedPipeName accepts,
 * which lets RemoveNamedPipes later delete only those FIFOs. The only shared state is ProcDir and
 * the atomic pipe counter.
 */
#include "common/utils/utils.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/text.h"

namespace orveld::utils {

std::string ProcDir = "/proc/";

namespace {

// Makes names from the same process within the same second differ; relaxed order is enough because
// only distinct fetched values matter.
std::atomic<unsigned long> pipe_sequence{0};

}  // namespace

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (fd.get() < 0) return Err(PathError("open", path, errno, ErrnoCase::kCapital));
  Result<> written = WriteAll(fd.get(), data, path, ErrnoCase::kCapital);
  // The write error, if any, wins over a close error; errno is read right after Close.
  if (fd.Close() != 0 && written) return Err(PathError("close", path, errno, ErrnoCase::kCapital));
  return written;
}

Result<> CopyBytes(int dst_fd, int src_fd, std::string_view dst, std::string_view src) {
  // The 64 KiB buffer lives on the stack; each chunk is written out in full before the next read.
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src_fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return Err(PathError("read", src, errno, ErrnoCase::kCapital));
    }
    if (n == 0) return {};
    if (auto w = WriteAll(dst_fd, std::string_view(buf, static_cast<std::size_t>(n)), dst, ErrnoCase::kCapital); !w) return w;
  }
}

Result<> CopyFile(const std::string& dst, const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Err(PathError("open", src, errno, ErrnoCase::kCapital));
  // Truncation waits until the destination is known to be another file.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
  if (out.get() < 0) return Err(PathError("open", dst, errno, ErrnoCase::kCapital));
  struct stat in_st {}, out_st {};
  if (::fstat(in.get(), &in_st) != 0) return Err(PathError("stat", src, errno, ErrnoCase::kCapital));
  if (::fstat(out.get(), &out_st) != 0) return Err(PathError("stat", dst, errno, ErrnoCase::kCapital));
  // Equal device and inode mean both names reach one file, e.g. through a hard link; truncating it
  // would destroy the source before reading it.
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    return Errf("copy {} to {}: same file", src, dst);
  }
  // Only regular files are truncated, since ftruncate would fail on a FIFO or device opened as the
  // destination.
  if (S_ISREG(out_st.st_mode) && ::ftruncate(out.get(), 0) != 0) {
    return Err(PathError("truncate", dst, errno, ErrnoCase::kCapital));
  }
  if (auto copied = CopyBytes(out.get(), in.get(), dst, src); !copied) return copied;
  if (out.Close() != 0) return Err(PathError("close", dst, errno, ErrnoCase::kCapital));
  return {};
}

namespace {

int OpenNewFile(const std::string& path, mode_t mode) {
  // O_EXCL makes the open fail with EEXIST when any entry has the name, a dangling symlink
  // included; O_NOFOLLOW keeps a final symlink from being followed.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

}  // namespace

Result<UniqueFd> CreateNewFile(const std::string& path, mode_t mode) {
  UniqueFd fd(OpenNewFile(path, mode));
  if (!fd.valid()) return Err(PathError("open", path, errno, ErrnoCase::kCapital));
  return fd;
}

Result<> CopyToNewFile(const std::string& dst, const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Err(PathError("open", src, errno, ErrnoCase::kCapital));
  struct stat in_st {};
  if (::fstat(in.get(), &in_st) != 0) return Err(PathError("stat", src, errno, ErrnoCase::kCapital));
  // Whoever may write the directory may put the name back between the
  // removal and the creation: a few tries, then the creation's error.
  constexpr int kTries = 3;
  UniqueFd out;
  // With kTries 3, attempts 0 and 1 may remove what stands at dst and retry; an EEXIST on attempt
  // 2 returns the open error.
  for (int attempt = 0;; ++attempt) {
    out.reset(OpenNewFile(dst, 0640));
    if (out.valid()) break;
    if (errno != EEXIST || attempt + 1 == kTries) return Err(PathError("open", dst, errno, ErrnoCase::kCapital));
    struct stat there {};
    // lstat inspects the entry itself, so a symlink to src differs from src and is removed; only a
    // hard link to src is refused.
    if (::lstat(dst.c_str(), &there) == 0 && there.st_dev == in_st.st_dev && there.st_ino == in_st.st_ino) {
      return Errf("copy {} to {}: same file", src, dst);
    }
    // ENOENT means the name is already gone, so the next open can proceed.
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) {
      return Err(PathError("remove", dst, errno, ErrnoCase::kCapital));
    }
  }
  if (auto copied = CopyBytes(out.get(), in.get(), dst, src); !copied) return copied;
  if (out.Close() != 0) return Err(PathError("close", dst, errno, ErrnoCase::kCapital));
  return {};
}

Result<> CreateNamedPipeAt(const std::string& path) {
  // mkfifo fails when anything exists at the path, so nothing is replaced.
  if (::mkfifo(path.c_str(), 0600) != 0) return Err(PathError("mkfifo", path, errno, ErrnoCase::kCapital));
  return {};
}

Result<std::string> CreateNamedPipeIn(const std::string& dir) {
  // E.g. dir "/tmp" at second 100 in process 42 with counter 0 gives
  // "/tmp/orveld-analysis-100-42-0".
  std::string path = fmt::format("{}/{}{}-{}-{}", dir, kNamedPipePrefix, std::time(nullptr), ::getpid(),
                                 pipe_sequence.fetch_add(1, std::memory_order_relaxed));
  if (auto made = CreateNamedPipeAt(path); !made) return Err(made.error());
  return path;
}

Result<std::string> CreateNamedPipe() { return CreateNamedPipeIn("/run"); }

bool IsNamedPipeName(std::string_view name) {
  // <prefix><seconds>-<process id>-<sequence number>, as CreateNamedPipeIn
  // writes it.
  if (!name.starts_with(kNamedPipePrefix)) return false;
  // Counts the dashes passed: "100-42-0" reaches its last digit run with numbers 2 and is
  // accepted; "100-42" ends at 1 and "100--0" fails on the empty run.
  int numbers = 0;
  for (std::string_view rest = name.substr(kNamedPipePrefix.size());; ++numbers) {
    const std::size_t dash = rest.find('-');
    const std::string_view number = rest.substr(0, dash);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    if (dash == std::string_view::npos) return numbers == 2;
    rest.remove_prefix(dash + 1);
  }
}

std::vector<std::string> RemoveNamedPipes(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  // Iteration stops at the first error, a failure to open dir included, returning what was removed
  // so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    const std::string path = it->path().string();
    // lstat keeps a symlink carrying a pipe name from qualifying, so only actual FIFOs are
    // removed.
    if (!IsNamedPipeName(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    // A failed unlink is skipped and not listed.
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::vector<std::string> RemoveDuplicateElement(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // The views refer into items, which outlives the set, so no strings are copied for lookup.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const std::string& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

Result<> InterfaceByName(const std::string& name) {
  ifreq req{};
  bool found = false;
  // A name of IFNAMSIZ or more bytes would not leave room for the terminator; req is zero-filled,
  // so the copy stays terminated.
  if (!name.empty() && name.size() < IFNAMSIZ) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() >= 0) {
      std::memcpy(req.ifr_name, name.data(), name.size());
      // A failed socket or ioctl, such as for an unknown name, is reported as a missing interface.
      found = ::ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0;
    }
  }
  if (!found) return Errf("interface {} is not exist", name);
  if ((req.ifr_flags & IFF_UP) == 0) return Errf("interface {} may be down", name);
  return {};
}

Result<> DiskByName(const std::string& name, const std::string& proc_root) {
  std::string path = proc_root + "/diskstats";
  std::ifstream in(path);
  if (!in) return Errf("open file {} error: {}", path, ErrnoText(errno, ErrnoCase::kCapital));
  constexpr std::size_t kMaxLine = 65536;
  std::string line;
  // Reading stops at the first line longer than kMaxLine, and the disk then counts as missing.
  while (std::getline(in, line) && line.size() <= kMaxLine) {
    // The device name is the third white-space separated field.
    std::vector<std::string_view> fields = Fields(line);
    // E.g. the line "8 0 sda 1234 ..." matches name "sda"; lines with fewer than four fields are
    // skipped.
    if (fields.size() >= 4 && fields[2] == name) return {};
  }
  return Errf("disk {} is not exist", name);
}

Result<double> CalculateBenchMark(std::string_view text) {
  std::size_t eq = text.find('=');
  // "a=1.5" gives 1.5; "a" and "a=1=2" are format errors.
  if (eq == std::string_view::npos || text.find('=', eq + 1) != std::string_view::npos) {
    return Err("evaluation format error");
  }
  return ParseNumber<double>(text.substr(eq + 1));
}

bool SortedPair::Less(std::size_t i, std::size_t j) const {
  // Less means "comes first", so a score of -3 is placed before 2.
  return std::fabs(pairs[i].Score) > std::fabs(pairs[j].Score);
}

void SortedPair::Swap(std::size_t i, std::size_t j) { std::swap(pairs[i], pairs[j]); }

void SortedPair::Sort() {
  // A stable sort keeps pairs of equal absolute score, such as 2 and -2, in their input order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::fabs(a.Score) > std::fabs(b.Score);
  });
}

}  // namespace orveld::utils
