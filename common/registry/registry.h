// Lists of the daemon's built-in services. Appended to only during process
// initialisation (static initialisers, one thread), read without a lock after.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace orveld::config {
class Cfg;
}

namespace orveld::registry {

class DaemonInstance {
 public:
  virtual ~DaemonInstance();
  virtual Result<> Init() = 0;
  virtual void Set(config::Cfg* cfg) = 0;
};

// A daemon instance that also offers this is run on a thread of its own.
// Run returns soon after `stop` is requested, as far as its work allows.
class BackgroundService {
 public:
  virtual ~BackgroundService();
  virtual Result<> Run(std::stop_token stop) = 0;
};

struct DaemonService {
  std::string Name;
  std::unique_ptr<DaemonInstance> Instance;
};

void RegisterDaemonService(std::string name, std::unique_ptr<DaemonInstance> instance);
// Registration order.
std::vector<DaemonService>& DaemonServices();

}  // namespace orveld::registry
