// Strategy "powersave": gathers every task of a run on the NUMA node that is
// least loaded at the run's first tick. Called only from the running
// placement task.
#pragma once

#include <memory>

#include "common/base/error.h"
#include "common/schedule/framework/framework.h"

namespace orveld::schedule::powersave {

class PowerSave : public framework::Plugin {
 public:
  explicit PowerSave(framework::TopoTree* topology) : topology_(topology) {}
  std::string Name() const override { return "powersave"; }
  void PickNodesforPids(framework::TaskList& tasks) override;
  void Postprocessing(framework::TaskList& tasks) override;
  void Preprocessing(framework::TaskList& tasks) override;

 private:
  framework::TopoTree* topology_;
};

Result<std::unique_ptr<framework::Plugin>> New(const framework::Env& env);

}  // namespace orveld::schedule::powersave
