// The start-up monitor, daemon service "monitor": once the analysis service
// is reachable it has the hardware description files written and re-applies
// the one recorded active profile. Runs once, on its own thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/registry/registry.h"

namespace orveld::monitors {

inline constexpr const char* kCheckerDir = "/usr/share/orveld/checker/";

class Monitor : public registry::DaemonInstance, public registry::BackgroundService {
 public:
  void Set(config::Cfg* cfg) override { cfg_ = cfg; }
  Result<> Init() override { return {}; }
  // Stops between steps once `stop` is requested.
  Result<> Run(std::stop_token stop) override;

 private:
  config::Cfg* cfg_ = nullptr;
};

// Items of [monitor] module ("cpu_topo, mem_topo"), blanks around items dropped.
std::vector<std::string> ModuleItems(const std::string& list);

// "cpu_topo" -> ("cpu", "topo"); nullopt unless exactly one "_" splits it.
std::optional<std::pair<std::string, std::string>> SplitModuleItem(const std::string& item);

// Applies the one recorded activation again; nothing when the history holds
// no entry or more than one.
Result<> ActiveProfile();

std::unique_ptr<registry::DaemonInstance> NewMonitor();

}  // namespace orveld::monitors
