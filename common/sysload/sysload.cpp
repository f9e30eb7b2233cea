/*
 * Samples per-CPU and per-task CPU load from a proc tree. SystemLoad reads <proc_root>/stat into
 * one CPULoad per possible CPU and each thread's process stat into a TaskLoad. Each keeps the last
 * raw counters and turns the change since then into a rate scaled to 1024 per elapsed second's
 * worth of clock ticks. Init sizes the CPU slots and takes the first sample, after which Update
 * refreshes CPUs and then tasks. Tasks are added and removed by thread id. The members path_, buf_
 * and stat_buf_ are scratch space reused by every read, and Sysload() hands out one sampler built
 * on first use from utils::ProcDir.
 */
#include "common/sysload/sysload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/path_name.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/topology/topology.h"
#include "common/utils/utils.h"

namespace orveld::sysload {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

// Clock ticks of whole seconds between two samples; 0 below one second or
// when the clock went back.
uint64_t Ticks(std::chrono::nanoseconds from, std::chrono::nanoseconds to, int64_t clock_ticks) {
  // Only whole seconds count: at 100 ticks per second, 2.7 s gives 200 ticks and 0.9 s gives 0,
  // which the callers treat as too soon to update.
  int64_t ns = (to - from).count();
  if (ns <= 0 || clock_ticks <= 0) return 0;
  return static_cast<uint64_t>(ns / kNsPerSecond) * static_cast<uint64_t>(clock_ticks);
}

// A counter that went backwards gives 0 instead of wrapping around to a huge unsigned difference.
uint64_t Delta(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

// From "cpu3 10 20 …" the text after the first three characters, "3", becomes the CPU number, and
// the following fields fill CPUStatUser up to CPUStatFields in order. Any field that does not
// convert fails the whole line.
Result<CPUStat> parseCPUStatLine(std::string_view line) {
  CPUStat sample;
  std::string_view rest = line;
  std::string_view name = NextField(rest);
  std::string_view number = name.substr(std::min<size_t>(3, name.size()));
  if (!ToNumber(number, sample.Fields[CPUStatCPU])) {
    return Errf("convert cpu number from {} failed", number);
  }
  for (int i = CPUStatUser; i < CPUStatFields; ++i) {
    std::string_view field = NextField(rest);
    if (!ToNumber(field, sample.Fields[i])) return Errf("convert cpu user time from {} failed", field);
  }
  return sample;
}

Result<std::pair<uint64_t, uint64_t>> parseTaskStatLine(std::string_view text) {
  // Fields after the command name start with the state, the third field;
  // utime and stime are the 14th and 15th.
  size_t close = text.rfind(')');
  int first_field = 3;
  if (close == std::string_view::npos) {
    first_field = 1;
  } else {
    text.remove_prefix(close + 1);
  }
  std::string_view user;
  std::string_view system;
  for (int field = first_field; field <= 15; ++field) {
    std::string_view f = NextField(text);
    if (field == 14) user = f;
    if (field == 15) system = f;
  }
  std::pair<uint64_t, uint64_t> times;
  if (!ToNumber(user, times.first)) return Errf("convert task user time from {} failed", user);
  if (!ToNumber(system, times.second)) {
    return Errf("convert task system time from {} failed", system);
  }
  return times;
}

// The first sample is only a baseline: every rate is zero until Update has an interval to measure.
void CPULoad::Init(const CPUStat& sample) {
  last = sample;
  stat = CPUStat{};
  stat.lastUpdate = sample.lastUpdate;
  stat.Fields[CPUStatCPU] = sample.Fields[CPUStatCPU];
}

void CPULoad::Update(const CPUStat& sample, int64_t clock_ticks) {
  uint64_t t = Ticks(last.lastUpdate, sample.lastUpdate, clock_ticks);
  if (t != 0) {
    for (int i = CPUStatUser; i < CPUStatFields; ++i) {
      // For example, 50 ticks of user time over 1 s at 100 ticks per second give 50 * 1024 / 100 =
      // 512, half of one CPU.
      stat.Fields[i] = Delta(sample.Fields[i], last.Fields[i]) * 1024 / t;
    }
    stat.lastUpdate = sample.lastUpdate;
    stat.Fields[CPUStatCPU] = sample.Fields[CPUStatCPU];
  }
  // The baseline moves even when no rate was computed, so after a sample less than a second apart
  // the next rate covers only the time since that sample.
  last = sample;
}

void TaskLoad::Init(std::chrono::nanoseconds now, uint64_t user, uint64_t system) {
  usage.lastUpdate = now;
  usage.user = user;
  usage.system = system;
  usage.sampled = true;
}

void TaskLoad::Update(std::chrono::nanoseconds now, uint64_t user, uint64_t system,
                      int64_t clock_ticks) {
  // A task whose first read failed is initialised by its first successful read instead.
  if (!usage.sampled) return Init(now, user, system);
  uint64_t t = Ticks(usage.lastUpdate, now, clock_ticks);
  // Unlike CPULoad, a sample less than a second after the last one keeps the old baseline, so the
  // interval keeps growing until it reaches a second.
  if (t == 0) return;
  usage.load = static_cast<int64_t>(Delta(user + system, usage.user + usage.system) * 1024 / t);
  usage.lastUpdate = now;
  usage.user = user;
  usage.system = system;
}

SystemLoad::SystemLoad(SampleOptions options) : options_(std::move(options)) {
  // Trailing slashes are stripped so that appending "/stat" or "/<tid>/status" never produces a
  // double slash.
  options_.proc_root = std::string(StripTrailingSlashes(options_.proc_root));
  if (!options_.clock) options_.clock = SteadyNow;
  // A clock_ticks option of zero or below falls back to the system's ticks per second.
  clockTicks_ = options_.clock_ticks > 0 ? options_.clock_ticks : sysconf(_SC_CLK_TCK);
}

void SystemLoad::Init() {
  std::vector<int> possible = topology::PossibleCpus(options_.sys_root);
  // Slots run up to the highest possible CPU, so sparse numbering still indexes directly: possible
  // CPUs {0, 1, 4} give 5 slots.
  size_t slots = possible.empty() ? 0 : static_cast<size_t>(possible.back()) + 1;
  cpusLoad.assign(slots, CPULoad{});
  tasksLoad.clear();
  processTimes_.clear();
  cpusLoadUpdate(true);
}

void SystemLoad::Update() {
  cpusLoadUpdate(false);
  tasksLoadUpdate();
}

void SystemLoad::HandleCpuLine(std::string_view line, std::chrono::nanoseconds now, bool first) {
  // The summary line is "cpu" followed by a space; per-CPU lines have a digit at index 3.
  if (line.size() > 3 && IsSpace(line[3])) return;  // the all-CPU line
  auto sample = parseCPUStatLine(line);
  if (!sample) {
    log::Errorf("{}", sample.error());
    return;
  }
  uint64_t cpu = sample->Fields[CPUStatCPU];
  // A CPU number beyond the slots sized by Init is ignored.
  if (cpu >= cpusLoad.size()) return;
  sample->lastUpdate = now;
  if (first) {
    cpusLoad[cpu].Init(*sample);
  } else {
    cpusLoad[cpu].Update(*sample, clockTicks_);
  }
}

// Reads in chunks and stops at the first line that is not a CPU line, so the
// long interrupt lines after them are never copied.
void SystemLoad::cpusLoadUpdate(bool first) {
  path_ = options_.proc_root + "/stat";
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log::Errorf("{}", PathError("open", path_, errno));
    return;
  }
  std::chrono::nanoseconds now = options_.clock();
  constexpr size_t kChunk = 64 * 1024;
  // The buffer is kept between calls and is at least two chunks, so every read has at least one
  // chunk of room.
  if (stat_buf_.size() < 2 * kChunk) stat_buf_.resize(2 * kChunk);
  size_t have = 0;
  bool done = false;
  while (!done) {
    if (stat_buf_.size() - have < kChunk) stat_buf_.resize(stat_buf_.size() * 2);
    ssize_t n = ::read(fd.get(), stat_buf_.data() + have, stat_buf_.size() - have);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Errorf("{}", PathError("open", path_, errno));
      break;
    }
    // At end of file, leftover bytes with no newline are still handled if they form a CPU line.
    if (n == 0) {
      std::string_view tail(stat_buf_.data(), have);
      if (!tail.empty() && tail.starts_with("cpu")) HandleCpuLine(tail, now, first);
      break;
    }
    have += static_cast<size_t>(n);
    std::string_view data(stat_buf_.data(), have);
    size_t pos = 0;
    for (size_t nl; (nl = data.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
      std::string_view line = data.substr(pos, nl - pos);
      if (!line.starts_with("cpu")) {
        done = true;
        break;
      }
      HandleCpuLine(line, now, first);
    }
    // The unfinished line is moved to the front, so the next read completes it in place.
    if (!done && pos > 0) {
      std::memmove(stat_buf_.data(), stat_buf_.data() + pos, have - pos);
      have -= pos;
    }
  }
}

Result<int> SystemLoad::getPidFromTid(uint64_t tid) {
  path_ = fmt::format("{}/{}/status", options_.proc_root, tid);
  if (int err = ReadFileInto(path_, buf_); err != 0) {
    return Err(PathError("open", path_, err));
  }
  std::string_view text = buf_;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The line looked for has the form "Tgid:\t1234"; a Tgid line without a colon or without a
    // number ends the search with the error below.
    if (!line.starts_with("Tgid")) continue;
    line.remove_prefix(4);
    if (!line.starts_with(':')) break;
    line.remove_prefix(1);
    std::optional<int> pid = ToNumber<int>(Trim(line));
    if (!pid) break;
    return *pid;
  }
  return Err("can not find Tgid from status file");
}

