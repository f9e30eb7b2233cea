/*
 * Keeps the process-wide list of daemon services in a function-local static. It is built on first
 * use, so registering from static initialisers does not depend on the order in which files are
 * initialised.
 */
#include "common/registry/registry.h"

namespace orveld::registry {

DaemonInstance::~DaemonInstance() = default;
BackgroundService::~BackgroundService() = default;

std::vector<DaemonService>& DaemonServices() {
  static std::vector<DaemonService> services;
  return services;
}

void RegisterDaemonService(std::string name, std::unique_ptr<DaemonInstance> instance) {
  DaemonServices().push_back(DaemonService{std::move(name), std::move(instance)});
}

}  // namespace orveld::registry
