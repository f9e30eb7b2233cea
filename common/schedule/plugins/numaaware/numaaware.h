// Strategy "numaaware": places a run's tasks near the configured network
// device — on its NUMA node, away from the CPUs serving its interrupts when
// there are enough — and spreads the device's interrupts on the first tick.
// One object serves every run of the process; only the running placement
// task calls it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/base/error.h"
#include "common/schedule/framework/framework.h"

namespace orveld::schedule::numaaware {

class NumaAware : public framework::Plugin {
 public:
  explicit NumaAware(const framework::Env& env)
      : tree_(env.topology), sampler_(env.sampler), facts_(env.facts) {}

  std::string Name() const override { return "numaaware"; }
  void PickNodesforPids(framework::TaskList& tasks) override;
  void Postprocessing(framework::TaskList& tasks) override;
  void Preprocessing(framework::TaskList& tasks) override;

  /// CPUs serving the device's interrupts, nullopt before the first tick.
  const std::optional<std::map<int, bool>>& IrqCpus() const { return cpus_; }

 private:
  struct Facts {
    int numa = -1;
    std::vector<int> cpus;  // of the device's NUMA node, never empty
  };
  std::optional<Facts> LoadFacts(const std::string& device);
  void pickNodeForTask(framework::TaskList& tasks);
  void setNodeForTask(framework::TaskList& tasks, framework::Node& node);
  void bindTaskNoSharedIrq(framework::Node& numa, framework::TaskList& tasks,
                           topology::TopoType level);
  void bindTaskSharedIrq(framework::Node& numa, framework::TaskList& tasks,
                         topology::TopoType level);
  void updateTask(framework::TaskList& tasks);
  bool IsIrqCpu(int cpu) const { return cpus_ && cpus_->contains(cpu); }
  std::int64_t IrqCpuCount() const { return cpus_ ? static_cast<std::int64_t>(cpus_->size()) : 0; }

  framework::TopoTree* tree_;
  framework::LoadSampler* sampler_;
  framework::SystemFacts* facts_;
  std::optional<std::map<int, bool>> cpus_;
  std::unordered_set<std::uint64_t> threadTask_;
};

Result<std::unique_ptr<framework::Plugin>> New(const framework::Env& env);

}  // namespace orveld::schedule::numaaware
