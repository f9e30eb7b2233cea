/*
 * Wires the placement framework to the live system. ProcessFacts forwards each machine-fact query
 * to the process-wide system instance, looked up afresh on every call, and answers -1, nullopt or
 * an error while that instance is absent. SystemLoadSampler passes sampler calls through to the
 * process-wide load tracker, while TaskThreads and TaskExists read procfs. GetScheduleManager
 * builds the single manager over DefaultEnv and the procfs pid limits.
 */
#include "common/schedule/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/text.h"
#include "common/config/config.h"
#include "common/cpumask/affinity.h"
#include "common/schedule/manager.h"
#include "common/sysload/sysload.h"
#include "common/system/system.h"
#include "common/topology/topology.h"
#include "common/utils/utils.h"

namespace orveld::schedule {

namespace {

class ProcessFacts : public framework::SystemFacts {
 public:
  bool Available() override { return system::GetSystem() != nullptr; }
  Result<std::vector<int>> Irqs(const std::string& device) override {
    auto* sys = system::GetSystem();
    if (sys == nullptr) return Err("failed to get system instance");
    return sys->LoadIrqs(device);
  }
  int DeviceNuma(const std::string& device) override {
    auto* sys = system::GetSystem();
    return sys == nullptr ? -1 : sys->GetDeviceNuma(device);
  }
  std::optional<std::vector<int>> NumaCpus(int numa) override {
    auto* sys = system::GetSystem();
    if (sys == nullptr) return std::nullopt;
    auto cpus = sys->GetCPU(numa);
    // A node the system reports with no CPUs is treated as unknown, so callers see nullopt rather
    // than an empty list.
    if (cpus.empty()) return std::nullopt;
    return std::vector<int>(cpus.begin(), cpus.end());
  }
  int IrqAffinity(int irq) override {
    auto* sys = system::GetSystem();
    return sys == nullptr ? -1 : sys->GetIrqAffinity(irq);
  }
  Result<> SetIrqAffinity(int irq, int cpu) override {
    auto* sys = system::GetSystem();
    if (sys == nullptr) return Err("failed to get system instance");
    return sys->SetIrqAffinity(irq, cpu);
  }
  Result<std::vector<std::string>> Threads(std::uint64_t tid) override {
    return TaskThreads(utils::ProcDir, tid);
  }
  std::string Network() override { return config::Current().Network; }
};

}  // namespace

Result<std::vector<std::string>> TaskThreads(const std::string& proc_dir, std::uint64_t tid) {
  // proc_dir must end in "/": "/proc/" and tid 1234 give "/proc/1234/task".
  const std::string dir = proc_dir + fmt::format("{}/task", tid);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // An error partway through the listing discards the names gathered so far.
  if (ec) return Errf("open {}: {}", dir, ec.message());
  return names;
}

bool TaskExists(const std::string& proc_dir, std::uint64_t tid) {
  const std::string dir = proc_dir + std::to_string(tid);
  // The thread's own stat file: the kernel answers it from that one thread,
  // where <tid>/stat sums every thread of the process at each read, which
  // made a tick over the threads of one process cost their square.
  // A zombie (Z) or dead (X) task keeps its entry until it is reaped, but it
  // runs no more. The state is the field after the command's last ")".
  UniqueFd fd(::open(fmt::format("{}/task/{}/stat", dir, tid).c_str(), O_RDONLY | O_CLOEXEC));
  // When the thread's stat file cannot be opened, the check falls back to the process entry below.
  if (fd.get() >= 0) {
    char buf[1024];
    ssize_t n;
    do {
      n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // The state lies within the first bytes: the command name is short.
    if (n > 0) {
      std::string_view text(buf, static_cast<std::size_t>(n));
      // rfind takes the last ")", so a command name that itself holds ")" does not shift the
      // state: for "42 (a) b) Z 1" the remaining text begins " Z 1".
      const std::size_t close = text.rfind(')');
      if (close != std::string_view::npos) {
        text.remove_prefix(close + 1);
        const std::string_view state = NextField(text);
        if (state == "Z" || state == "X") return false;
      }
    }
    // An empty or failed read, or text with no ")", still counts the task as alive.
    return true;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return true;
  // Only a definite absence counts as gone; another failure, such as a permission error, reports
  // the task alive.
  return errno != ENOENT && errno != ESRCH;
}

void SystemLoadSampler::Update() { load_.Update(); }

framework::CpuLoad SystemLoadSampler::GetCPULoad(int cpu) {
  const auto r = load_.GetCPULoad(cpu);
  return {r.load, r.idle, r.irq};
}

void SystemLoadSampler::AddTask(std::uint64_t tid) { load_.AddTask(tid); }

void SystemLoadSampler::RemoveTasks(std::span<const std::uint64_t> tids) {
  load_.RemoveTasks(tids);
}

std::int64_t SystemLoadSampler::TaskCpuPercent() { return load_.GetTaskCpuPercent(tree_); }

framework::Env DefaultEnv() {
  // Function-local statics: the facts and sampler are built on the first call and shared by every
  // Env returned later, while InitTopo runs on each call.
  static ProcessFacts facts;
  topology::InitTopo();
  static SystemLoadSampler sampler(sysload::Sysload(), topology::Tree());
  framework::Env env;
  env.topology = &topology::Tree();
  env.sampler = &sampler;
  env.facts = &facts;
  env.set_affinity = [](std::uint64_t tid, std::span<const std::uint32_t> cpus) {
    return cpumask::SetAffinity(tid, cpus);
  };
  env.make_ticker = [] { return std::make_unique<framework::PeriodicTicker>(kTickPeriod); };
  env.task_exists = [](std::uint64_t tid) { return TaskExists(utils::ProcDir, tid); };
  return env;
}

Result<ScheduleManager*> GetScheduleManager() {
  // The lambda runs once, on the first call; concurrent first callers wait for it, and its result,
  // a failed Init included, is returned by every later call without a retry.
  static const Result<ScheduleManager*> manager = []() -> Result<ScheduleManager*> {
    auto* m = new ScheduleManager(DefaultEnv(), ReadPidLimits(utils::ProcDir));
    if (auto ok = m->Init(); !ok) return Err(std::move(ok.error()));
    return m;
  }();
  return manager;
}

}  // namespace orveld::schedule
