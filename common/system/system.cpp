/*
 * Gathers the machine facts a System holds by asking the analysis service over REST and then
 * reading what it returns. Init runs three steps in order: NUMA CPU lists from a raw file, network
 * device names from an XML topology decoded by DecodeXml, and isolated CPUs from a kernel command
 * line setting. loaded_ records how many steps succeeded, so a later call resumes at the failed
 * step. Interrupt lists, device NUMA nodes and pids are queried afresh on each call, and interrupt
 * affinity is read and written as files under the procfs root. GetSystem keeps one System per
 * process behind a mutex and spaces retries by retry_interval.
 */
#include "common/system/system.h"

#include <fcntl.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/number.h"
#include "common/base/path_name.h"
#include "common/base/text.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/models/configurator.h"
#include "common/models/monitor.h"
#include "common/utils/parse.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"

namespace orveld::system {
namespace {

// Text that does not parse as an int yields 0, so a bad NUMA id or CPU counts as 0 rather than
// being skipped.
int IntOrZero(std::string_view text) { return ToNumber<int>(text).value_or(0); }

// Character data directly inside the element (nested elements are skipped).
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Fills child from the element's direct children only; unknown elements are ignored, and a
// repeated name keeps its last value.
void DecodeNetChild(const pugi::xml_node& node, netChild& child) {
  for (const pugi::xml_node& e : node.children()) {
    if (e.type() != pugi::node_element) continue;
    std::string_view name = e.name();
    if (name == "logicalname") child.Name = Text(e);
    else if (name == "claimed") child.Claimed = Text(e);
    else if (name == "class") child.Class = Text(e);
  }
}

// Decodes one networks element from its direct children; a nested children element supplies the
// fallback device name used by DeviceName.
network DecodeNetwork(const pugi::xml_node& node) {
  network net;
  for (const pugi::xml_node& e : node.children()) {
    if (e.type() != pugi::node_element) continue;
    std::string_view name = e.name();
    if (name == "logicalname") net.Name = Text(e);
    else if (name == "vendor") net.Vendor = Text(e);
    else if (name == "product") net.Product = Text(e);
    else if (name == "children") DecodeNetChild(e, net.NetChild);
  }
  return net;
}

// The process-wide object, the directories a new one gets and when its
// facts were last asked for.
struct Instance {
  // Guards every field here; GetSystem and ResetSystemForTesting each hold it for their whole
  // body.
  std::mutex mu;
  std::unique_ptr<System> system;
  std::string data_dir{kCheckerDir};
  std::string proc_dir;
  std::chrono::milliseconds retry_interval = kRetryInterval;
  // Time of the last Init attempt; it is checked against retry_interval only for an object that
  // existed before the call.
  std::chrono::steady_clock::time_point last_try;
};

Instance& TheInstance() {
  // A function-local static, constructed on first use.
  static Instance instance;
  return instance;
}

}  // namespace

Result<> DecodeXml(const pugi::xml_document& doc, NetworkTopo& topo) {
  pugi::xml_node root = doc.document_element();
  // Any other root name fails before topo is touched.
  if (std::string_view(root.name()) != "topology") {
    return Errf("expected element type <topology> but have <{}>", root.name());
  }
  // Only root children named networks are decoded, in document order; a root with none of them
  // succeeds with no networks.
  for (const pugi::xml_node& e : root.children("networks")) {
    topo.Networks.push_back(DecodeNetwork(e));
  }
  return {};
}

System::System(std::string data_dir, std::string proc_dir)
    : data_dir_(std::move(data_dir)), proc_dir_(std::move(proc_dir)) {}

Result<> System::Init() {
  // loaded_ persists across calls, so a retry skips steps that already succeeded. Each step clears
  // its container first, so a retried step starts from empty.
  for (; loaded_ < kSteps; ++loaded_) {
    Result<> r;
    if (loaded_ == 0) {
      numa_.clear();
      r = LoadDescription("mem", "numa", "raw", "mem_numa.raw", &System::LoadNuma);
    } else if (loaded_ == 1) {
      nics_.clear();
      r = LoadDescription("net", "topo", "xml", "net_topo.xml", &System::LoadNics);
    } else {
      isolated_.clear();
      r = LoadIsolcpus();
    }
    // On failure loaded_ stays at the failing step, so Complete stays false and the next Init
    // starts there.
    if (!r) return r;
  }
  return {};
}

Result<> System::LoadDescription(std::string_view module, std::string_view purpose,
                                 std::string_view fmt, std::string_view file,
                                 Result<> (System::*load)(const std::string&)) {
  const std::string path = JoinPath(data_dir_, file);
  // A failed request returns before any read; on success the reply value is not used, only the
  // file written at path.
  if (auto r = models::MonitorGet(config::Current().Rest, module, purpose, fmt, path, ""); !r) return Err(r.error());
  return (this->*load)(path);
}

// A line becomes one node when it has at least four whitespace fields and its third field, with
// colons trimmed from both ends, is cpus. Field two is the id and fields four onward are its CPUs.
// Example: "node 3 cpus: 8 9" gives node 3 → {8, 9}, and a later line with id 3 replaces that
// entry through insert_or_assign.
Result<> System::LoadNuma(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Err(data.error());
  std::string_view rest = *data;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // The last line need not end in a newline; npos empties rest and ends the loop after it.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 4) continue;
    std::string_view word = f[2];
    while (!word.empty() && word.front() == ':') word.remove_prefix(1);
    while (!word.empty() && word.back() == ':') word.remove_suffix(1);
    if (word != "cpus") continue;
    Cpu node;
    node.cpus.reserve(f.size() - 3);
    for (std::size_t i = 3; i < f.size(); ++i) node.cpus.push_back(IntOrZero(f[i]));
    numa_.insert_or_assign(IntOrZero(f[1]), std::move(node));
  }
  return {};
}

