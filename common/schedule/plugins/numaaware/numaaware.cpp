/*
 * Places a run's tasks relative to the NUMA node of the network device and, in PickNodesforPids,
 * spreads that device's interrupts over the node's CPUs. PickNodesforPids records the interrupt
 * CPUs in cpus_. Later Postprocessing calls read them through IrqCpuCount and IsIrqCpu, to keep
 * tasks off those CPUs or to share them only as far as needed. Until cpus_ is first set, no CPU
 * counts as an interrupt CPU. Both paths read device facts through LoadFacts and stop with a log
 * line when a fact is missing.
 */
#include "common/schedule/plugins/numaaware/numaaware.h"

#include <string_view>

#include "common/base/format.h"
#include "common/base/number.h"
#include "common/log/log.h"

namespace orveld::schedule::numaaware {

using framework::Node;
using framework::TaskList;

void NumaAware::Preprocessing(TaskList&) { log::Infof("preprocessing in {} plugin", Name()); }

// An empty list returns before any placement and before the log line.
void NumaAware::Postprocessing(TaskList& tasks) {
  if (tasks.empty()) return;
  pickNodeForTask(tasks);
  log::Infof("BalanceNode in {} plugin", Name());
}

// Fails with nullopt when the device has no NUMA node (-1) or the node reports no CPUs, so callers
// can rely on facts.cpus being non-empty and may use front() and back().
std::optional<NumaAware::Facts> NumaAware::LoadFacts(const std::string& device) {
  Facts facts;
  facts.numa = facts_->DeviceNuma(device);
  if (facts.numa == -1) {
    log::Errorf("[numaaware]failed to get numa for network: {}", device);
    return std::nullopt;
  }
  auto cpus = facts_->NumaCpus(facts.numa);
  if (!cpus || cpus->empty()) {
    log::Errorf("[numaaware]failed to get cpus for numa: {}", facts.numa);
    return std::nullopt;
  }
  facts.cpus = std::move(*cpus);
  return facts;
}

// The task list is neither read nor changed; only the device's interrupt bindings and cpus_ are
// updated.
void NumaAware::PickNodesforPids(TaskList&) {
  log::Infof("PickNodesforPids in {} plugin", Name());
  if (!facts_->Available()) {
    log::Error("[numaaware]failed to get system instance");
    return;
  }
  const std::string device = facts_->Network();
  auto irqs = facts_->Irqs(device);
  if (!irqs) {
    log::Errorf("[numaaware]failed to get irqs for network: {}", device);
    return;
  }
  auto facts = LoadFacts(device);
  if (!facts) return;
  const std::vector<int>& c = facts->cpus;
  log::Infof("[numaaware]network: {}, irqs: {}, numaId: {}, cpus: {}", device, ListText(*irqs),
             facts->numa, ListText(c));

  // The existing binding stays when every interrupt has a CPU of its own
  // within the node's CPU range.
  cpus_.emplace();
  bool rebind = false;
  for (int irq : *irqs) {
    const int cpu = facts_->IrqAffinity(irq);
    if (cpu == -1) continue;
    // A CPU is in range when it lies between the first and last entries of the node's CPU list. A
    // second interrupt on an already recorded CPU forces a rebind. An unreadable affinity (-1) is
    // passed over and left out of cpus_.
    if (!cpus_->contains(cpu) && cpu >= c.front() && cpu <= c.back()) {
      (*cpus_)[cpu] = true;
      continue;
    }
    rebind = true;
    break;
  }
  // Keeping the binding leaves cpus_ holding exactly the CPUs recorded by the loop above.
  if (!rebind) return;

  // Rebinding starts from an empty set and hands out the node's CPUs in list order. For example,
  // node CPUs 8-15 and irqs 24-27 give 24→8, 25→9, 26→10, 27→11.
  cpus_.emplace();
  std::size_t next = 0;
  for (int irq : *irqs) {
    // Interrupts beyond the node's CPUs keep the binding they have.
    if (next == c.size()) {
      log::Warnf("[numaaware]no cpu left on numa {} for irq {}", facts->numa, irq);
      continue;
    }
    // A failed write logs and leaves next unchanged, so that CPU goes to the following interrupt:
    // if irq 25 fails, 26 gets 9 and 27 gets 10.
    if (auto ok = facts_->SetIrqAffinity(irq, c[next]); !ok) {
      log::Errorf("{}", ok.error());
      continue;
    }
    (*cpus_)[c[next]] = true;
    ++next;
  }
  log::Infof("[numaaware]the network bind cpus: {}", MapText(*cpus_));
}

// Chooses one placement for the whole list from n (CPUs of the device's node), k (children of its
// chip, at least 1), I (interrupt CPUs), b (interrupt CPU percent) and c (task CPU percent).
void NumaAware::pickNodeForTask(TaskList& tasks) {
  if (!facts_->Available()) {
    log::Error("[numaaware]failed to get system instance");
    return;
  }
  const std::string device = facts_->Network();
  auto facts = LoadFacts(device);
  if (!facts) return;
  Node* numa = tree_->GetNumaNodeByID(facts->numa);
  if (numa == nullptr) {
    log::Errorf("[numaaware]numa {} is not in the topology", facts->numa);
    return;
  }
  Node* chip = numa->Parent(topology::TopoTypeChip);
  // Without a chip ancestor, the NUMA node stands in for it, so chip-level choices fall back to
  // the node.
  if (chip == nullptr) chip = numa;
  const std::int64_t n = static_cast<std::int64_t>(facts->cpus.size());
  const std::int64_t k = std::max(1, chip->GetChildSize());

  auto irqs = facts_->Irqs(device);
  if (!irqs) {
    log::Errorf("[numaaware]failed to get irqs for network: {}", device);
    return;
  }
  const std::int64_t b = tree_->GetIrqCpuPercent(static_cast<std::int64_t>(irqs->size()));
  const std::int64_t c = sampler_->TaskCpuPercent();
  log::Infof("[numaaware]irq percent: {}, task cpu percent: {}", b, c);

  // Above 110 percent, tasks go as a group onto a whole node instead of onto single CPUs. need
  // counts whole CPUs for the task load, plus the interrupt CPUs, plus one. With I = 4, n = 16 and
  // k = 2: c = 250 needs 7 and stays on the NUMA node, c = 2000 needs 25 and takes the chip, and c
  // = 3000 needs 35 > 32 and takes the root.
  if (c > 110) {
    // Threads are appended before the choice, so they receive the same node as their tasks.
    updateTask(tasks);
    const std::int64_t need = c / 100 + IrqCpuCount() + 1;
    if (n >= need) {
      setNodeForTask(tasks, *numa);
    } else if (n * k < need) {
      setNodeForTask(tasks, tree_->Root());
    } else {
      setNodeForTask(tasks, *chip);
    }
    return;
  }
  // Otherwise each task gets its own CPU, trying the narrowest fit first. With n = 16, k = 2 and I
  // = 4: 10 tasks fit beside the interrupt CPUs. 14 tasks need 18 CPUs, so they share interrupt
  // CPUs only while b + c < 100 and otherwise move to the chip's free CPUs. More than 32 tasks go
  // to the root.
  const std::int64_t t = static_cast<std::int64_t>(tasks.size());
  const std::int64_t i = IrqCpuCount();
  if (t + i <= n) {
    bindTaskNoSharedIrq(*numa, tasks, topology::TopoTypeNUMA);
  } else if (t <= n && b + c < 100) {
    bindTaskSharedIrq(*numa, tasks, topology::TopoTypeNUMA);
  } else if (t + i <= n * k) {
    bindTaskNoSharedIrq(*numa, tasks, topology::TopoTypeChip);
  } else if (t > n * k || b + c >= 100) {
    setNodeForTask(tasks, tree_->Root());
  } else {
    bindTaskSharedIrq(*numa, tasks, topology::TopoTypeChip);
  }
}

void NumaAware::setNodeForTask(TaskList& tasks, Node& node) {
  log::Infof("[numaaware]node type {}", node.Type());
  for (auto& task : tasks) task.node = &node;
}

// Assigns tasks in the order GetAllCpusForNode lists the CPUs under the ancestor at `level`,
// skipping interrupt CPUs. Once the CPUs run out, the remaining tasks keep whatever node they had.
void NumaAware::bindTaskNoSharedIrq(Node& numa, TaskList& tasks, topology::TopoType level) {
  Node* top = numa.Parent(level);
  if (top == nullptr) return;
  std::vector<Node*> cpus;
  top->GetAllCpusForNode(cpus);
  std::size_t next = 0;
  for (Node* cpu : cpus) {
    if (next == tasks.size()) break;
    if (IsIrqCpu(cpu->ID())) continue;
    tasks[next++].node = cpu;
  }
}

// For example, 14 tasks, I = 4 and 16 CPUs give shared = 2, so the first two interrupt CPUs in the
// list are taken. When shared ≤ 0, every interrupt CPU is skipped.
void NumaAware::bindTaskSharedIrq(Node& numa, TaskList& tasks, topology::TopoType level) {
  Node* top = numa.Parent(level);
  if (top == nullptr) return;
  std::vector<Node*> cpus;
  top->GetAllCpusForNode(cpus);
  // Interrupt CPUs are shared only as far as the free ones fall short.
  const std::int64_t shared = static_cast<std::int64_t>(tasks.size()) + IrqCpuCount() -
                              static_cast<std::int64_t>(cpus.size());
  std::int64_t used = 0;
  std::size_t next = 0;
  for (Node* cpu : cpus) {
    if (next == tasks.size()) break;
    if (IsIrqCpu(cpu->ID())) {
      if (used >= shared) continue;
      ++used;
    }
    tasks[next++].node = cpu;
  }
}

// Appends each listed task's threads as new tasks on the root node. Only the first count entries
// are scanned, so appended threads are not expanded in turn. Indexes are used instead of iterators
// because push_back may move the elements.
void NumaAware::updateTask(TaskList& tasks) {
  std::unordered_set<std::uint64_t> listed;
  listed.reserve(tasks.size());
  for (const auto& task : tasks) listed.insert(task.Pid);
  const std::size_t count = tasks.size();
  for (std::size_t idx = 0; idx < count; ++idx) {
    const std::uint64_t pid = tasks[idx].Pid;
    auto threads = facts_->Threads(pid);
    if (!threads) {
      log::Errorf("{}", threads.error());
      continue;
    }
    for (const std::string& name : *threads) {
      // Thread names that are not numbers are logged and skipped.
      Result<std::uint64_t> parsed = ParseNumber<std::uint64_t>(name);
      if (!parsed) {
        log::Errorf("strconv.ParseUint: {}", parsed.error().message());
        continue;
      }
      const std::uint64_t tid = *parsed;
      // A thread already in the list (the task's own one included) stays once.
      if (listed.contains(tid) || threadTask_.contains(tid)) continue;
      tasks.push_back({&tree_->Root(), tid});
      listed.insert(tid);
      // threadTask_ outlives this call, so a thread added on one tick is not added again on a
      // later tick, even if the list passed then lacks it.
      threadTask_.insert(tid);
    }
  }
}

Result<std::unique_ptr<framework::Plugin>> New(const framework::Env& env) {
  return std::make_unique<NumaAware>(env);
}

}  // namespace orveld::schedule::numaaware
