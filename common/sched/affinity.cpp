/*
 * Packs a CPU list into a kernel CPU bitmask of unsigned long words and issues the raw
 * sched_setaffinity system call for one thread. Every failure, the checks made before the call
 * included, becomes "tid:<tid> setaffinity fails:<reason>", with the system message's first letter
 * lowercased.
 */
#include "common/sched/affinity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orveld::sched {

namespace {

constexpr std::size_t kWordBits = 8 * sizeof(unsigned long);
using CpuSet = unsigned long[kMaxCpus / kWordBits];

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<> SetAffinity(std::uint64_t tid, const std::vector<std::uint32_t>& cpus) {
  CpuSet set = {};
  for (std::uint32_t cpu : cpus) {
    if (cpu >= kMaxCpus) return Errf("tid:{} setaffinity fails:{}", tid, ErrnoText(EINVAL));
    // With 64-bit words, CPU 70 sets bit 6 of word 1; a CPU listed twice sets the same bit again.
    set[cpu / kWordBits] |= 1UL << (cpu % kWordBits);
  }
  // tid 0 would pin the calling thread; callers never mean that.
  if (tid == 0 || tid > static_cast<std::uint64_t>(INT32_MAX)) {
    return Errf("tid:{} setaffinity fails:{}", tid, ErrnoText(ESRCH));
  }
  if (syscall(SYS_sched_setaffinity, static_cast<pid_t>(tid), sizeof(set), set) != 0) {
    return Errf("tid:{} setaffinity fails:{}", tid, ErrnoText(errno));
  }
  return {};
}

}  // namespace orveld::sched
