/*
 * Builds the processor tree from sysfs texts and moves load amounts through it. InitTopo takes the
 * possible CPU list and skips offline CPUs. For each remaining CPU it finds or creates the chip,
 * NUMA, cluster and core nodes by matching masks among the children of the node just found, then
 * adds a CPU leaf. Nodes live in a deque, so pointers stay valid while the tree grows, and each
 * node is also listed under its level with its index. Changes on a CPU run up its parent chain;
 * changes on a higher node are split evenly over its mask and applied to the CPU leaves below.
 */
#include "common/topology/topology.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/number.h"
#include "common/log/log.h"

namespace orveld::topology {

namespace {

void RemoveAll(std::string& text, char c) { std::erase(text, c); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads one tree with a reusable buffer.
class SysfsReader {
 public:
  explicit SysfsReader(std::string cpu_dir) : cpu_dir_(std::move(cpu_dir)) {}

  std::string CpuPath(int cpu, std::string_view file) const {
    return fmt::format("{}/cpu{}/{}", cpu_dir_, cpu, file);
  }

  std::string NumaPath(int cpu, int numa, std::string_view file) const {
    return fmt::format("{}/cpu{}/node{}/{}", cpu_dir_, cpu, numa, file);
  }

  // A read failure leaves the buffer empty (ReadFileInto clears it), so a missing file ends in the
  // same printed message and -1 as bad text; the test with a removed physical_package_id shows
  // this.
  int IDFromFile(const std::string& path) {
    ReadFileInto(path, buf_);
    RemoveAll(buf_, '\n');
    int id = 0;
    if (!ToNumber(buf_, id)) {
      fmt::print("get Id from {} failed\n", path);
      std::fflush(stdout);
      return -1;
    }
    return id;
  }

  // Masks come as hex words with a comma every 32 bits, such as "00000000,000000ff"; dropping the
  // commas and line ends leaves one hex run for ParseString.
  void MaskFromFile(cpumask::Cpumask& mask, const std::string& path) {
    ReadFileInto(path, buf_);
    RemoveAll(buf_, ',');
    RemoveAll(buf_, '\n');
    (void)mask.ParseString(buf_);
  }

  // A CPU is present when its directory exists; without an "online" file
  // (the boot CPU on most machines) it cannot be taken offline, so it is on.
  bool IsCPUOnline(int cpu) {
    std::string dir = fmt::format("{}/cpu{}", cpu_dir_, cpu);
    if (!IsDirectory(dir)) return false;
    std::string path = dir + "/online";
    int err = ReadFileInto(path, buf_);
    // Only a missing file means online; other open errors, such as a permission failure, are
    // printed and the CPU counts as offline.
    if (err == ENOENT) return true;
    std::string why;
    int value = 0;
    if (err != 0) {
      why = PathError("open", path, err).message();
    } else {
      RemoveAll(buf_, '\n');
      // Any positive number is online; "0" drops the CPU without a message, and text that is no
      // number, such as "x", prints the parse message below.
      if (ToNumber(buf_, value)) return value > 0;
      why = fmt::format("parsing \"{}\": invalid syntax", buf_);
    }
    fmt::print("get cpu online failed {}\n", why);
    std::fflush(stdout);
    return false;
  }

  // The first "node<M>" entry in name order of the CPU's directory.
  int NumaID(int cpu) {
    std::string dir = fmt::format("{}/cpu{}", cpu_dir_, cpu);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    std::string first;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with("node")) continue;
      // readdir order is unspecified, so the least name is kept to make the choice repeatable;
      // names compare as text, so "node10" sorts before "node2".
      if (!found || name < first) {
        first = name;
        found = true;
      }
    }
    ::closedir(d);
    int id = -1;
    // substr(4) drops "node"; a name that is not followed by a number gives -1, the same as having
    // no node entry.
    if (!found || !ToNumber(std::string_view(first).substr(4), id)) return -1;
    return id;
  }

 private:
  std::string cpu_dir_;
  std::string buf_;
};

// "0-3,8,10-11" as a list of CPU numbers; false on anything else.
bool ParseCpuList(std::string_view text, std::vector<int>& cpus) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Trailing line ends and spaces are trimmed first; an empty list counts as a failure, not as an
  // empty set of CPUs.
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item has no comma, so text becomes empty and the loop ends after it.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t dash = item.find('-');
    int lo = 0;
    int hi = 0;
    if (dash == std::string_view::npos) {
      if (!ToNumber(item, lo)) return false;
      hi = lo;
    } else if (!ToNumber(item.substr(0, dash), lo) || !ToNumber(item.substr(dash + 1), hi)) {
      return false;
    }
    // A reversed range such as "5-3" fails the whole list, while a range that runs past kMaxCpus
    // is only cut at that limit.
    if (lo < 0 || hi < lo) return false;
    for (int c = lo; c <= hi && c < cpumask::kMaxCpus; ++c) cpus.push_back(c);
  }
  return true;
}

}  // namespace

CallBack::~CallBack() = default;

void TopoNode::Init() {
  mask.Init();
  parent = nullptr;
  child.clear();
  AttachTask.clear();
}

