#include "common/sysload/sysload.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/topology/sysfs_fixture.h"
#include "common/topology/topology.h"

namespace orveld::sysload {
namespace {

using namespace std::chrono_literals;
using topology::testing::TempTree;

// Ten time columns: user nice system idle iowait irq softirq steal guest guest_nice.
std::string CpuLine(int cpu, std::array<uint64_t, 10> t) {
  return fmt::format("cpu{} {} {} {} {} {} {} {} {} {} {}\n", cpu, t[0], t[1], t[2], t[3], t[4],
                     t[5], t[6], t[7], t[8], t[9]);
}

std::string StatText(int ncpus, const std::array<uint64_t, 10>& t,
                     const std::string& extra = "") {
  std::string text = "cpu  9 9 9 9 9 9 9 9 9 9\n";
  for (int c = 0; c < ncpus; ++c) text += CpuLine(c, t);
  text += extra;
  text += "intr 1234 0 0 0\nctxt 99\n";
  return text;
}

std::string TaskStat(int pid, const std::string& comm, uint64_t utime, uint64_t stime) {
  return fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 1 0 12 3000 200\n",
                     pid, comm, pid, pid, utime, stime);
}

class SysloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.Write("sys/devices/system/cpu/possible", "0-7\n");
    log::SetOutputForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override { log::ResetForTesting(); }

