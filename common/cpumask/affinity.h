// Pinning one task (thread id) to a list of CPUs with sched_setaffinity.
// Stateless; any thread may call it. Placement code takes an AffinitySetter
// so tests can record binds instead of making them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/base/error.h"

namespace orveld::cpumask {

/// CPUs the kernel's affinity set can hold (16 words of 64 bits).
inline constexpr uint32_t kAffinityCpus = 1024;

/// Binds thread `tid` to `cpus`. Fails with "tid:<tid> setaffinity
/// fails:<reason>", the reason being the system's text for the error number
/// ("no such process"); a CPU number of 1024 or more fails with
/// "invalid argument" and nothing is bound.
Result<> SetAffinity(uint64_t tid, std::span<const uint32_t> cpus);

using AffinitySetter = std::function<Result<>(uint64_t tid, std::span<const uint32_t> cpus)>;

}  // namespace orveld::cpumask
