// Registers the built-in daemon services in their fixed order: "monitor"
// first, then "pyengine". The only static registration of daemon services.
#include "common/registry/registry.h"
#include "common/service/monitor/monitor.h"
#include "common/service/pyservice/pyservice.h"

namespace {
const bool kRegistered = [] {
  orveld::registry::RegisterDaemonService("monitor", orveld::monitors::NewMonitor());
  orveld::registry::RegisterDaemonService("pyengine", orveld::pyservice::NewPyEngine());
  return true;
}();
}  // namespace
