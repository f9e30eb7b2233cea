/*
 * GoogleTest checks of the topology tree, each built from a fake sysfs tree that the fixture
 * helpers write into a temporary directory. The cases cover an eight-CPU single-package machine,
 * multi-socket machines, offline and malformed online files, CPUs without NUMA entries, gaps in
 * CPU numbering, interleaved NUMA nodes and unreadable id files. The load tests check how amounts
 * climb from CPUs and are shared down from higher nodes. Standard output is captured where the
 * tree prints its failures, and one test reads the real /sys, skipping when it is absent.
 */
#include "common/topology/topology.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/topology/sysfs_fixture.h"

namespace orveld::topology {
namespace {

using testing::EightCpuMachine;
using testing::FixtureCpu;
using testing::SocketMachine;
using testing::TempTree;

std::vector<int> Ids(const std::vector<TopoNode*>& nodes) {
  std::vector<int> ids;
  for (const TopoNode* n : nodes) ids.push_back(n->ID());
  return ids;
}

std::vector<uint32_t> Cpus(const TopoNode& n) { return n.Mask().Cpus(); }

// Every CPU hangs below one node of each level whose mask holds it.
void ExpectConsistent(TopoTree& tree) {
  for (TopoNode* cpu : tree.TypeList(TopoTypeCPU)) {
    // Parent returns the nearest node of the level at or above the CPU, so a gap in any CPU's
    // chain fails here.
    for (TopoType level = TopoTypeCore; level <= TopoTypeAll; ++level) {
      TopoNode* up = cpu->Parent(level);
      ASSERT_NE(up, nullptr) << "cpu " << cpu->ID() << " level " << level;
      EXPECT_TRUE(up->Mask().IsSet(cpu->ID())) << "cpu " << cpu->ID() << " level " << level;
    }
  }
  for (TopoType level = 0; level < kTopoLevels; ++level) {
    const auto& list = tree.TypeList(level);
    // Each node's typeEle must equal its position, as Attach records it.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->typeEle, i);
  }
}

class TopologyTest : public ::testing::Test {
 protected:
  TopoTree& Build(const std::string& possible, const std::vector<FixtureCpu>& cpus) {
    // Calling Build again writes over the same directory, so files from earlier CPUs remain.
    fs_.WriteCpus(possible, cpus);
    tree_.InitTopo({.sys_root = fs_.root()});
    return tree_;
  }

  TempTree fs_;
  TopoTree tree_;
};

TEST_F(TopologyTest, EightCpuMachine) {
  ::testing::internal::CaptureStdout();
  TopoTree& t = Build("0-7", EightCpuMachine());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // cpu0 without online file is fine

  EXPECT_EQ(Ids(t.TypeList(TopoTypeCPU)), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Thread masks 03, 0c, 30 and c0 pair the CPUs, giving four cores with core_id i/2.
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCore)), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCluster)), (std::vector<int>{0, 1}));
  EXPECT_EQ(Ids(t.TypeList(TopoTypeNUMA)), std::vector<int>{0});
  EXPECT_EQ(Ids(t.TypeList(TopoTypeChip)), std::vector<int>{0});
  ASSERT_EQ(t.TypeList(TopoTypeAll).size(), 1u);
  EXPECT_EQ(t.TypeList(TopoTypeAll)[0], &t.Root());
  EXPECT_EQ(Cpus(t.Root()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(t.CpuCount(), 8);

  const auto& cores = t.TypeList(TopoTypeCore);
  EXPECT_EQ(Cpus(*cores[2]), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(Cpus(*t.TypeList(TopoTypeCluster)[1]), (std::vector<uint32_t>{4, 5, 6, 7}));
  EXPECT_EQ(t.TypeList(TopoTypeCluster)[1]->GetChildSize(), 2);
  // CPU 5's thread mask 30 holds CPUs 4 and 5, the third core created.
  EXPECT_EQ(t.TypeList(TopoTypeCPU)[5]->ParentNode(), cores[2]);
  EXPECT_EQ(t.GetNumaNodeByID(0), t.TypeList(TopoTypeNUMA)[0]);
  EXPECT_EQ(t.GetNumaNodeByID(1), nullptr);
  ExpectConsistent(t);

  // Building again starts from scratch.
  t.InitTopo({.sys_root = fs_.root()});
  // Rebuilding does not duplicate nodes: there are still 8 CPUs and one chip.
  EXPECT_EQ(t.CpuCount(), 8);
  EXPECT_EQ(t.Root().GetChildSize(), 1);
}

TEST_F(TopologyTest, OnlineFileDecidesMembership) {
  auto cpus = EightCpuMachine();
  // CPU 2 goes offline quietly; CPU 3's "x" prints the parse message and also leaves it out.
  cpus[2].online = "0";
  cpus[3].online = "x";
  ::testing::internal::CaptureStdout();
  TopoTree& t = Build("0-7", cpus);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "get cpu online failed parsing \"x\": invalid syntax\n");
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCPU)), (std::vector<int>{0, 1, 4, 5, 6, 7}));
  // Core 1 held CPUs 2 and 3; with both out it is never created, leaving ids 0, 2 and 3.
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCore)), (std::vector<int>{0, 2, 3}));
}

