/*
 * Tests the powersave strategy in two ways. A table of NUMA load layouts checks which node
 * PickNodesforPids gives every task. A full run through ScheduleManager, with sampled loads and
 * fired ticks, checks the acknowledgement sequence and that CPUs are bound only on the first tick.
 */
#include "common/schedule/plugins/powersave/powersave.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/schedule/framework/testing.h"
#include "common/schedule/manager.h"

namespace orveld::schedule::powersave {
namespace {

using ::testing::ElementsAre;

TEST(Powersave, GathersTasksOnTheLeastLoadedNumaNode) {
  struct Case {
    std::string name;
    int numa_nodes;
    std::vector<std::int64_t> loads;  // per NUMA node, creation order
    int chosen;                       // -1: no node
  } cases[] = {
      {"strictly smaller wins, first of equals stays", 3, {300, 120, 120}, 1},
      {"first when all equal", 3, {5, 5, 5}, 0},
      {"last when it is the least", 3, {9, 8, 7}, 2},
      {"single node whatever its load", 1, {99999}, 0},
      {"no numa node: nothing placed", 0, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = std::make_unique<testing::FixtureTree>(testing::Machine(1, c.numa_nodes, 4));
    topology::TopoTree empty;
    // With zero NUMA nodes the plugin gets a default-constructed tree. Nothing is found, and the
    // tasks must keep their null node.
    topology::TopoTree& tree = c.numa_nodes == 0 ? empty : fixture->tree;
    for (int n = 0; n < c.numa_nodes; ++n) {
      // The whole node's load on its first CPU.
      tree.TypeList(topology::TopoTypeCPU)[n * 4]->SetLoad(c.loads[n]);
    }
    PowerSave plugin(&tree);
    // Both tasks start with no node, so a null node afterwards means nothing was assigned.
    framework::TaskList tasks = {{nullptr, 1}, {nullptr, 2}};
    plugin.PickNodesforPids(tasks);
    for (const auto& t : tasks) {
      if (c.chosen < 0) {
        EXPECT_EQ(t.node, nullptr);
      } else {
        ASSERT_NE(t.node, nullptr);
        EXPECT_EQ(t.node->Type(), topology::TopoTypeNUMA);
        EXPECT_EQ(t.node->ID(), c.chosen);
      }
    }
    // Later ticks keep the first choice.
    auto* before = tasks[0].node;
    plugin.Postprocessing(tasks);
    EXPECT_EQ(tasks[0].node, before);
  }
}

// The whole run: sampled loads pick the node, the first tick binds every
// task to its CPUs, later ticks bind nothing.
TEST(Powersave, RunBindsOnceToTheIdleNode) {
  testing::FixtureTree fixture(testing::Machine(1, 2, 4));
  testing::FakeSampler sampler;
  for (int cpu = 0; cpu < 4; ++cpu) sampler.cpu_load[cpu] = {900, 100, 0};
  for (int cpu = 4; cpu < 8; ++cpu) sampler.cpu_load[cpu] = {100, 900, 0};
  testing::FakeFacts facts;
  testing::RecordingSetter setter;
  testing::TickControl ticks;
  framework::Env env{&fixture.tree, &sampler, &facts, setter.Setter(), ticks.Factory()};
  ScheduleManager manager(env, PidLimits{100000, 100});
  ASSERT_TRUE(manager.Init());

  progress::AckChannel ch;
  auto s = manager.New("powersave", "41,42", {WithChannel(&ch)});
  ASSERT_TRUE(s);
  ASSERT_TRUE(manager.Submit(*s));
  // Start blocks until the run ends, so it runs on its own thread while this thread reads
  // acknowledgements and fires ticks.
  std::thread requester([&] { manager.Start(*s); });
  auto next = [&] {
    auto ack = ch.Get();
    // Once the channel is closed Get returns empty, and the text "closed" then shows up as a
    // mismatch.
    return ack ? ack->name() + "|" + ack->description() : std::string("closed");
  };
  EXPECT_EQ(next(), "Preprocessing|");
  // The first tick chooses the node and binds. It gives a header, one line per pid naming node id
  // 1, and a completion line.
  ticks.Fire();
  std::vector<std::string> first;
  for (int i = 0; i < 4; ++i) first.push_back(next());
  EXPECT_THAT(first, ElementsAre("PickNodesforPids Results:|", "41|type:3 id:1", "42|type:3 id:1",
                                 "bindTaskToTopoNode finished|"));
  // Each of node 0's four CPUs samples 900 first, so 4 * 900 = 3600, while node 1 gets 4 * 100 =
  // 400 and is chosen.
  EXPECT_EQ(fixture.tree.GetNumaNodeByID(0)->GetLoad(), 3600);
  ticks.Fire();
  EXPECT_EQ(next(), "Postprocessing|");
  auto binds = setter.Binds();
  // The count is taken after the second tick, so that tick must have added no binds.
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_THAT(binds[1].cpus, ElementsAre(4, 5, 6, 7));

  // Stop and Close come before join so that the Start call blocked on the requester thread can
  // return.
  manager.Stop();
  ch.Close();
  requester.join();
}

}  // namespace
}  // namespace orveld::schedule::powersave
