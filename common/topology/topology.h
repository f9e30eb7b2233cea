// The machine's processor tree (root, chips, NUMA nodes, clusters of four CPU
// numbers, cores, CPUs) read from sysfs, with a load record on every node.
// Built once; afterwards only the one running placement task reads or changes
// it, so nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/cpumask/cpumask.h"

namespace orveld::topology {

/// Level of a node: 0 CPU, 1 core, 2 cluster, 3 NUMA node, 4 chip, 5 root.
using TopoType = uint32_t;
inline constexpr TopoType TopoTypeCPU = 0;
inline constexpr TopoType TopoTypeCore = 1;
inline constexpr TopoType TopoTypeCluster = 2;
inline constexpr TopoType TopoTypeNUMA = 3;
inline constexpr TopoType TopoTypeChip = 4;
inline constexpr TopoType TopoTypeAll = 5;
inline constexpr int kTopoLevels = 6;

/// First level minus the second.
inline int64_t Compare(TopoType a, TopoType b) {
  return static_cast<int64_t>(a) - static_cast<int64_t>(b);
}

/// Load record of one node in the sampler's unit (1024 = one CPU busy).
/// Its own operations touch this record only; propagation is TopoNode's.
struct TopoLoadInfo {
  int64_t bindCount = 0;
  int64_t load = 0;
  int64_t idle = 0;
  int64_t irq = 0;

  int64_t Weight() const { return load; }
  int64_t CompareLoad(const TopoLoadInfo& o) const { return load - o.load; }
  int64_t CompareBind(const TopoLoadInfo& o) const { return bindCount - o.bindCount; }
  void AddLoad(int64_t v) { load += v; }
  void SubLoad(int64_t v) { load -= v; }
  int64_t GetLoad() const { return load; }
  void AddIdle(int64_t v) { idle += v; }
  void SubIdle(int64_t v) { idle -= v; }
  int64_t GetIdle() const { return idle; }
  void AddIrq(int64_t v) { irq += v; }
  void SubIrq(int64_t v) { irq -= v; }
  int64_t GetIrq() const { return irq; }
};

class TopoNode;

/// Visitor handed to the walks over the tree.
class CallBack {
 public:
  virtual ~CallBack();
  virtual void Callback(TopoNode& node) = 0;
};

/// A CallBack that calls `fn` with each node; `fn` is held by value (pass
/// std::ref to walk with a caller's function object).
template <class Fn>
class FnCallBack final : public CallBack {
 public:
  explicit FnCallBack(Fn fn) : fn_(std::move(fn)) {}
  void Callback(TopoNode& node) override { fn_(node); }

 private:
  Fn fn_;
};

/// One node. Nodes are owned by their tree and never move.
class TopoNode {
 public:
  /// Empties the mask, the parent, the children and the attached tasks.
  void Init();

  /// On a CPU: adds v to it and every node above it. On any other node: adds
  /// v / weight(mask) to each CPU node below it (so CPUs of the mask without
  /// a node get nothing); an empty mask adds nothing.
  void AddLoad(int64_t v) { Add(&TopoLoadInfo::load, v); }
  void AddIdle(int64_t v) { Add(&TopoLoadInfo::idle, v); }
  void AddIrq(int64_t v) { Add(&TopoLoadInfo::irq, v); }
  void SubLoad(int64_t v) { AddLoad(-v); }
  void SubIdle(int64_t v) { AddIdle(-v); }
  void SubIrq(int64_t v) { AddIrq(-v); }
  void SetLoad(int64_t v) { AddLoad(v - loadInfo.load); }
  void SetIdle(int64_t v) { AddIdle(v - loadInfo.idle); }
  void SetIrq(int64_t v) { AddIrq(v - loadInfo.irq); }
  int64_t GetLoad() const { return loadInfo.load; }
  int64_t GetIdle() const { return loadInfo.idle; }
  int64_t GetIrq() const { return loadInfo.irq; }
  int64_t GetBind() const { return loadInfo.bindCount; }
  void AddBind() { ++loadInfo.bindCount; }
  void SubBind() { --loadInfo.bindCount; }
  TopoLoadInfo& GetLoadInfo() { return loadInfo; }
  const TopoLoadInfo& GetLoadInfo() const { return loadInfo; }

