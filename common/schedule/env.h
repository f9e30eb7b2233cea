// The placement environment of the daemon: the process-wide topology tree,
// load sampler and system facts, the real affinity call and the 10 s ticker.
// Used once, by the creation of the process-wide schedule manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/schedule/framework/framework.h"

namespace orveld::schedule {

inline constexpr std::chrono::seconds kTickPeriod{10};

/// Entry names of <proc_dir><tid>/task (proc_dir ends with "/"), in no
/// fixed order; "open <dir>: <reason>" when it cannot be read.
Result<std::vector<std::string>> TaskThreads(const std::string& proc_dir, std::uint64_t tid);

/// Builds the process-wide topology tree and returns the environment over
/// the process-wide objects. Call once.
framework::Env DefaultEnv();

}  // namespace orveld::schedule
