/*
 * Runs the plugin on a fixture machine of one chip with two 16-CPU NUMA nodes, together with a
 * fake sampler and fake system facts. The tests check task placement, interrupt writes and log
 * lines. The fixture builds one plugin per test, so every case in a table shares its recorded
 * interrupt CPUs and remembered threads. Placement renders each task's node as text, so
 * expectations read as CPU ranges or node names.
 */
#include "common/log/log_capture_testing.h"
#include "common/schedule/plugins/numaaware/numaaware.h"

#include <algorithm>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/schedule/framework/testing.h"

namespace orveld::schedule::numaaware {
namespace {

using framework::TaskList;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Inclusive range; empty when first > last.
std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// One chip with two NUMA nodes of 16 CPUs: node 0 holds CPUs 0-15.
class NumaawareTest : public ::testing::Test {
 protected:
  NumaawareTest() : fixture_(testing::Machine(1, 2, 16)) {
    facts_.numa_cpus = {{0, Range(0, 15)}, {1, Range(16, 31)}};
    framework::Env env;
    env.topology = &fixture_.tree;
    env.sampler = &sampler_;
    env.facts = &facts_;
    plugin_ = std::make_unique<NumaAware>(env);
  }
  void SetUp() override {
    logs_.Start();
  }
  void TearDown() override { log::ResetForTesting(); }

  static TaskList Tasks(int n) {
    TaskList tasks;
    // Tasks start with no node, so any task a path leaves alone shows as "-". Pids start at 1001
    // to match the thread table of the busy-task test.
    for (int i = 0; i < n; ++i) tasks.push_back({nullptr, static_cast<std::uint64_t>(1001 + i)});
    return tasks;
  }
  // "cpu4", "numa0", "chip0", "root" or "-" per task.
  static std::vector<std::string> Placement(const TaskList& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) {
      if (t.node == nullptr) {
        out.push_back("-");
        continue;
      }
      // Indexes the names by the node's type value; the root type is checked first.
      static const char* names[] = {"cpu", "core", "cluster", "numa", "chip", "root"};
      out.push_back(t.node->Type() == topology::TopoTypeAll
                        ? "root"
                        : fmt::format("{}{}", names[t.node->Type()], t.node->ID()));
    }
    return out;
  }
  static std::vector<std::string> Cpus(std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<std::string> out;
    for (auto [a, b] : ranges) {
      for (int c = a; c <= b; ++c) out.push_back(fmt::format("cpu{}", c));
    }
    return out;
  }
  static std::vector<std::string> All(int n, const std::string& name) {
    return std::vector<std::string>(n, name);
  }
  bool Logged(const std::string& text) { return logs_.Logged(text); }
  // Interrupts 24-27 already on CPUs 0-3 of node 0: I = 4, no rebinding.
  void IrqsOnFirstFour() {
    facts_.irqs = {24, 25, 26, 27};
    facts_.irq_cpu = {{24, 0}, {25, 1}, {26, 2}, {27, 3}};
    TaskList none;
    // The four CPUs are distinct and inside node 0's range 0-15, so the first loop keeps them and
    // no affinity is written.
    plugin_->PickNodesforPids(none);
    ASSERT_TRUE(plugin_->IrqCpus());
    ASSERT_EQ(plugin_->IrqCpus()->size(), 4u);
  }
  // Every CPU idle; `irq` on CPU 0, so b = irq * 100 * 32 / (4 * 32768).
  void Loads(std::int64_t irq) {
    // Every CPU is reset, so load from an earlier case does not carry into the next.
    for (auto* cpu : fixture_.tree.TypeList(topology::TopoTypeCPU)) {
      cpu->SetIdle(1024);
      cpu->SetIrq(0);
    }
    fixture_.tree.TypeList(topology::TopoTypeCPU)[0]->SetIrq(irq);
  }