  int ID() const { return id; }
  TopoType Type() const { return topotype; }
  const cpumask::Cpumask& Mask() const { return mask; }
  cpumask::Cpumask& Mask() { return mask; }
  TopoNode* ParentNode() const { return parent; }
  const std::vector<TopoNode*>& Children() const { return child; }

  /// This node when it is of `level`, else the nearest node above of that
  /// level, else nullptr.
  TopoNode* Parent(TopoType level);
  int GetChildSize() const { return static_cast<int>(child.size()); }
  /// `Callback` on this node, then on every node below, depth first.
  void ForeachChildCall(CallBack& callback);
  /// Appends every CPU node below (depth first, children in order); a CPU
  /// node appends itself.
  void GetAllCpusForNode(std::vector<TopoNode*>& cpus);

  int id = 0;
  TopoType topotype = TopoTypeCPU;
  cpumask::Cpumask mask;
  TopoNode* parent = nullptr;
  TopoLoadInfo loadInfo;
  std::vector<TopoNode*> child;
  /// Index of the node in its level's list.
  size_t typeEle = 0;
  std::vector<uint64_t> AttachTask;

 private:
  void Add(int64_t TopoLoadInfo::*field, int64_t v);
  /// Adds v to the field of this node and of every node above it.
  void AddToCpuChain(int64_t TopoLoadInfo::*field, int64_t v);
  /// Adds v / weight(mask) through AddToCpuChain to each CPU node below.
  void Spread(int64_t TopoLoadInfo::*field, int64_t v);
};

/// Where the tree reads its description; tests point it at a fixture.
struct TopoOptions {
  std::string sys_root = "/sys";
};

/// CPU numbers the machine can ever have, from <sys_root>/devices/system/cpu/
/// possible ("0-7,16-23"); when that file is unusable, the cpuN directories.
std::vector<int> PossibleCpus(const std::string& sys_root = "/sys");

class TopoTree {
 public:
  TopoTree();
  TopoTree(const TopoTree&) = delete;
  TopoTree& operator=(const TopoTree&) = delete;

  /// Builds the tree from scratch. Unreadable files give id -1 or an empty
  /// mask and a line on standard output; building never fails. CPUs are the
  /// machine's possible CPUs below 640 whose directory exists and which are
  /// online (no "online" file means online).
  void InitTopo(const TopoOptions& options = {});

  /// `Callback` on every node of `level` in creation order; other levels
  /// visit nothing.
  void ForeachTypeCall(TopoType level, CallBack& callback);
  /// Interrupt load per interrupt source in percent of one CPU; 0 when n is
  /// 0 or the root has no load and idle yet.
  int64_t GetIrqCpuPercent(int64_t n) const;
  TopoNode* GetNumaNodeByID(int id) const;

  TopoNode& Root() { return root; }
  const TopoNode& Root() const { return root; }
  const std::vector<TopoNode*>& TypeList(TopoType level) const { return typeList.at(level); }
  /// CPUs in the tree, the count the load percentages are taken over.
  int CpuCount() const { return static_cast<int>(typeList[TopoTypeCPU].size()); }

 private:
  TopoNode* NewNode(const cpumask::Cpumask& mask, int id, TopoType level);
  TopoNode* FindChild(TopoNode& parent, TopoType level, const cpumask::Cpumask& mask) const;
  void Attach(TopoNode& node, TopoNode& parent);

  std::array<std::vector<TopoNode*>, kTopoLevels> typeList;
  TopoNode root;
  std::map<int, TopoNode*> numaMap;
  std::deque<TopoNode> nodes_;
};

/// The process-wide tree, built by the schedule manager's creation.
TopoTree& Tree();

void InitTopo(const TopoOptions& options = {});
void ForeachTypeCall(TopoType level, CallBack& callback);
int64_t GetIrqCpuPercent(int64_t n);
TopoNode* GetNumaNodeByID(int id);
inline int getClusterID(int cpu) { return cpu / 4; }

}  // namespace orveld::topology
