// The placement environment of the daemon: the process-wide topology tree,
// load sampler and system facts, the real affinity call, the 10 s ticker and
// the procfs check of whether a task still exists. Used once, by the creation
// of the process-wide schedule manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/schedule/framework/framework.h"

namespace orveld::sysload {
class SystemLoad;
}

namespace orveld::schedule {

inline constexpr std::chrono::seconds kTickPeriod{10};

/// Entry names of <proc_dir><tid>/task (proc_dir ends with "/"), in no
/// fixed order; "open <dir>: <reason>" when it cannot be read.
Result<std::vector<std::string>> TaskThreads(const std::string& proc_dir, std::uint64_t tid);

/// Whether the thread <tid> still lives, from its own stat file
/// <proc_dir><tid>/task/<tid>/stat (proc_dir ends with "/"), else from its
/// entry <proc_dir><tid>: false once the kernel no longer knows the thread or
/// it is a zombie, true on any other failure. Its cost does not grow with the
/// threads of the process.
bool TaskExists(const std::string& proc_dir, std::uint64_t tid);

/// A load sampler as placement runs see it, the watched tasks' share taken
/// against `tree`. Both must outlive it; used by the running task only.
class SystemLoadSampler : public framework::LoadSampler {
 public:
  SystemLoadSampler(sysload::SystemLoad& load, topology::TopoTree& tree)
      : load_(load), tree_(tree) {}
  void Update() override;
  framework::CpuLoad GetCPULoad(int cpu) override;
  void AddTask(std::uint64_t tid) override;
  void RemoveTasks(std::span<const std::uint64_t> tids) override;
  std::int64_t TaskCpuPercent() override;

 private:
  sysload::SystemLoad& load_;
  topology::TopoTree& tree_;
};

/// Builds the process-wide topology tree and returns the environment over
/// the process-wide objects. Call once.
framework::Env DefaultEnv();

}  // namespace orveld::schedule