  testing::FixtureTree fixture_;
  testing::FakeSampler sampler_;
  testing::FakeFacts facts_;
  std::unique_ptr<NumaAware> plugin_;
  log::LogCapture logs_;
};

// Node 0 is narrowed to CPUs 8-15 in every case. A repeated CPU (9 twice) or one below 8 (CPU 3)
// rebinds all four interrupts to 8-11 in order. An absent binding is left out of the recorded set.
// When irq 25's write fails, CPU 9 passes to irq 26.
TEST_F(NumaawareTest, FirstTickKeepsOrSpreadsInterrupts) {
  struct Case {
    std::string name;
    std::map<int, int> irq_cpu;  // current binding; absent: unreadable
    std::set<int> failing;
    std::vector<std::pair<int, int>> writes;
    std::vector<int> cpus;
  } cases[] = {
      {"distinct cpus in range stay", {{24, 8}, {25, 9}, {26, 10}, {27, 11}}, {}, {}, {8, 9, 10, 11}},
      {"shared cpu rebinds all", {{24, 8}, {25, 9}, {26, 9}, {27, 11}}, {},
       {{24, 8}, {25, 9}, {26, 10}, {27, 11}}, {8, 9, 10, 11}},
      {"cpu outside the node rebinds", {{24, 3}, {25, 9}, {26, 10}, {27, 11}}, {},
       {{24, 8}, {25, 9}, {26, 10}, {27, 11}}, {8, 9, 10, 11}},
      {"unreadable affinity passed over", {{24, 8}, {26, 10}, {27, 11}}, {}, {}, {8, 10, 11}},
      {"failed write keeps its cpu for the next", {{24, 9}, {25, 9}, {26, 9}, {27, 9}}, {25},
       {{24, 8}, {26, 9}, {27, 10}}, {8, 9, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facts_.numa_cpus[0] = Range(8, 15);
    facts_.irqs = {24, 25, 26, 27};
    facts_.irq_cpu = c.irq_cpu;
    facts_.failing_irqs = c.failing;
    facts_.irq_writes.clear();
    TaskList tasks = Tasks(2);
    // Each call empties the recorded set again, so one case's CPUs do not leak into the next.
    plugin_->PickNodesforPids(tasks);
    EXPECT_EQ(facts_.irq_writes, c.writes);
    ASSERT_TRUE(plugin_->IrqCpus());
    std::vector<int> cpus;
    for (auto [cpu, on] : *plugin_->IrqCpus()) cpus.push_back(cpu);
    EXPECT_EQ(cpus, c.cpus);
    // Spreading interrupts never places tasks.
    EXPECT_THAT(Placement(tasks), ElementsAre("-", "-"));
  }
  EXPECT_TRUE(Logged("[numaaware]the network bind cpus: map[8:true 9:true 10:true 11:true]"));
  EXPECT_TRUE(Logged("[numaaware]network: eth0, irqs: [24 25 26 27], numaId: 0, cpus: [8 9 10 11 12 13 14 15]"));
  EXPECT_TRUE(Logged("write irq 25 failed"));
}

TEST_F(NumaawareTest, MoreInterruptsThanCpusLeavesTheRestAlone) {
  // Two node CPUs for three interrupts. CPU 0 lies outside 8-9, so all three rebind: irq 1 gets 8,
  // irq 2 gets 9, and irq 3 is warned about and never written.
  facts_.numa_cpus[0] = Range(8, 9);
  facts_.irqs = {1, 2, 3};
  facts_.irq_cpu = {{1, 0}, {2, 0}, {3, 0}};
  TaskList none;
  plugin_->PickNodesforPids(none);
  EXPECT_THAT(facts_.irq_writes, ElementsAre(Pair(1, 8), Pair(2, 9)));
}

// Each case breaks one fact, runs both entry points and then restores the facts. With c = 30 and
// three tasks, intact facts would place them, so the "-" placements show the early stop. "no cpus"
// points the device at node 5, which has no CPU list.
TEST_F(NumaawareTest, MissingFactsEndTheCallWithoutPlacing) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeFacts&)> breakit;
    std::string log;
  } cases[] = {
      {"no system", [](auto& f) { f.available = false; }, "[numaaware]failed to get system instance"},
      {"no irqs", [](auto& f) { f.irqs_ok = false; },
       "[numaaware]failed to get irqs for network: eth0"},
      {"no numa", [](auto& f) { f.device_numa = -1; },
       "[numaaware]failed to get numa for network: eth0"},
      {"no cpus", [](auto& f) { f.device_numa = 5; }, "[numaaware]failed to get cpus for numa: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeFacts saved = facts_;
    c.breakit(facts_);
    logs_.Clear();
    TaskList tasks = Tasks(3);
    plugin_->PickNodesforPids(tasks);
    sampler_.task_percent = 30;
    plugin_->Postprocessing(tasks);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_THAT(Placement(tasks), ElementsAre("-", "-", "-"));
    EXPECT_THAT(facts_.irq_writes, IsEmpty());
    facts_ = saved;
  }
}

TEST_F(NumaawareTest, LaterTicksChooseNodesFromLoad) {
  IrqsOnFirstFour();
  // Here I = 4, n = 16 and k = 2. 14 tasks need 18 CPUs; at b + c = 60 they share 14 + 4 - 16 = 2
  // interrupt CPUs (0 and 1), but at b = 60 the sum reaches 110 and they take the chip's free CPUs
  // 4-17. c = 110 is not above the threshold, so tasks take single CPUs. c = 2000 needs 25 and
  // takes the chip; c = 3000 needs 35 and takes the root.
  struct Case {
    std::string name;
    int tasks;
    std::int64_t c;    // task cpu percent
    std::int64_t irq;  // root irq: 410 gives b = 10, 2458 gives b = 60
    std::vector<std::string> placement;
  } cases[] = {
      {"free cpus of the numa node", 10, 30, 0, Cpus({{4, 13}})},
      {"shares two irq cpus", 14, 50, 410, Cpus({{0, 1}, {4, 15}})},
      {"busy irqs: free cpus of the chip", 14, 50, 2458, Cpus({{4, 17}})},
      {"chip without sharing", 20, 30, 0, Cpus({{4, 23}})},
      {"chip sharing two irq cpus", 30, 30, 0, Cpus({{0, 1}, {4, 31}})},
      {"too many tasks: root", 40, 30, 0, All(40, "root")},
      {"busy machine: root", 30, 80, 1640, All(30, "root")},
      {"c = 110 stays per cpu", 3, 110, 0, Cpus({{4, 6}})},
      {"c = 111 goes to the numa node", 3, 111, 0, All(3, "numa0")},
      {"c = 250 goes to the numa node", 3, 250, 0, All(3, "numa0")},
      {"need beyond the node: chip", 1, 2000, 0, All(1, "chip0")},
      {"need beyond the chip: root", 1, 3000, 0, All(1, "root")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loads runs again for each case, so b follows that case's irq value.
    Loads(c.irq);
    sampler_.task_percent = c.c;
    TaskList tasks = Tasks(c.tasks);
    plugin_->Postprocessing(tasks);
    EXPECT_EQ(Placement(tasks), c.placement);
  }
  // Type 3 is the NUMA type, matching index 3 of Placement's name table.
  EXPECT_TRUE(Logged("[numaaware]node type 3"));
  EXPECT_TRUE(Logged("[numaaware]irq percent: 10, task cpu percent: 50"));
  EXPECT_TRUE(Logged("BalanceNode in numaaware plugin"));
}

// At c = 250, busy tasks pull in their threads. 1001 lists itself, 1002 and the non-numeric "x";
// 1003 lists itself, 1004 and 1002 again; 1005 has no thread list and only logs. So 1002 and 1004
// are appended once, in discovery order, and need = 2 + 4 + 1 = 7 ≤ 16 puts all five on NUMA node
// 0.
TEST_F(NumaawareTest, BusyTasksBringTheirThreadsOnce) {
  IrqsOnFirstFour();
  Loads(0);
  facts_.threads = {{1001, {"1001", "1002", "x"}}, {1003, {"1003", "1004", "1002"}}};
  sampler_.task_percent = 250;
  TaskList tasks = {{nullptr, 1001}, {nullptr, 1003}, {nullptr, 1005}};
  plugin_->Postprocessing(tasks);
  std::vector<std::uint64_t> pids;
  for (const auto& t : tasks) pids.push_back(t.Pid);
  EXPECT_THAT(pids, ElementsAre(1001, 1003, 1005, 1002, 1004));
  EXPECT_EQ(Placement(tasks), All(5, "numa0"));
  EXPECT_TRUE(Logged("open /proc/1005/task"));
  EXPECT_TRUE(Logged(R"(strconv.ParseUint: parsing \"x\": invalid syntax)"));

  // The second call finds every thread already listed or remembered, so nothing is appended.
  plugin_->Postprocessing(tasks);
  EXPECT_EQ(tasks.size(), 5u);
}

TEST_F(NumaawareTest, EmptyTaskListDoesNothing) {
  TaskList tasks;
  plugin_->Postprocessing(tasks);
  // The BalanceNode line is written only after placement, so its absence shows the early return.
  EXPECT_FALSE(Logged("BalanceNode"));
  EXPECT_EQ(plugin_->Name(), "numaaware");
}

}  // namespace
}  // namespace orveld::schedule::numaaware