  /// A sampler of the fixture's tree; its clock reads now_ unless given one.
  SystemLoad Make(Clock clock = {}) {
    SampleOptions o;
    o.proc_root = fs_.root() + "/proc/";
    o.sys_root = fs_.root() + "/sys";
    o.clock_ticks = 100;
    o.clock = clock ? std::move(clock) : Clock([this] { return now_; });
    return SystemLoad(std::move(o));
  }
  void Stat(const std::string& text) { fs_.Write("proc/stat", text); }
  void Task(uint64_t tid, int tgid, const std::string& stat_text) {
    fs_.Write(fmt::format("proc/{}/status", tid),
              fmt::format("Name:\tx\nUmask:\t0022\nState:\tS\nTgid:\t{}\nNgid:\t0\nPid:\t{}\n", tgid, tid));
    if (!stat_text.empty()) fs_.Write(fmt::format("proc/{}/stat", tgid), stat_text);
  }
  int ErrorsContaining(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : logs_) {
      if (l.find("level=error") != std::string::npos && l.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  TempTree fs_;
  std::chrono::nanoseconds now_ = 1000s;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(SysloadTest, CpuRatesFromTwoSamples) {
  Stat(StatText(8, {1000, 10, 200, 5000, 7, 30, 40, 0, 0, 0}));
  SystemLoad s = Make();
  s.Init();
  ASSERT_EQ(s.CpuSlots(), 8u);
  EXPECT_EQ(s.GetCPULoad(2), (CPURates{0, 0, 0}));  // no rates before a second sample
  EXPECT_EQ(s.Slot(2).last.Fields[CPUStatUser], 1000u);

  now_ += 10s;  // T = 10 s * 100 ticks
  Stat(StatText(8, {1500, 10, 300, 5500, 7, 40, 60, 0, 0, 0}));
  s.Update();
  const auto& f = s.Slot(3).stat.Fields;
  EXPECT_EQ(f[CPUStatCPU], 3u);
  EXPECT_EQ(f[CPUStatUser], 512u);
  EXPECT_EQ(f[CPUStatIdle], 512u);
  EXPECT_EQ(f[CPUStatSystem], 102u);
  // load: user 512 + system 102 + irq 10 + softirq 20 (each *1024/1000)
  EXPECT_EQ(s.GetCPULoad(3), (CPURates{512 + 102 + 10 + 20, 512, 10 + 20}));

  // Under a second later: rates stay, the raw sample is replaced.
  now_ += 600ms;
  Stat(StatText(8, {9000, 10, 300, 9000, 7, 40, 60, 0, 0, 0}));
  s.Update();
  EXPECT_EQ(s.Slot(3).stat.Fields[CPUStatUser], 512u);
  EXPECT_EQ(s.Slot(3).last.Fields[CPUStatUser], 9000u);

  // Whole seconds only: 1.6 s since the last raw sample counts as 1 s.
  now_ += 1s;
  Stat(StatText(8, {9100, 10, 300, 9000, 7, 40, 60, 0, 0, 0}));
  s.Update();
  EXPECT_EQ(s.Slot(3).stat.Fields[CPUStatUser], 100u * 1024 / 100);
}

TEST_F(SysloadTest, CounterGoingBackwardsGivesZero) {
  Stat(StatText(2, {1000, 0, 0, 1000, 0, 0, 0, 0, 0, 0}));
  SystemLoad s = Make();
  s.Init();
  now_ += 10s;
  Stat(StatText(2, {400, 0, 0, 1500, 0, 0, 0, 0, 0, 0}));
  s.Update();
  EXPECT_EQ(s.GetCPULoad(1), (CPURates{0, 512, 0}));
}

TEST_F(SysloadTest, WhichLinesAreStored) {
  const std::array<uint64_t, 10> t = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::string text = "cpu  777 0 0 0 0 0 0 0 0 0\n" + CpuLine(1, t) + CpuLine(12, t) +
                     "cpuX 1 2 3 4 5 6 7 8 9 10\n" + "cpu4 1 2 3 oops 5 6 7 8 9 10\n" +
                     "cpu5 1 2 3\n" + "intr 5 5\n" + CpuLine(6, t);
  Stat(text);
  SystemLoad s = Make();
  s.Init();
  EXPECT_EQ(s.Slot(0).last.Fields[CPUStatUser], 0u);  // the all-CPU line is not CPU 0
  EXPECT_EQ(s.Slot(1).last.Fields[CPUStatUser], 1u);
  EXPECT_EQ(s.Slot(4).last.Fields[CPUStatUser], 0u);
  EXPECT_EQ(s.Slot(5).last.Fields[CPUStatUser], 0u);
  EXPECT_EQ(s.Slot(6).last.Fields[CPUStatUser], 0u);  // after the first non-CPU line
  EXPECT_EQ(ErrorsContaining("convert cpu number from X failed"), 1);
  EXPECT_EQ(ErrorsContaining("convert cpu user time from oops failed"), 1);
  EXPECT_EQ(ErrorsContaining("convert cpu user time from  failed"), 1);
}

TEST_F(SysloadTest, MissingStatFileChangesNothing) {
  Stat(StatText(8, {100, 0, 0, 100, 0, 0, 0, 0, 0, 0}));
  SystemLoad s = Make();
  s.Init();
  fs_.Remove("proc/stat");
  now_ += 10s;
  s.Update();
  EXPECT_EQ(s.Slot(0).last.Fields[CPUStatUser], 100u);
  EXPECT_EQ(ErrorsContaining("/proc/stat: no such file or directory"), 1);
}

TEST_F(SysloadTest, CpuSlotsAndClear) {
  Stat(StatText(8, {100, 0, 0, 100, 0, 0, 0, 0, 0, 0}));
  SystemLoad s = Make();
  s.Init();
  now_ += 10s;
  Stat(StatText(8, {600, 0, 0, 600, 0, 0, 0, 0, 0, 0}));
  s.Update();
  for (int cpu : {-1, 8, 100}) EXPECT_EQ(s.GetCPULoad(cpu), (CPURates{0, 0, 0})) << cpu;
  EXPECT_EQ(s.GetCPULoad(7), (CPURates{512, 512, 0}));
  s.ClearCPULoad(7);
  s.ClearCPULoad(8);
  EXPECT_EQ(s.GetCPULoad(7), (CPURates{0, 0, 0}));
  EXPECT_EQ(s.Slot(7).last.Fields[CPUStatUser], 0u);
  EXPECT_EQ(s.GetCPULoad(6), (CPURates{512, 512, 0}));
}

TEST_F(SysloadTest, TaskLoadFollowsItsProcess) {
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Task(100, 100, TaskStat(100, "worker", 1000, 500));
  Task(101, 100, "");  // a thread of process 100
  Task(200, 200, TaskStat(200, "a b) (c", 10, 0));
  SystemLoad s = Make();
  s.Init();
  s.AddTask(101);
  s.AddTask(200);
  ASSERT_EQ(s.Tasks().size(), 2u);
  EXPECT_EQ(s.Tasks()[0].usage.user, 1000u);
  EXPECT_EQ(s.Tasks()[0].usage.system, 500u);
  EXPECT_EQ(s.GetTaskLoad(101), 0);

  now_ += 10s;
  Task(100, 100, TaskStat(100, "worker", 1700, 800));  // +1000 ticks over 1000
  Task(200, 200, TaskStat(200, "a b) (c", 510, 0));
  s.Update();
  EXPECT_EQ(s.GetTaskLoad(101), 1024);
  EXPECT_EQ(s.GetTaskLoad(200), 512);
  EXPECT_EQ(s.GetTaskLoad(999), 0);

  // Under a second: nothing changes, not even the stored times.
  now_ += 500ms;
  Task(100, 100, TaskStat(100, "worker", 9000, 800));
  s.Update();
  EXPECT_EQ(s.GetTaskLoad(101), 1024);
  EXPECT_EQ(s.Tasks()[0].usage.user, 1700u);

  // Times that went back count as no use.
  now_ += 10s;
  Task(100, 100, TaskStat(100, "worker", 10, 10));
  s.Update();
  EXPECT_EQ(s.GetTaskLoad(101), 0);
  EXPECT_EQ(s.Tasks()[0].usage.user, 10u);

  s.RemoveTask(101);
  s.RemoveTask(101);
  ASSERT_EQ(s.Tasks().size(), 1u);
  EXPECT_EQ(s.Tasks()[0].id, 200u);
}

// Counts the opens of one file from the moment it is made. Closes are
// watched too: inotify folds an event into an unread one just like it.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
  }
  ~OpenCounter() { ::close(fd_); }
  /// The opens since the last call.
  int Take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++n;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// Every thread is given its whole process's figures, and the kernel sums the
// process's threads at each read of its stat file: one read per process per
// update keeps a tick over many threads linear in them.
TEST_F(SysloadTest, ThreadsOfOneProcessShareOneReadOfItsStat) {
  constexpr uint64_t kBig = 500, kThreads = 200, kSmall = 900;
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Task(kBig, kBig, TaskStat(kBig, "db", 1000, 0));
  for (uint64_t tid = kBig + 1; tid < kBig + kThreads; ++tid) Task(tid, kBig, "");
  Task(kSmall, kSmall, TaskStat(kSmall, "w", 0, 0));
  Task(kSmall + 1, kSmall, "");
  OpenCounter big(fs_.root() + fmt::format("/proc/{}/stat", kBig));
  OpenCounter small(fs_.root() + fmt::format("/proc/{}/stat", kSmall));
  SystemLoad s = Make();
  s.Init();
  // Threads of the two processes interleaved, the big one's listed twice.
  for (uint64_t i = 0; i < kThreads; ++i) {
    s.AddTask(kBig + i);
    if (i < 2) s.AddTask(kSmall + i);
  }
  s.AddTask(kBig + 7);
  EXPECT_EQ(big.Take(), 1);
  EXPECT_EQ(small.Take(), 1);
  ASSERT_EQ(s.Tasks().size(), kThreads + 3);
  for (const TaskLoad& t : s.Tasks()) {
    EXPECT_EQ(t.usage.user, t.id >= kSmall ? 0u : 1000u) << t.id;
  }

  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    now_ += 10s;
    Task(kBig, kBig, TaskStat(kBig, "db", 1000 + round * 2000, 0));  // two CPUs busy
    Task(kSmall, kSmall, TaskStat(kSmall, "w", round * 500, 0));     // half a CPU
    big.Take();
    small.Take();
    s.Update();
    EXPECT_EQ(big.Take(), 1);
    EXPECT_EQ(small.Take(), 1);
    for (const TaskLoad& t : s.Tasks()) {
      EXPECT_EQ(t.usage.load, t.id >= kSmall ? 512 : 2048) << t.id;
    }
  }

  // A process whose stat file does not parse: each of its watched threads
  // logs the failure and keeps its figures; the file is still read once.
  now_ += 10s;
  fs_.Write(fmt::format("proc/{}/stat", kSmall), "900 (w) S 1 2 3 4 5 6 7 8 9 10 ab 0\n");
  small.Take();
  s.Update();
  EXPECT_EQ(small.Take(), 1);
  EXPECT_EQ(ErrorsContaining("convert task user time from ab failed"), 2);
  EXPECT_EQ(s.GetTaskLoad(kSmall + 1), 512);
}

// A thread added after its process was read is given those figures, and
// its rate is taken from the time they were read, not from its own adding:
// every thread of the process then shows the process's one rate. Process 600
// uses 1100 ticks in the 11 s from its first read to the update (1024).
TEST_F(SysloadTest, LaterThreadsAreTimedFromTheirProcesssRead) {
  struct Case {
    std::string name;
    // Seconds between adding each thread, and the thread added next.
    std::vector<std::pair<std::chrono::seconds, uint64_t>> adds;
  };
  const std::vector<Case> cases = {
      {"second thread 1 s later", {{0s, 601}, {1s, 602}}},
      {"main thread last", {{0s, 602}, {1s, 601}, {4s, 600}}},
      {"one thread twice", {{0s, 601}, {1s, 601}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = 1000s;
    Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Task(600, 600, TaskStat(600, "app", 1000, 0));
    Task(601, 600, "");
    Task(602, 600, "");
    SystemLoad s = Make();
    s.Init();
    for (const auto& [wait, tid] : c.adds) {
      now_ += wait;
      s.AddTask(tid);
    }
    for (const TaskLoad& t : s.Tasks()) EXPECT_EQ(t.usage.lastUpdate, 1000s) << t.id;

    now_ = 1011s;
    Task(600, 600, TaskStat(600, "app", 1600, 500));
    s.Update();
    std::vector<int64_t> loads;
    for (const TaskLoad& t : s.Tasks()) loads.push_back(t.usage.load);
    EXPECT_EQ(loads, std::vector<int64_t>(c.adds.size(), 1024));
  }
}

// The clock moves on between reads within one update too: a thread served
// its process's figures later in the same pass is timed from that read.
TEST_F(SysloadTest, UpdateTimesThreadsFromTheirProcesssRead) {
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Task(700, 700, TaskStat(700, "a", 0, 0));
  Task(701, 700, "");
  Task(800, 800, TaskStat(800, "b", 0, 0));
  std::chrono::nanoseconds t = 0s;
  SystemLoad s = Make([&t] { return t += 1s; });  // each reading 1 s after the last
  s.Init();
  for (uint64_t tid : {700, 800, 701}) s.AddTask(tid);
  s.RemoveTask(800);  // the pass now serves 701 right after reading 700
  t += 9s;
  Task(700, 700, TaskStat(700, "a", 1200, 0));
  s.Update();
  ASSERT_EQ(s.Tasks().size(), 2u);
  // 1200 ticks in the 12 s between process 700's two reads.
  EXPECT_EQ(s.Tasks()[0].usage.load, 1024);
  EXPECT_EQ(s.Tasks()[1].usage.load, 1024);
  EXPECT_EQ(s.Tasks()[0].usage.lastUpdate, s.Tasks()[1].usage.lastUpdate);
}

TEST_F(SysloadTest, RemoveTasksTakesOneEntryPerListedId) {
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  SystemLoad s = Make();
  s.Init();
  for (uint64_t tid : {1, 2, 1, 3, 2, 1}) s.AddTask(tid);
  const uint64_t gone[] = {1, 2, 1, 9};
  s.RemoveTasks(gone);
  std::vector<uint64_t> ids;
  for (const TaskLoad& t : s.Tasks()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 2, 1}));
}

TEST_F(SysloadTest, EndedTaskKeepsItsLoadAndLogsEveryUpdate) {
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Task(300, 300, TaskStat(300, "w", 0, 0));
  Task(301, 301, "");  // status names a process whose stat file is gone
  fs_.Write("proc/302/status", "Name:\tx\nPid:\t302\n");
  SystemLoad s = Make();
  s.Init();
  s.AddTask(300);
  s.AddTask(301);
  s.AddTask(302);
  EXPECT_EQ(ErrorsContaining("can not find Tgid from status file"), 1);
  now_ += 10s;
  Task(300, 300, TaskStat(300, "w", 1000, 0));
  s.Update();
  ASSERT_EQ(s.GetTaskLoad(300), 1024);

  fs_.Remove("proc/300/status");
  for (int i = 0; i < 3; ++i) {
    now_ += 10s;
    s.Update();
  }
  EXPECT_EQ(s.GetTaskLoad(300), 1024);
  EXPECT_EQ(ErrorsContaining("/proc/300/status: no such file or directory"), 3);
  EXPECT_EQ(ErrorsContaining("can not find Tgid from status file"), 5);  // at AddTask and each of 4 updates
  EXPECT_EQ(s.GetTaskLoad(301), 0);
}

// A first sample that could not be read does not turn a process's whole
// lifetime of CPU time into one interval's load later.
TEST_F(SysloadTest, TaskWithoutFirstSampleStartsAtItsNextRead) {
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  SystemLoad s = Make();
  s.Init();
  s.AddTask(400);
  Task(400, 400, TaskStat(400, "late", 50000, 0));
  now_ += 10s;
  s.Update();
  EXPECT_EQ(s.GetTaskLoad(400), 0);
  now_ += 10s;
  Task(400, 400, TaskStat(400, "late", 50500, 0));
  s.Update();
  EXPECT_EQ(s.GetTaskLoad(400), 512);
}

TEST(SysloadParse, TaskStatLine) {
  struct Case {
    std::string text;
    uint64_t user, system;
    std::string error;
  };
  const std::vector<Case> cases = {
      {TaskStat(7, "bash", 11, 22), 11, 22, ""},
      {TaskStat(7, "Web Content", 11, 22), 11, 22, ""},
      {TaskStat(7, ") ) (x", 11, 22), 11, 22, ""},
      {"7 (x) S 1 2 3 4 5 6 7 8 9 10 ab 22", 0, 0, "convert task user time from ab failed"},
      {"7 (x) S 1 2 3 4 5 6 7 8 9 10 11 -3", 0, 0, "convert task system time from -3 failed"},
      {"7 (x) S 1 2", 0, 0, "convert task user time from  failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseTaskStatLine(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->first, c.user);
      EXPECT_EQ(r->second, c.system);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SysloadParse, CpuStatLine) {
  auto ok = parseCPUStatLine("cpu17 1 2 3 4 5 6 7 8 9 18446744073709551615");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Fields[CPUStatCPU], 17u);
  EXPECT_EQ(ok->Fields[CPUStatSoftirq], 7u);
  EXPECT_EQ(ok->Fields[CPUStatGuestNice], UINT64_MAX);
  struct Case {
    std::string line, error;
  };
  const std::vector<Case> bad = {
      {"cpu 1 2 3 4 5 6 7 8 9 10", "convert cpu number from  failed"},
      {"cpu-1 1 2 3 4 5 6 7 8 9 10", "convert cpu number from -1 failed"},
      {"cpu1 1 2 3 4 5 6 7 8 9 1x", "convert cpu user time from 1x failed"},
      {"cpu1 1 2 3 4 5 6 7 8 9 18446744073709551616",
       "convert cpu user time from 18446744073709551616 failed"},
  };
  for (const Case& c : bad) {
    auto r = parseCPUStatLine(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(SysloadTest, TaskCpuPercentAgainstTheTree) {
  fs_.WriteCpus("0-7", topology::testing::EightCpuMachine());
  topology::TopoTree tree;
  tree.InitTopo({.sys_root = fs_.root()});
  Stat(StatText(8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Task(10, 10, TaskStat(10, "a", 0, 0));
  Task(11, 11, TaskStat(11, "b", 0, 0));
  SystemLoad s = Make();
  s.Init();
  EXPECT_EQ(s.GetTaskCpuPercent(tree), 0);  // no tasks
  s.AddTask(10);
  s.AddTask(11);
  now_ += 10s;
  Task(10, 10, TaskStat(10, "a", 1000, 0));
  Task(11, 11, TaskStat(11, "b", 600, 400));
  s.Update();
  EXPECT_EQ(s.GetTaskCpuPercent(tree), 0);  // the tree has no values yet
  for (topology::TopoNode* cpu : tree.TypeList(topology::TopoTypeCPU)) {
    cpu->SetLoad(512);
    cpu->SetIdle(512);
  }
  EXPECT_EQ(s.GetTaskCpuPercent(tree), 100);  // 2048*100*8 / (2*8192)
}

// The machine's own /proc and /sys, read only.
TEST(SysloadRealProc, SamplesThisMachine) {
  SampleOptions o;
  SystemLoad s(std::move(o));
  s.Init();
  ASSERT_GT(s.CpuSlots(), 0u);
  EXPECT_GT(s.ClockTicks(), 0);
  EXPECT_GT(s.Slot(0).last.Fields[CPUStatIdle] + s.Slot(0).last.Fields[CPUStatUser], 0u);
  s.AddTask(static_cast<uint64_t>(gettid()));
  ASSERT_EQ(s.Tasks().size(), 1u);
  EXPECT_TRUE(s.Tasks()[0].usage.sampled);
  s.Update();
}

}  // namespace
}  // namespace orveld::sysload

namespace orveld::sysload {
namespace {

TEST(SysloadProcessSampler, TakesItsFirstSampleOnce) {
  SystemLoad& s = Sysload();
  EXPECT_EQ(&s, &Sysload());
  EXPECT_GT(s.CpuSlots(), 0u);
  EXPECT_GT(s.ClockTicks(), 0);
}

}  // namespace
}  // namespace orveld::sysload
