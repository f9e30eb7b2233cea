// Test and benchmark support for placement code: a fixture sysfs tree, a
// scripted load sampler and system facts, a hand-fired ticker and a recording
// affinity setter. For tests only; one test thread drives each object, the
// run under test may live on another.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/schedule/framework/framework.h"
#include "common/topology/topology.h"

namespace orveld::schedule::testing {

/// Where one CPU sits in the fixture machine; the cluster is cpu / 4.
struct FixtureCpu {
  int cpu;
  int chip;
  int numa;
  int core;
};

/// `per_numa` CPUs per NUMA node, `numa_per_chip` nodes per chip, two
/// threads per core.
inline std::vector<FixtureCpu> Machine(int chips, int numa_per_chip, int per_numa) {
  std::vector<FixtureCpu> cpus;
  int cpu = 0;
  for (int chip = 0; chip < chips; ++chip) {
    for (int n = 0; n < numa_per_chip; ++n) {
      for (int i = 0; i < per_numa; ++i, ++cpu) {
        cpus.push_back({cpu, chip, chip * numa_per_chip + n, cpu / 2});
      }
    }
  }
  return cpus;
}

/// A sysfs tree in a fresh temporary directory, removed with the object.
class FixtureSysfs {
 public:
  explicit FixtureSysfs(const std::vector<FixtureCpu>& cpus) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orveld-sched-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    const auto dir = std::filesystem::path(root_) / "devices/system/cpu";
    std::filesystem::create_directories(dir);
    Write(dir / "possible", fmt::format("0-{}\n", cpus.size() - 1));
    auto mask_of = [&](auto same) {
      std::vector<int> members;
      for (const auto& c : cpus) {
        if (same(c)) members.push_back(c.cpu);
      }
      return MaskText(members);
    };
    for (const auto& c : cpus) {
      const auto cpu_dir = dir / fmt::format("cpu{}", c.cpu);
      std::filesystem::create_directories(cpu_dir / "topology");
      std::filesystem::create_directories(cpu_dir / fmt::format("node{}", c.numa));
      Write(cpu_dir / "online", "1\n");
      Write(cpu_dir / "topology/physical_package_id", fmt::format("{}\n", c.chip));
      Write(cpu_dir / "topology/core_id", fmt::format("{}\n", c.core));
      Write(cpu_dir / "topology/core_siblings",
            mask_of([&](const FixtureCpu& o) { return o.chip == c.chip; }));
      Write(cpu_dir / "topology/thread_siblings",
            mask_of([&](const FixtureCpu& o) { return o.chip == c.chip && o.core == c.core; }));
      Write(cpu_dir / fmt::format("node{}/cpumap", c.numa),
            mask_of([&](const FixtureCpu& o) { return o.numa == c.numa; }));
    }
  }
  ~FixtureSysfs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureSysfs(const FixtureSysfs&) = delete;
  FixtureSysfs& operator=(const FixtureSysfs&) = delete;

  const std::string& root() const { return root_; }

  /// The kernel's mask text: 32-bit hexadecimal groups, highest first.
  static std::string MaskText(const std::vector<int>& members) {
    int top = 0;
    for (int m : members) top = std::max(top, m);
    std::vector<std::uint32_t> words(top / 32 + 1, 0);
    for (int m : members) words[m / 32] |= 1u << (m % 32);
    std::string out;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
      if (!out.empty()) out += ',';
      out += fmt::format("{:08x}", *it);
    }
    return out + "\n";
  }

 private:
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::string root_;
};

/// Builds a tree from a fixture machine.
struct FixtureTree {
  explicit FixtureTree(const std::vector<FixtureCpu>& cpus) : sysfs(cpus) {
    tree.InitTopo({sysfs.root()});
  }
  FixtureSysfs sysfs;
  topology::TopoTree tree;
};

/// A sampler with fixed per-CPU values and a settable task percentage.
class FakeSampler : public framework::LoadSampler {
 public:
  void Update() override { ++updates; }
  framework::CpuLoad GetCPULoad(int cpu) override {
    auto it = cpu_load.find(cpu);
    return it == cpu_load.end() ? framework::CpuLoad{} : it->second;
  }
  void AddTask(std::uint64_t tid) override { added.push_back(tid); }
  void RemoveTasks(std::span<const std::uint64_t> tids) override {
    removed.insert(removed.end(), tids.begin(), tids.end());
  }
  std::int64_t TaskCpuPercent() override { return task_percent; }

  std::map<int, framework::CpuLoad> cpu_load;
  std::int64_t task_percent = 0;
  int updates = 0;
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> removed;
};

