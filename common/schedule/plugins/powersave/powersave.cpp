/*
 * Implements the powersave strategy. PickNodesforPids scans the NUMA nodes of the held topology
 * for the lowest load and points every task in the list at that one node. The pre- and
 * post-processing hooks only log.
 */
#include "common/schedule/plugins/powersave/powersave.h"

#include "common/log/log.h"

namespace orveld::schedule::powersave {

using framework::Node;

void PowerSave::Preprocessing(framework::TaskList&) {
  log::Infof("preprocessing in {} plugin", Name());
}

void PowerSave::PickNodesforPids(framework::TaskList& tasks) {
  log::Infof("PickNodesforPids in {} plugin", Name());
  Node* chosen = nullptr;
  framework::ForeachType(*topology_, topology::TopoTypeNUMA, [&](Node& node) {
    // A strict less-than keeps the earliest of equal loads: loads 300, 120, 120 pick the second
    // node, not the third.
    if (chosen == nullptr || node.GetLoad() < chosen->GetLoad()) chosen = &node;
  });
  // Without a NUMA node the tasks keep no node and the run binds nothing.
  if (chosen == nullptr) {
    log::Warnln("[powersave]no numa node in the topology");
    return;
  }
  for (auto& task : tasks) task.node = chosen;
}

void PowerSave::Postprocessing(framework::TaskList&) {
  log::Infof("BalanceNode in {} plugin", Name());
}

Result<std::unique_ptr<framework::Plugin>> New(const framework::Env& env) {
  return std::make_unique<PowerSave>(env.topology);
}

}  // namespace orveld::schedule::powersave