TEST_F(TopologyTest, TwoSocketsTwoNodes) {
  TopoTree& t = Build("0-15", SocketMachine(2, 8));
  EXPECT_EQ(Ids(t.TypeList(TopoTypeChip)), (std::vector<int>{0, 1}));
  EXPECT_EQ(Ids(t.TypeList(TopoTypeNUMA)), (std::vector<int>{0, 1}));
  // Clusters follow CPU numbers: 0-3 and 4-7 on chip 0, 8-11 and 12-15 on chip 1.
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCluster)), (std::vector<int>{0, 1, 2, 3}));
  // core_id repeats across packages, but the thread masks differ, so each of the 16 CPUs gets its
  // own core.
  EXPECT_EQ(t.TypeList(TopoTypeCore).size(), 16u);
  TopoNode* node1 = t.GetNumaNodeByID(1);
  ASSERT_NE(node1, nullptr);
  EXPECT_EQ(node1->Parent(TopoTypeChip), t.TypeList(TopoTypeChip)[1]);
  EXPECT_EQ(node1->Parent(TopoTypeChip)->GetChildSize(), 1);
  EXPECT_EQ(Cpus(*node1).front(), 8u);
  std::vector<TopoNode*> below;
  node1->GetAllCpusForNode(below);
  EXPECT_EQ(Ids(below), (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(t.Root().Mask().Weight(), 16);
  ExpectConsistent(t);
}

TEST_F(TopologyTest, CpuWithoutNodeEntryGetsANumaNodeOfItsChip) {
  auto cpus = SocketMachine(2, 4);
  // CPU 1 is on chip 0; CPUs 5 and 6 are on chip 1.
  cpus[1].node.reset();
  cpus[5].node.reset();
  cpus[6].node.reset();
  TopoTree& t = Build("0-7", cpus);
  EXPECT_EQ(t.CpuCount(), 8);
  ExpectConsistent(t);
  TopoNode* lost1 = t.TypeList(TopoTypeCPU)[1]->Parent(TopoTypeNUMA);
  TopoNode* lost5 = t.TypeList(TopoTypeCPU)[5]->Parent(TopoTypeNUMA);
  EXPECT_EQ(lost1->ID(), -1);
  EXPECT_EQ(lost1->Parent(TopoTypeChip)->ID(), 0);
  EXPECT_EQ(lost5->Parent(TopoTypeChip)->ID(), 1);
  // CPUs 5 and 6 share chip 1's single id -1 node, whose mask holds just them.
  EXPECT_EQ(t.TypeList(TopoTypeCPU)[6]->Parent(TopoTypeNUMA), lost5);
  EXPECT_EQ(Cpus(*lost5), (std::vector<uint32_t>{5, 6}));
  // Nodes with id -1 never enter numaMap.
  EXPECT_EQ(t.GetNumaNodeByID(-1), nullptr);
  // Node 1 keeps the full package mask read from cpumap, including the CPUs that lack the entry.
  EXPECT_EQ(t.GetNumaNodeByID(1)->Mask().Weight(), 4);
}

// CPUs come from the machine's possible list (or, without it, the cpuN
// directories); listed CPUs without a directory are not present.
TEST_F(TopologyTest, HolesInCpuNumbering) {
  struct Case {
    std::string name;
    std::string possible;
    std::vector<int> present;
    std::vector<int> want;
  };
  // In the last case, "638-700" is cut at the mask's limit, and 640 lies beyond it anyway, so 639
  // is the only high CPU left; an empty possible string writes no file and forces the directory
  // scan.
  const std::vector<Case> cases = {
      {"ranges with a gap", "0-1,4-5,9", {0, 1, 4, 5, 9}, {0, 1, 4, 5, 9}},
      {"listed but absent", "0-7", {0, 2, 7}, {0, 2, 7}},
      {"no possible file", "", {0, 3, 12}, {0, 3, 12}},
      {"above the mask's reach", "0-1,638-700", {0, 1, 639, 640}, {0, 1, 639}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree fs;
    std::vector<FixtureCpu> cpus;
    for (int n : c.present) {
      FixtureCpu f;
      f.cpu = n;
      f.core = n;
      // Every CPU claims CPU 0 alone as its siblings, so all share one chip and NUMA node, and the
      // CPUs of each cluster share one core.
      f.core_siblings = "1";
      f.thread_siblings = "1";  // deliberately odd masks must not break building
      f.node_cpumap = "1";
      cpus.push_back(f);
    }
    // A new TempTree for each case keeps one case's files out of the next.
    fs.WriteCpus(c.possible, cpus);
    TopoTree t;
    t.InitTopo({.sys_root = fs.root()});
    EXPECT_EQ(Ids(t.TypeList(TopoTypeCPU)), c.want);
  }
}

TEST(TopologyPossible, ParsesListAndFallsBack) {
  TempTree fs;
  fs.Write("devices/system/cpu/possible", "0-2,5\n");
  EXPECT_EQ(PossibleCpus(fs.root()), (std::vector<int>{0, 1, 2, 5}));
  // A bad list switches to the directory scan, where cpu3 counts and cpufreq does not.
  fs.Write("devices/system/cpu/possible", "garbage\n");
  fs.Write("devices/system/cpu/cpu3/online", "1\n");
  fs.Write("devices/system/cpu/cpufreq/x", "");
  EXPECT_EQ(PossibleCpus(fs.root()), std::vector<int>{3});
}

// NUMA nodes whose CPU numbers interleave: each CPU stays below its own node.
TEST_F(TopologyTest, InterleavedNumaNodes) {
  std::vector<FixtureCpu> cpus;
  for (int i = 0; i < 8; ++i) {
    FixtureCpu c;
    c.cpu = i;
    c.core = i;
    c.core_siblings = "ff";
    c.thread_siblings = fmt::format("{:x}", 1 << i);
    c.node = i % 2;
    // Node 0 holds the even CPUs (55) and node 1 the odd ones (aa), all under one chip.
    c.node_cpumap = i % 2 ? "aa" : "55";
    cpus.push_back(c);
  }
  TopoTree& t = Build("0-7", cpus);
  ExpectConsistent(t);
  // Creation order is CPU 0 (node 0, cluster 0), CPU 1 (node 1, cluster 0), CPU 4 (node 0, cluster
  // 1) and CPU 5 (node 1, cluster 1).
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCluster)), (std::vector<int>{0, 0, 1, 1}));
  // CPU 3 belongs to node 1, whose clusters have ids 0 and 1.
  EXPECT_EQ(Ids(t.TypeList(TopoTypeCPU)[3]->Parent(TopoTypeNUMA)->Children()),
            (std::vector<int>{0, 1}));
}