// Names are appended in topology order; a parse failure returns before any append, leaving nics_
// as it was.
Result<> System::LoadNics(const std::string& path) {
  NetworkTopo topo;
  if (auto r = utils::ParseFile(path, "xml", topo); !r) return r;
  for (const network& net : topo.Networks) nics_.push_back(net.DeviceName());
  return {};
}

// The value is split on commas, and each piece is a single CPU or a first-last range. Example:
// "2,4-6,7-5,1-2-3,x" gives 2, 4, 5, 6 and 0. The reversed range adds nothing, the piece with two
// dashes is skipped, and x counts as 0.
Result<> System::LoadIsolcpus() {
  Result<std::string> value = models::ConfiguratorGet(config::Current().Rest, "bootloader.cmdline", "isolcpus");
  if (!value) return Err(value.error());
  std::string_view text = Trim(*value);
  // An empty or blank setting is success with no isolated CPUs.
  if (text.empty()) return {};
  std::vector<std::string_view> pieces;
  for (std::size_t pos = 0;;) {
    std::size_t comma = text.find(',', pos);
    pieces.push_back(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The raw pieces are printed to stdout before they are parsed.
  std::fputs(fmt::format("isolCPUSlice: {}\n", ListText(pieces)).c_str(), stdout);
  for (std::string_view piece : pieces) {
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      isolated_.push_back(IntOrZero(piece));
      continue;
    }
    if (piece.find('-', dash + 1) != std::string_view::npos) continue;
    int first = IntOrZero(piece.substr(0, dash));
    int last = IntOrZero(piece.substr(dash + 1));
    // A range whose ends are equal stands for that one CPU.
    for (int cpu = first; cpu <= last; ++cpu) {
      isolated_.push_back(cpu);
      // Breaking on the last CPU before the increment keeps cpu from overflowing when last is
      // INT_MAX.
      if (cpu == last) break;
    }
  }
  return {};
}

Result<std::vector<int>> System::LoadIrqs(std::string_view device) const {
  // An empty device sends an empty para, which asks for every interrupt.
  std::string para = device.empty() ? std::string() : fmt::format(";--nic={}", device);
  Result<std::string> value = models::MonitorGet(config::Current().Rest, "sys", "interrupts", "raw", "", para);
  if (!value) return Err(value.error());
  std::vector<int> irqs;
  for (std::string_view piece : Fields(*value)) {
    // Pieces that are not decimal ints are skipped, not counted as 0.
    if (auto n = ToNumber<int>(piece)) irqs.push_back(*n);
  }
  return irqs;
}

std::span<const int> System::GetCPU(int node) const {
  auto it = numa_.find(node);
  // The returned span points into numa_, so it is valid only as long as this System.
  if (it == numa_.end()) return {};
  return it->second.cpus;
}

std::vector<int> System::GetAllCPU() const {
  std::vector<int> out;
  // Concatenated in ascending node id order, with each node's CPUs in file order.
  for (const auto& [id, node] : numa_) out.insert(out.end(), node.cpus.begin(), node.cpus.end());
  return out;
}

std::vector<int> System::GetNuma() const {
  std::vector<int> out;
  out.reserve(numa_.size());
  for (const auto& entry : numa_) out.push_back(entry.first);
  return out;
}

std::vector<int> System::GetIrq(std::string_view device) const {
  return LoadIrqs(device).value_or(std::vector<int>{});
}

std::vector<int> System::GetAllIrq() const { return GetIrq(""); }

int System::GetDeviceNuma(std::string_view device) const {
  Result<std::string> value =
      models::ConfiguratorGet(config::Current().Rest, "sysfs.sysfs", fmt::format("class/net/{}/device/numa_node", device));
  // A failed query and an unparsable value both give -1, and so does a reported -1.
  if (!value) return -1;
  return ToNumber<int>(*value).value_or(-1);
}

std::string System::AffinityPath(int irq) const {
  // An empty proc_dir_ falls back to utils::ProcDir, read at each call.
  return fmt::format("{}/irq/{}/smp_affinity_list", proc_dir_.empty() ? utils::ProcDir : proc_dir_,
                     irq);
}

int System::GetIrqAffinity(int irq) const {
  const std::string path = AffinityPath(irq);
  std::optional<int> cpu;
  if (Result<std::string> data = ReadFile(path)) {
    // Dropping newlines lets "3\n" parse; "0-3" or "2,5" still fail to parse and give -1.
    std::erase(*data, '\n');
    cpu = ToNumber<int>(*data);
  }
  if (!cpu) {
    log::Errorf("get cpuId from {} failed\n", path);
    return -1;
  }
  return *cpu;
}

Result<> System::SetIrqAffinity(int irq, int cpu) const {
  // The file is opened write-only with no create flag, so an interrupt whose file is missing fails
  // rather than being created.
  return utils::WriteFile(AffinityPath(irq), std::to_string(cpu), 0600, O_WRONLY);
}

std::vector<int> System::GetPids(std::string_view name) const {
  Result<std::string> value = models::ConfiguratorGet(config::Current().Rest, "affinity.processid", name);
  if (!value) {
    log::Error(value.error().message());
    return {};
  }
  std::vector<int> pids;
  for (std::string_view piece : Fields(*value)) {
    // Pid 0 would name the daemon's own thread to the affinity calls.
    if (auto pid = ToNumber<int>(piece); pid && *pid > 0) pids.push_back(*pid);
  }
  return pids;
}

System* GetSystem() {
  Instance& inst = TheInstance();
  std::lock_guard lock(inst.mu);
  // made is true only on the call that creates the object, and only that call may return nullptr.
  const bool made = inst.system == nullptr;
  if (made) inst.system = std::make_unique<System>(inst.data_dir, inst.proc_dir);
  System* sys = inst.system.get();
  const auto now = std::chrono::steady_clock::now();
  // A complete object is returned without a request. An incomplete one made by an earlier call is
  // retried only once retry_interval has passed since last_try.
  if (sys->Complete() || (!made && now - inst.last_try < inst.retry_interval)) return sys;
  // last_try is set before Init, so a slow or failing attempt still starts the interval.
  inst.last_try = now;
  if (auto r = sys->Init(); !r) {
    log::Error(r.error().message());
    // The new object stays in inst.system even when nullptr is returned, so the next call resumes
    // its failed step instead of starting over.
    if (made) return nullptr;
  }
  return sys;
}

void ResetSystemForTesting(std::string data_dir, std::string proc_dir,
                           std::chrono::milliseconds retry_interval) {
  Instance& inst = TheInstance();
  std::lock_guard lock(inst.mu);
  // With the object gone, the next GetSystem counts as made.
  inst.system.reset();
  inst.data_dir = std::move(data_dir);
  inst.proc_dir = std::move(proc_dir);
  inst.retry_interval = retry_interval;
}

}  // namespace orveld::system