/// Scripted machine facts; records interrupt affinity writes.
class FakeFacts : public framework::SystemFacts {
 public:
  bool Available() override { return available; }
  Result<std::vector<int>> Irqs(const std::string&) override {
    if (!irqs_ok) return Err("irqs failed");
    return irqs;
  }
  int DeviceNuma(const std::string&) override { return device_numa; }
  std::optional<std::vector<int>> NumaCpus(int numa) override {
    auto it = numa_cpus.find(numa);
    if (it == numa_cpus.end()) return std::nullopt;
    return it->second;
  }
  int IrqAffinity(int irq) override {
    auto it = irq_cpu.find(irq);
    return it == irq_cpu.end() ? -1 : it->second;
  }
  Result<> SetIrqAffinity(int irq, int cpu) override {
    if (failing_irqs.contains(irq)) return Errf("write irq {} failed", irq);
    irq_writes.emplace_back(irq, cpu);
    irq_cpu[irq] = cpu;
    return {};
  }
  Result<std::vector<std::string>> Threads(std::uint64_t tid) override {
    auto it = threads.find(tid);
    if (it == threads.end()) return Errf("open /proc/{}/task: no such file or directory", tid);
    return it->second;
  }
  std::string Network() override { return "eth0"; }

  bool available = true;
  bool irqs_ok = true;
  std::vector<int> irqs;
  int device_numa = 0;
  std::map<int, std::vector<int>> numa_cpus;
  std::map<int, int> irq_cpu;
  std::set<int> failing_irqs;
  std::vector<std::pair<int, int>> irq_writes;
  std::map<std::uint64_t, std::vector<std::string>> threads;
};

/// Ticks only when the test fires it.
class TickControl {
 public:
  void Fire() {
    std::lock_guard lock(mu_);
    ++pending_;
    cv_.notify_all();
  }
  /// Ticks waited for so far, by every ticker made from this control.
  int Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  /// Waits until `n` ticks have been waited for: a run waiting for its
  /// (n)th tick has finished the ones before. False after `timeout`.
  bool WaitForWaits(int n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waits_ >= n; });
  }
  std::function<std::unique_ptr<framework::Ticker>()> Factory() {
    return [this] { return std::make_unique<Manual>(this); };
  }

 private:
  class Manual : public framework::Ticker {
   public:
    explicit Manual(TickControl* control) : control_(control) {}
    bool Wait(framework::CancelContext& ctx) override {
      if (!hooked_) {
        hooked_ = true;
        ctx.OnCancel([c = control_] {
          std::lock_guard lock(c->mu_);
          c->cv_.notify_all();
        });
      }
      std::unique_lock lock(control_->mu_);
      ++control_->waits_;
      control_->cv_.notify_all();
      control_->cv_.wait(lock, [&] { return ctx.Cancelled() || control_->pending_ > 0; });
      if (ctx.Cancelled()) return false;
      --control_->pending_;
      return true;
    }

   private:
    TickControl* control_;
    bool hooked_ = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  int waits_ = 0;
};

/// Records every bind; a tid in `failing` fails once per entry.
class RecordingSetter {
 public:
  struct Bind {
    std::uint64_t tid;
    std::vector<std::uint32_t> cpus;
  };
  cpumask::AffinitySetter Setter() {
    return [this](std::uint64_t tid, std::span<const std::uint32_t> cpus) -> Result<> {
      std::lock_guard lock(mu_);
      if (auto it = failing.find(tid); it != failing.end()) {
        failing.erase(it);
        return Errf("tid:{} setaffinity fails:no such process", tid);
      }
      binds.push_back({tid, {cpus.begin(), cpus.end()}});
      return {};
    };
  }
  std::vector<Bind> Binds() {
    std::lock_guard lock(mu_);
    return binds;
  }
  std::multiset<std::uint64_t> failing;

 private:
  std::mutex mu_;
  std::vector<Bind> binds;
};

/// The environment of a placement run over these fakes; task_exists, when
/// given, tells the run which tasks still live.
inline framework::Env FakeEnv(FixtureTree& fixture, framework::LoadSampler* sampler,
                              FakeFacts& facts, RecordingSetter& setter, TickControl& ticks,
                              std::function<bool(std::uint64_t)> task_exists = {}) {
  framework::Env e;
  e.topology = &fixture.tree;
  e.sampler = sampler;
  e.facts = &facts;
  e.set_affinity = setter.Setter();
  e.make_ticker = ticks.Factory();
  e.task_exists = std::move(task_exists);
  return e;
}

}  // namespace orveld::schedule::testing
