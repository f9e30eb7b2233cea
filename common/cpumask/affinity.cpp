#include "common/cpumask/affinity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "common/base/file.h"
#include "common/utils/path.h"

namespace orveld::cpumask {

Result<> SetAffinity(uint64_t tid, std::span<const uint32_t> cpus) {
  std::array<unsigned long, kAffinityCpus / 64> set{};
  static_assert(sizeof(set) == 128);
  for (uint32_t cpu : cpus) {
    if (cpu >= kAffinityCpus) return Errf("tid:{} setaffinity fails:{}", tid, ErrnoText(EINVAL));
    set[cpu / 64] |= 1UL << (cpu % 64);
  }
  // A thread id the kernel's pid type cannot hold names no task; passing it
  // on truncated could bind an unrelated one.
  if (tid > static_cast<uint64_t>(INT_MAX)) {
    return Errf("tid:{} setaffinity fails:{}", tid, ErrnoText(ESRCH));
  }
  if (syscall(SYS_sched_setaffinity, static_cast<pid_t>(tid), sizeof(set), set.data()) != 0) {
    return Errf("tid:{} setaffinity fails:{}", tid, ErrnoText(errno));
  }
  return {};
}

}  // namespace orveld::cpumask