void TopoNode::AddToCpuChain(int64_t TopoLoadInfo::*field, int64_t v) {
  for (TopoNode* n = this; n != nullptr; n = n->parent) n->loadInfo.*field += v;
}

void TopoNode::Spread(int64_t TopoLoadInfo::*field, int64_t v) {
  const int w = mask.Weight();
  if (w == 0) return;
  // Integer division: 10 over a four-CPU cluster gives 2 per CPU and the remainder is dropped.
  // Each CPU passes its share up its own chain, so this node and its ancestors gain the share
  // times the number of CPU nodes below, which is 8 here.
  const int64_t share = v / w;
  FnCallBack each_cpu([field, share](TopoNode& node) {
    if (node.topotype == TopoTypeCPU) node.AddToCpuChain(field, share);
  });
  ForeachChildCall(each_cpu);
}

void TopoNode::Add(int64_t TopoLoadInfo::*field, int64_t v) {
  if (topotype == TopoTypeCPU) {
    AddToCpuChain(field, v);
  } else {
    Spread(field, v);
  }
}

TopoNode* TopoNode::Parent(TopoType level) {
  for (TopoNode* n = this; n != nullptr; n = n->parent) {
    if (n->topotype == level) return n;
  }
  return nullptr;
}

void TopoNode::ForeachChildCall(CallBack& callback) {
  callback.Callback(*this);
  for (TopoNode* c : child) c->ForeachChildCall(callback);
}

void TopoNode::GetAllCpusForNode(std::vector<TopoNode*>& cpus) {
  if (topotype == TopoTypeCPU) {
    cpus.push_back(this);
    return;
  }
  for (TopoNode* c : child) c->GetAllCpusForNode(cpus);
}