SystemLoad::ProcessTimes SystemLoad::ReadTaskTimes(uint64_t tid) {
  auto pid = getPidFromTid(tid);
  if (!pid) return Err(pid.error());
  // The kernel sums every thread of the process at each read of its stat
  // file, and every thread is given the same figures: one read a process
  // until the next update serves all its threads, with the time of that read.
  auto [it, added] = processTimes_.try_emplace(*pid, std::nullopt);
  // The cache is cleared at the start of each tasksLoadUpdate. A failed read or an empty file
  // leaves the entry empty, and callers then skip the task without logging anything.
  if (added) {
    path_ = fmt::format("{}/{}/stat", options_.proc_root, *pid);
    if (ReadFileInto(path_, buf_) == 0 && !buf_.empty()) {
      std::chrono::nanoseconds read = options_.clock();
      auto times = parseTaskStatLine(buf_);
      if (times) {
        it->second = ProcessSample{read, times->first, times->second};
      } else {
        it->second = Err(std::move(times.error()));
      }
    }
  }
  return it->second;
}

void SystemLoad::AddTask(uint64_t tid) {
  // The task is kept even when its first read fails, so it stays unsampled until a later Update
  // can initialise it.
  TaskLoad& task = tasksLoad.emplace_back();
  task.id = tid;
  auto times = ReadTaskTimes(tid);
  if (!times) {
    log::Errorf("{}", times.error());
  } else if (*times) {
    task.Init((*times)->read, (*times)->user, (*times)->system);
  }
}

