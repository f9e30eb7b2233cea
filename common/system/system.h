// Machine facts for task placement: the CPUs of each NUMA node, the network
// devices, the isolated CPUs, and the interrupts of a device with their CPU
// binding. Facts come from the local analysis service; interrupt affinity is
// read and written under the procfs root. One process-wide System exists (in
// the executable); GetSystem and the System operations are meant for the
// placement task, though GetSystem itself is safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/base/error.h"

namespace orveld::system {

/// Directory of the hardware description files the analysis service writes.
inline constexpr std::string_view kCheckerDir = "/usr/share/orveld/checker/";

struct netChild {
  std::string Name;     // "logicalname"
  std::string Claimed;  // "claimed"
  std::string Class;    // "class"
};

struct network {
  std::string Name;     // "logicalname"
  std::string Vendor;   // "vendor"
  std::string Product;  // "product"
  netChild NetChild;    // "children"

  /// Its own logical name, or its child's when its own is empty.
  const std::string& DeviceName() const { return Name.empty() ? NetChild.Name : Name; }
};

/// The network topology document: root "topology", repeated "networks".
struct NetworkTopo {
  std::vector<network> Networks;
};

/// Decodes a parsed network topology document; a root other than "topology"
/// fails. Found by utils::ParseFile.
Result<> DecodeXml(const pugi::xml_document& doc, NetworkTopo& topo);

struct Cpu {
  std::vector<int> cpus;  // in file order
};

class System {
 public:
  /// Description files are written to and read from `data_dir`; interrupt
  /// affinity lives under `proc_dir` (empty: utils::ProcDir at each call).
  explicit System(std::string data_dir = std::string(kCheckerDir), std::string proc_dir = "");

  /// Loads the NUMA CPU lists, the network devices and the isolated CPUs in
  /// this order, stopping at the first failure. Facts already loaded are
  /// kept and not asked for again, so a later call retries from the step
  /// that failed.
  Result<> Init();
  /// True once every step of Init has succeeded.
  bool Complete() const { return loaded_ == kSteps; }

  /// Parts of Init, exposed for tests.
  Result<> LoadNuma(const std::string& path);
  Result<> LoadNics(const std::string& path);
  Result<> LoadIsolcpus();

  /// Interrupt numbers of a device (all interrupts for an empty name), asked
  /// anew on every call.
  Result<std::vector<int>> LoadIrqs(std::string_view device) const;

  /// The node's CPUs; empty when the node is unknown.
  std::span<const int> GetCPU(int node) const;
  std::vector<int> GetAllCPU() const;
  std::vector<int> GetNuma() const;
  const std::vector<int>& GetIsolatedCPU() const { return isolated_; }
  const std::vector<std::string>& GetNICs() const { return nics_; }
  /// LoadIrqs, empty on error.
  std::vector<int> GetIrq(std::string_view device) const;
  std::vector<int> GetAllIrq() const;

  /// NUMA node of a network device as the settings service reports it; -1 on
  /// any failure.
  int GetDeviceNuma(std::string_view device) const;
  /// The one CPU an interrupt is bound to; -1 (and an error log line) when the
  /// affinity file is unreadable or names more than one CPU.
  int GetIrqAffinity(int irq) const;
  /// Binds an interrupt to one CPU by writing its affinity file.
  Result<> SetIrqAffinity(int irq, int cpu) const;

  /// Process ids that the settings service lists under the name; empty on
  /// error. Pieces that are not positive numbers are passed over.
  std::vector<int> GetPids(std::string_view name) const;

  const std::map<int, Cpu>& numa() const { return numa_; }

 private:
  std::string AffinityPath(int irq) const;
  /// Has the analysis service write a description file into data_dir, then
  /// reads it with `load`.
  Result<> LoadDescription(std::string_view module, std::string_view purpose,
                           std::string_view fmt, std::string_view file,
                           Result<> (System::*load)(const std::string&));

  static constexpr int kSteps = 3;
  int loaded_ = 0;  // steps of Init done, in order
  std::map<int, Cpu> numa_;
  std::vector<int> isolated_;
  std::vector<std::string> nics_;
  std::string data_dir_;
  std::string proc_dir_;
};

/// How long GetSystem waits before it retries the facts that failed: at
/// most once per placement tick (10 s).
inline constexpr std::chrono::milliseconds kRetryInterval{5000};

/// The process-wide System, made and initialised on the first call, which
/// returns nullptr when that fails. The object stays with what it loaded and
/// every later call returns it; while a fact is missing, a call made
/// kRetryInterval after the last attempt retries the failed step and those
/// after it. Failures are logged at error level. The object lives for the
/// process.
System* GetSystem();

/// Tests: forgets the process-wide System; the next GetSystem makes one with
/// these directories and retries after `retry_interval`.
void ResetSystemForTesting(std::string data_dir = std::string(kCheckerDir),
                           std::string proc_dir = "",
                           std::chrono::milliseconds retry_interval = kRetryInterval);

}  // namespace orveld::system