std::vector<int> PossibleCpus(const std::string& sys_root) {
  std::string cpu_dir = sys_root + "/devices/system/cpu";
  std::vector<int> cpus;
  std::string text;
  // The list may name a CPU twice or out of order, so the result is sorted and deduplicated.
  if (ReadFileInto(cpu_dir + "/possible", text) == 0 && ParseCpuList(text, cpus)) {
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
  }
  // A list that failed partway may already have pushed some numbers; they are dropped before the
  // directory scan.
  cpus.clear();
  // Fallback: cpuN directory names. The sign checks reject names such as "cpu+1" and "cpu-1", and
  // names like "cpufreq" do not parse as numbers.
  if (DIR* d = ::opendir(cpu_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      int n = 0;
      if (name.starts_with("cpu") && ToNumber(name.substr(3), n) && n >= 0 &&
          n < cpumask::kMaxCpus && name[3] != '+' && name[3] != '-') {
        cpus.push_back(n);
      }
    }
    ::closedir(d);
  }
  // Directory order is unspecified, so the numbers are sorted.
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

TopoTree::TopoTree() {
  root.topotype = TopoTypeAll;
  root.id = 0;
}

TopoNode* TopoTree::NewNode(const cpumask::Cpumask& mask, int id, TopoType level) {
  // emplace_back on a deque never moves existing elements, so the pointers held in parent, child,
  // typeList and numaMap stay valid as the tree grows.
  TopoNode& node = nodes_.emplace_back();
  node.Init();
  node.mask = mask;
  node.id = id;
  node.topotype = level;
  return &node;
}

TopoNode* TopoTree::FindChild(TopoNode& parent, TopoType level,
                              const cpumask::Cpumask& mask) const {
  // Siblings of one level are told apart only by their mask; the id read from sysfs plays no part
  // in the match.
  for (TopoNode* c : parent.child) {
    if (c->topotype == level && c->mask.IsEqual(mask)) return c;
  }
  return nullptr;
}

void TopoTree::Attach(TopoNode& node, TopoNode& parent) {
  node.parent = &parent;
  parent.child.push_back(&node);
  auto& list = typeList[node.topotype];
  // typeEle is the node's position in its level list; ForeachTypeCall and TypeList keep this
  // order.
  node.typeEle = list.size();
  list.push_back(&node);
}

// Nodes below the chip are looked for among the children of the node just
// found for the CPU, so a CPU always hangs below the nodes whose masks hold
// it, even where the kernel numbers NUMA nodes' CPUs interleaved.
void TopoTree::InitTopo(const TopoOptions& options) {
  // Every list and node is dropped before rebuilding. The root is a member rather than a deque
  // element, so it is reset in place and put back as the first entry of its level.
  for (auto& list : typeList) list.clear();
  nodes_.clear();
  root.Init();
  root.topotype = TopoTypeAll;
  root.id = 0;
  root.loadInfo = {};
  root.typeEle = 0;
  typeList[TopoTypeAll].push_back(&root);
  numaMap.clear();

  std::vector<int> cpus = PossibleCpus(options.sys_root);
  log::Infof("topology: cpuNum:{}\n", cpus.size());
  SysfsReader rd(options.sys_root + "/devices/system/cpu");

  for (int n : cpus) {
    if (!rd.IsCPUOnline(n)) continue;

    cpumask::Cpumask mask;
    rd.MaskFromFile(mask, rd.CpuPath(n, "topology/core_siblings"));
    // CPUs with the same core_siblings mask share a chip; the first of them to arrive supplies its
    // physical_package_id.
    TopoNode* chip = FindChild(root, TopoTypeChip, mask);
    if (chip == nullptr) {
      chip = NewNode(mask, rd.IDFromFile(rd.CpuPath(n, "topology/physical_package_id")),
                     TopoTypeChip);
      Attach(*chip, root);
      // The root's mask is the union of the chip masks as read, so it can include CPUs that were
      // skipped as offline.
      root.mask.Or(chip->mask);
    }

    // A CPU without a node entry joins one NUMA node of id -1 per chip,
    // whose mask gathers those CPUs; it is not reachable by id.
    int numa_id = rd.NumaID(n);
    TopoNode* numa = nullptr;
    if (numa_id >= 0) {
      // One mask object is reused for every level, so it is emptied before each read.
      mask.Init();
      rd.MaskFromFile(mask, rd.NumaPath(n, numa_id, "cpumap"));
      numa = FindChild(*chip, TopoTypeNUMA, mask);
      if (numa == nullptr) {
        numa = NewNode(mask, numa_id, TopoTypeNUMA);
        Attach(*numa, *chip);
        // try_emplace keeps the first node for an id, so a later node with the same id but a
        // different mask is not reachable by id.
        numaMap.try_emplace(numa_id, numa);
      }
    } else {
      // A chip gets at most one id -1 node, because one is created only when the search finds
      // none.
      for (TopoNode* c : chip->child) {
        if (c->id == -1) numa = c;
      }
      if (numa == nullptr) {
        numa = NewNode(cpumask::Cpumask{}, -1, TopoTypeNUMA);
        Attach(*numa, *chip);
      }
      numa->mask.Set(n);
    }

    mask.Init();
    // A cluster is the aligned group of four CPU numbers, whatever sysfs says: CPU 5 gives mask
    // 4-7 and id getClusterID(5) = 1. Offline numbers stay in the mask.
    for (int c = 4 * (n / 4); c < 4 * (n / 4) + 4; ++c) mask.Set(c);
    // The search runs only under this CPU's NUMA node, so interleaved NUMA nodes each get their
    // own cluster with the same id.
    TopoNode* cluster = FindChild(*numa, TopoTypeCluster, mask);
    if (cluster == nullptr) {
      cluster = NewNode(mask, getClusterID(n), TopoTypeCluster);
      Attach(*cluster, *numa);
    }

    mask.Init();
    rd.MaskFromFile(mask, rd.CpuPath(n, "topology/thread_siblings"));
    // CPUs with the same thread_siblings mask inside one cluster share a core; its core_id comes
    // from the first of them.
    TopoNode* core = FindChild(*cluster, TopoTypeCore, mask);
    if (core == nullptr) {
      core = NewNode(mask, rd.IDFromFile(rd.CpuPath(n, "topology/core_id")), TopoTypeCore);
      Attach(*core, *cluster);
    }

    mask.Init();
    mask.Set(n);
    // Each CPU always gets a new leaf, because CPU numbers from PossibleCpus are unique.
    TopoNode* cpu = NewNode(mask, n, TopoTypeCPU);
    Attach(*cpu, *core);

    log::Infof("topology: cpu:{} core:{} cluster:{} numa:{} chip:{}\n", cpu->id, core->id,
               cluster->id, numa->id, chip->id);
  }
}

void TopoTree::ForeachTypeCall(TopoType level, CallBack& callback) {
  // TopoType is unsigned, so only the upper bound needs checking.
  if (level >= kTopoLevels) return;
  for (TopoNode* n : typeList[level]) callback.Callback(*n);
}

int64_t TopoTree::GetIrqCpuPercent(int64_t n) const {
  int64_t total = root.loadInfo.load + root.loadInfo.idle;
  if (n == 0 || total == 0) return 0;
  // Interrupt time as a share of all time, scaled to CPUs and split over n sources: root irq 512,
  // 8 CPUs and total 8192 with n = 4 give 512*100*8/(4*8192) = 12, rounded down.
  return root.loadInfo.irq * 100 * CpuCount() / (n * total);
}

TopoNode* TopoTree::GetNumaNodeByID(int id) const {
  auto it = numaMap.find(id);
  return it == numaMap.end() ? nullptr : it->second;
}

TopoTree& Tree() {
  // Created on first use, and the language makes that creation happen once even across threads.
  // The constructor only sets up the root, so InitTopo must run before the tree holds any CPUs.
  static TopoTree tree;
  return tree;
}

void InitTopo(const TopoOptions& options) { Tree().InitTopo(options); }
void ForeachTypeCall(TopoType level, CallBack& callback) { Tree().ForeachTypeCall(level, callback); }
int64_t GetIrqCpuPercent(int64_t n) { return Tree().GetIrqCpuPercent(n); }
TopoNode* GetNumaNodeByID(int id) { return Tree().GetNumaNodeByID(id); }

}  // namespace orveld::topology