TEST_F(TopologyTest, UnreadableIdFilesGiveMinusOne) {
  auto cpus = EightCpuMachine();
  fs_.WriteCpus("0-7", cpus);
  fs_.Remove("devices/system/cpu/cpu0/topology/physical_package_id");
  fs_.Write("devices/system/cpu/cpu2/topology/core_id", "two\n");
  ::testing::internal::CaptureStdout();
  tree_.InitTopo({.sys_root = fs_.root()});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("get Id from " + fs_.root() + "/devices/system/cpu/cpu0/topology/physical_package_id failed\n"),
            std::string::npos);
  EXPECT_NE(out.find("cpu2/topology/core_id failed\n"), std::string::npos);
  EXPECT_EQ(tree_.TypeList(TopoTypeChip)[0]->ID(), -1);
  // Core 1, made for CPUs 2 and 3, reads "two" and gets -1; the chip gets -1 because its package
  // file was removed.
  EXPECT_EQ(Ids(tree_.TypeList(TopoTypeCore)), (std::vector<int>{0, -1, 2, 3}));
}

class TopologyLoadTest : public TopologyTest {
 protected:
  void SetUp() override { Build("0-7", EightCpuMachine()); }
  // All eight CPUs are online here, so the list index equals the CPU number.
  TopoNode& Cpu(int n) { return *tree_.TypeList(TopoTypeCPU)[n]; }
  TopoNode& Cluster(int n) { return *tree_.TypeList(TopoTypeCluster)[n]; }
};