void SystemLoad::tasksLoadUpdate() {
  processTimes_.clear();
  for (TaskLoad& task : tasksLoad) {
    auto times = ReadTaskTimes(task.id);
    if (!times) {
      log::Errorf("{}", times.error());
    } else if (*times) {
      task.Update((*times)->read, (*times)->user, (*times)->system, clockTicks_);
    }
  }
}

void SystemLoad::RemoveTask(uint64_t tid) { RemoveTasks({&tid, 1}); }

// One pass, so a run's thousands of tasks leave in linear time.
void SystemLoad::RemoveTasks(std::span<const uint64_t> tids) {
  if (tids.empty() || tasksLoad.empty()) return;
  std::unordered_map<uint64_t, size_t> left;
  for (uint64_t tid : tids) ++left[tid];
  size_t kept = 0;
  for (size_t i = 0; i < tasksLoad.size(); ++i) {
    auto it = left.find(tasksLoad[i].id);
    if (it != left.end() && it->second > 0) {
      --it->second;
      continue;
    }
    if (kept != i) tasksLoad[kept] = std::move(tasksLoad[i]);
    ++kept;
  }
  tasksLoad.resize(kept);
}

int64_t SystemLoad::GetTaskLoad(uint64_t tid) const {
  for (const TaskLoad& t : tasksLoad) {
    // Finds the first task with that id; an unknown id reads as 0.
    if (t.id == tid) return t.usage.load;
  }
  return 0;
}

CPURates SystemLoad::GetCPULoad(int cpu) const {
  if (cpu < 0 || static_cast<size_t>(cpu) >= cpusLoad.size()) return {};
  const auto& f = cpusLoad[cpu].stat.Fields;
  CPURates rates;
  for (int i = CPUStatUser; i < CPUStatFields; ++i) {
    // Load is every field except idle, so the irq and softirq time reported separately is also
    // part of load.
    if (i != CPUStatIdle) rates.load += static_cast<int64_t>(f[i]);
  }
  rates.idle = static_cast<int64_t>(f[CPUStatIdle]);
  rates.irq = static_cast<int64_t>(f[CPUStatIrq] + f[CPUStatSoftirq]);
  return rates;
}

void SystemLoad::ClearCPULoad(int cpu) {
  if (cpu < 0 || static_cast<size_t>(cpu) >= cpusLoad.size()) return;
  // Clears the baseline as well as the rates, not just the rates shown to callers.
  cpusLoad[cpu] = CPULoad{};
}

int64_t SystemLoad::GetTaskCpuPercent(const topology::TopoTree& tree) const {
  if (tasksLoad.empty()) return 0;
  const auto& root = tree.Root().GetLoadInfo();
  int64_t total = root.load + root.idle;
  if (total == 0) return 0;
  int64_t sum = 0;
  for (const TaskLoad& t : tasksLoad) sum += t.usage.load;
  // For example, task loads 512 and 256, a root load plus idle of 4096 and 4 CPUs give 768 * 100 *
  // 4 / (2 * 4096) = 37 after integer division.
  return sum * 100 * tree.CpuCount() / (static_cast<int64_t>(tasksLoad.size()) * total);
}

int64_t SystemLoad::GetTaskCpuPercent() const { return GetTaskCpuPercent(topology::Tree()); }

SystemLoad& Sysload() {
  // A function-local static, so it is built once, on the first call, and Init has already taken
  // the first sample when it is returned.
  static SystemLoad sampler = [] {
    SampleOptions options;
    options.proc_root = utils::ProcDir;
    SystemLoad s(std::move(options));
    s.Init();
    return s;
  }();
  return sampler;
}

}  // namespace orveld::sysload
