/*
 * Benchmarks the sampler against a fake tree of 640 CPUs and 1,000 tasks: a whole Update, the bare
 * file reads that bound it from below, and parsing alone. One Machine, built on first use, writes
 * the stat, status and per-process stat files once and hands out samplers pointed at them. Each
 * sampler has a fixed tick rate and a clock that advances 2 s per reading, so every update
 * computes new rates.
 */
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/log/log.h"
#include "common/sysload/sysload.h"
#include "common/topology/sysfs_fixture.h"
#include "common/topology/topology.h"

namespace orveld::sysload {
namespace {

using topology::testing::TempTree;

constexpr int kCpus = 640;
constexpr int kTasks = 1000;

// A 640-CPU machine (two packages) and 1,000 single-threaded tasks.
struct Machine {
  TempTree fs;
  std::vector<std::string> task_files;

  Machine() {
    log::SetOutputForTesting([](std::string_view) {});
    fs.WriteCpus(fmt::format("0-{}", kCpus - 1), topology::testing::SocketMachine(2, kCpus / 2));
    std::string stat = "cpu  1 2 3 4 5 6 7 8 9 10\n";
    for (int c = 0; c < kCpus; ++c) {
      stat += fmt::format("cpu{} 123456 789 34567 9876543 1234 0 567 0 0 0\n", c);
    }
    // The 20,000 blanks make a long non-CPU tail after the CPU lines, so each read of the file
    // also pays for that tail.
    stat += "intr 123456789" + std::string(20000, ' ') + "\nctxt 1\n";
    fs.Write("proc/stat", stat);
    for (int t = 0; t < kTasks; ++t) {
      int pid = 10000 + t;
      fs.Write(fmt::format("proc/{}/status", pid),
               fmt::format("Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t{}\n"
                           "Ngid:\t0\nPid:\t{}\nPPid:\t1\nTracerPid:\t0\n",
                           pid, pid));
      fs.Write(fmt::format("proc/{}/stat", pid),
               fmt::format("{} (worker) S 1 {} {} 0 -1 4194560 100 0 0 0 4321 1234 0 0 20 0 1 "
                           "0 12 3000 200 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0\n",
                           pid, pid, pid));
      // Each task has two files, status for its Tgid and stat for its times, so Arg(1) of
      // BM_RawReads opens 2,000 of them.
      task_files.push_back(fmt::format("{}/proc/{}/status", fs.root(), pid));
      task_files.push_back(fmt::format("{}/proc/{}/stat", fs.root(), pid));
    }
  }

  SystemLoad Sampler(bool with_tasks) {
    SampleOptions o;
    o.proc_root = fs.root() + "/proc";
    o.sys_root = fs.root() + "/sys-none";
    o.clock_ticks = 100;
    int64_t ns = 0;
    // Captured by value and mutable, so each sampler's clock starts at 0 and steps 2 s per call;
    // every Update therefore sees at least one whole second and never keeps the old rates.
    o.clock = [ns]() mutable { return std::chrono::nanoseconds(ns += 2'000'000'000); };
    // The possible range written here gives the sampler 640 slots.
    fs.Write("sys-none/devices/system/cpu/possible", fmt::format("0-{}\n", kCpus - 1));
    SystemLoad s(std::move(o));
    s.Init();
    if (with_tasks) {
      for (int t = 0; t < kTasks; ++t) s.AddTask(10000 + t);
    }
    return s;
  }
};

// The static local is built on the first call only, so the tree is written once for all benchmarks
// and arguments.
Machine& M() {
  static Machine m;
  return m;
}

// One sampler update: the statistics file for 640 CPUs, then 1,000 tasks.
void BM_SysloadUpdate(benchmark::State& state) {
  // Arg 0 samples CPUs only; Arg 1 also watches every task, and each is its own process, so an
  // update reads 1,000 task stat files.
  SystemLoad s = M().Sampler(state.range(0) != 0);
  for (auto _ : state) s.Update();
  state.SetLabel(state.range(0) ? "640 cpus + 1000 tasks" : "640 cpus");
}
BENCHMARK(BM_SysloadUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same files read with nothing else done: the floor for the above.
void BM_RawReads(benchmark::State& state) {
  std::vector<std::string> files = {M().fs.root() + "/proc/stat"};
  if (state.range(0)) files.insert(files.end(), M().task_files.begin(), M().task_files.end());
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    for (const std::string& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      // Reads until end of file or error, discarding the bytes.
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  state.SetLabel(state.range(0) ? "stat + 2000 task files" : "stat");
}
BENCHMARK(BM_RawReads)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// In-memory work of a tick: parsing 640 CPU lines and 1,000 task stat texts.
void BM_ParseTick(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int c = 0; c < kCpus; ++c) {
    lines.push_back(fmt::format("cpu{} 123456 789 34567 9876543 1234 0 567 0 0 0", c));
  }
  std::string task = "10000 (worker) S 1 10000 10000 0 -1 4194560 100 0 0 0 4321 1234 0 0 20 0 1 0 12";
  for (auto _ : state) {
    // DoNotOptimize keeps each result live so the parse is not dropped.
    for (const std::string& l : lines) benchmark::DoNotOptimize(parseCPUStatLine(l));
    for (int t = 0; t < kTasks; ++t) benchmark::DoNotOptimize(parseTaskStatLine(task));
  }
}
BENCHMARK(BM_ParseTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orveld::sysload