TEST_F(TopologyLoadTest, CpuChangesReachEveryAncestor) {
  struct Field {
    const char* name;
    void (TopoNode::*add)(int64_t);
    void (TopoNode::*set)(int64_t);
    void (TopoNode::*sub)(int64_t);
    int64_t (TopoNode::*get)() const;
  };
  const Field fields[] = {
      {"load", &TopoNode::AddLoad, &TopoNode::SetLoad, &TopoNode::SubLoad, &TopoNode::GetLoad},
      {"idle", &TopoNode::AddIdle, &TopoNode::SetIdle, &TopoNode::SubIdle, &TopoNode::GetIdle},
      {"irq", &TopoNode::AddIrq, &TopoNode::SetIrq, &TopoNode::SubIrq, &TopoNode::GetIrq},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    TopoNode& cpu3 = Cpu(3);
    std::vector<TopoNode*> chain;
    for (TopoNode* n = &cpu3; n; n = n->ParentNode()) chain.push_back(n);
    // The chain is CPU, core, cluster, NUMA node, chip and root.
    ASSERT_EQ(chain.size(), 6u);
    (cpu3.*f.add)(100);
    for (TopoNode* n : chain) EXPECT_EQ((n->*f.get)(), 100) << n->Type();
    // CPU 2 shares CPU 3's core but is not on its chain upward, so it stays at zero.
    EXPECT_EQ((Cpu(2).*f.get)(), 0);
    (cpu3.*f.set)(12);
    (cpu3.*f.set)(5);  // lowers the CPU and its ancestors by 7
    for (TopoNode* n : chain) EXPECT_EQ((n->*f.get)(), 5) << n->Type();
    (cpu3.*f.sub)(5);
    for (TopoNode* n : chain) EXPECT_EQ((n->*f.get)(), 0) << n->Type();
  }
}

TEST_F(TopologyLoadTest, NodeAmountsAreSharedOverItsCpus) {
  // 10 / 4 = 2 per CPU with the remainder dropped, so the cluster and the root each see 8.
  Cluster(0).AddLoad(10);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(Cpu(c).GetLoad(), 2);
  EXPECT_EQ(Cluster(0).GetLoad(), 8);
  EXPECT_EQ(tree_.Root().GetLoad(), 8);
  EXPECT_EQ(Cluster(1).GetLoad(), 0);

  // Negative amounts are shared the same way: -800 over eight CPUs gives -100 each.
  tree_.Root().AddIdle(-800);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(Cpu(c).GetIdle(), -100);
  EXPECT_EQ(tree_.Root().GetIdle(), -800);
}

TEST_F(TopologyTest, ClusterWithMissingCpusReceivesLess) {
  auto cpus = EightCpuMachine();
  cpus[2].online = "0";
  cpus[3].online = "0";
  TopoTree& t = Build("0-7", cpus);
  TopoNode& cluster = *t.TypeList(TopoTypeCluster)[0];
  // The cluster mask comes from the CPU numbers 0-3, not from which CPUs are online, so its weight
  // stays 4.
  EXPECT_EQ(cluster.Mask().Weight(), 4);
  cluster.AddLoad(10);
  EXPECT_EQ(t.TypeList(TopoTypeCPU)[0]->GetLoad(), 2);
  EXPECT_EQ(t.TypeList(TopoTypeCPU)[1]->GetLoad(), 2);
  // Only CPUs 0 and 1 have nodes, so just two shares of 2 reach the cluster.
  EXPECT_EQ(cluster.GetLoad(), 4);
}

TEST_F(TopologyLoadTest, EmptyMaskNodeAddsNothing) {
  // A lone node with an empty mask: Spread returns before it would divide by zero.
  TopoNode lonely;
  lonely.topotype = TopoTypeCore;
  lonely.AddLoad(100);
  lonely.AddIrq(100);
  EXPECT_EQ(lonely.GetLoad(), 0);
  EXPECT_EQ(lonely.GetIrq(), 0);
}

