// Pins one thread to a set of CPUs. Stateless; any thread may call it.
// Placement code takes an AffinitySetter so tests can record instead of bind.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/base/error.h"

namespace orveld::sched {

/// The kernel's CPU set size handed to sched_setaffinity: 1024 CPUs.
inline constexpr std::uint32_t kMaxCpus = 1024;

/// Binds thread `tid` to `cpus` with the sched_setaffinity system call.
/// Fails with "tid:<tid> setaffinity fails:<system message>"; CPU numbers of
/// kMaxCpus or more fail with "invalid argument" before the call is made.
Result<> SetAffinity(std::uint64_t tid, const std::vector<std::uint32_t>& cpus);

using AffinitySetter =
    std::function<Result<>(std::uint64_t tid, const std::vector<std::uint32_t>& cpus)>;

}  // namespace orveld::sched
