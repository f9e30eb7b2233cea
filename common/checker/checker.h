// The four hardware checkers of the plug-in: processors, system
// identification, memory population and network devices. Each reads a
// description file that the analysis service writes and reports it as
// progress records. Checkers keep no state between calls; Init and Check run
// on the caller's thread and may run on several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/progress/progress.h"
#include "common/registry/checker.h"

namespace orveld::checker {

/// What the checkers share: the description file and how to have it written.
class HardwareChecker : public registry::CheckerInstance, public registry::CheckService {
 public:
  HardwareChecker(std::string path, std::string_view module, std::string_view purpose);
  ~HardwareChecker() override;

  /// Leaves an existing file alone; asks the analysis service to write a
  /// missing one.
  Result<> Init() override;

  std::string Path;

 private:
  std::string_view module_;
  std::string_view purpose_;
};

/// "cpu_info": one line per enabled processor package.
class CPUInfo final : public HardwareChecker {
 public:
  explicit CPUInfo(std::string path);
  Result<> Check(progress::AckChannel* progress) override;
};

/// "cpu_topo": the OS release and the BIOS version.
class CPUTopo final : public HardwareChecker {
 public:
  explicit CPUTopo(std::string path);
  Result<> Check(progress::AckChannel* progress) override;
};

/// "mem_topo": whether the memory modules fill the slot grid evenly. Offered
/// as disabled, so only a profile's "check" section runs it.
class MemTopo final : public HardwareChecker, public registry::DisabledService {
 public:
  MemTopo(std::string path, bool disable_checker);
  Result<> Check(progress::AckChannel* progress) override;
  bool IsCheckDisabled() const override { return DisableChecker; }

  bool DisableChecker;
};

/// "net_topo": one line per network device.
class NetworkTopo final : public HardwareChecker {
 public:
  explicit NetworkTopo(std::string path);
  Result<> Check(progress::AckChannel* progress) override;
};

/// Registers "cpu_info", "cpu_topo", "mem_topo" and "net_topo", in this order,
/// with their files in `dir`. Called once by the plug-in's initialiser.
void RegisterCheckers(registry::CheckerList& list, std::string_view dir);
/// The same into the daemon's list with the fixed hardware directory.
void RegisterCheckers();

}  // namespace orveld::checker