TEST_F(TopologyLoadTest, ParentAndWalks) {
  TopoNode& cpu = Cpu(5);
  EXPECT_EQ(cpu.Parent(TopoTypeNUMA), tree_.GetNumaNodeByID(0));
  EXPECT_EQ(cpu.Parent(TopoTypeCPU), &cpu);
  EXPECT_EQ(cpu.Parent(TopoTypeCluster), &Cluster(1));
  EXPECT_EQ(cpu.Parent(TopoTypeAll), &tree_.Root());
  EXPECT_EQ(tree_.Root().Parent(TopoTypeChip), nullptr);

  using Seen = std::vector<std::pair<TopoType, int>>;
  Seen seen;
  FnCallBack record([&seen](TopoNode& n) { seen.emplace_back(n.Type(), n.ID()); });
  Cluster(1).ForeachChildCall(record);
  // Depth first in child order: cluster 1, core 2 with CPUs 4 and 5, then core 3 with CPUs 6 and
  // 7.
  EXPECT_EQ(seen, (Seen{{2, 1}, {1, 2}, {0, 4}, {0, 5}, {1, 3}, {0, 6}, {0, 7}}));
  seen.clear();
  tree_.ForeachTypeCall(TopoTypeCore, record);
  EXPECT_EQ(seen.size(), 4u);
  seen.clear();
  // 6 equals kTopoLevels, one past the last level, so nothing is visited.
  tree_.ForeachTypeCall(6, record);
  EXPECT_TRUE(seen.empty());

  std::vector<TopoNode*> mine;
  cpu.GetAllCpusForNode(mine);
  EXPECT_EQ(Ids(mine), std::vector<int>{5});
  std::vector<TopoNode*> all;
  tree_.Root().GetAllCpusForNode(all);
  EXPECT_EQ(Ids(all), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(TopologyLoadTest, IrqCpuPercent) {
  EXPECT_EQ(tree_.GetIrqCpuPercent(4), 0);  // no values yet
  for (int c = 0; c < 8; ++c) {
    Cpu(c).AddLoad(512);
    Cpu(c).AddIdle(512);
    Cpu(c).AddIrq(64);
  }
  // 64 per CPU over eight CPUs gives 512 at the root.
  ASSERT_EQ(tree_.Root().GetIrq(), 512);
  EXPECT_EQ(tree_.GetIrqCpuPercent(4), 12);  // 512*100*8 / (4*8192)
  // With n = 1: 512*100*8/8192 = 50.
  EXPECT_EQ(tree_.GetIrqCpuPercent(1), 50);
  EXPECT_EQ(tree_.GetIrqCpuPercent(0), 0);
}

TEST(TopologyLoadInfo, RecordOperationsStayLocal) {
  TopoLoadInfo a{.bindCount = 3, .load = 10, .idle = 0, .irq = 0};
  TopoLoadInfo b{.bindCount = 1, .load = 25, .idle = 0, .irq = 0};
  EXPECT_EQ(a.CompareLoad(b), -15);
  EXPECT_EQ(a.CompareBind(b), 2);
  EXPECT_EQ(a.Weight(), 10);
  // Compare subtracts the level numbers, here 0 - 4.
  EXPECT_EQ(Compare(TopoTypeCPU, TopoTypeChip), -4);
  TopoNode n;
  n.AddBind();
  n.AddBind();
  n.SubBind();
  EXPECT_EQ(n.GetBind(), 1);
}

// The machine's own sysfs, read only.
TEST(TopologyRealSys, BuildsTreeOfOnlineCpus) {
  std::string online;
  // Reads only the first token; an empty result means there is no sysfs CPU directory.
  std::ifstream("/sys/devices/system/cpu/online") >> online;
  if (online.empty()) GTEST_SKIP() << "no sysfs cpu directory";
  TopoTree t;
  t.InitTopo();
  EXPECT_GT(t.CpuCount(), 0);
  EXPECT_GE(t.TypeList(TopoTypeChip).size(), 1u);
  EXPECT_GE(t.TypeList(TopoTypeNUMA).size(), 1u);
  EXPECT_EQ(t.Root().Mask().Weight(), t.CpuCount());
  ExpectConsistent(t);
  // The exact count is checked only on a machine whose online list is 0-7.
  if (online == "0-7") {
    EXPECT_EQ(t.CpuCount(), 8);
  }
}

}  // namespace
}  // namespace orveld::topology
