// Test helper: builds a fake sysfs CPU tree in a private temporary directory,
// removed again when the fixture goes away. For tests only, one thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orveld::topology::testing {

/// One CPU of a fixture machine; text values are written as the kernel
/// writes them (masks in hexadecimal with a line end).
struct FixtureCpu {
  int cpu = 0;
  int package = 0;
  int core = 0;
  std::string core_siblings;    // e.g. "ff"
  std::string thread_siblings;  // e.g. "03"
  /// NUMA node id, or none for a CPU without a node entry.
  std::optional<int> node = 0;
  std::string node_cpumap;      // e.g. "ff"
  /// Content of "online"; none writes no file.
  std::optional<std::string> online = "1";
};

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orveld-topo-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }

  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  void Remove(const std::string& rel) const { std::filesystem::remove(std::filesystem::path(root_) / rel); }

  /// Writes devices/system/cpu/possible (unless empty) and every CPU.
  void WriteCpus(const std::string& possible, const std::vector<FixtureCpu>& cpus) const {
    const std::string base = "devices/system/cpu/";
    if (!possible.empty()) Write(base + "possible", possible + "\n");
    for (const FixtureCpu& c : cpus) {
      std::string dir = fmt::format("{}cpu{}/", base, c.cpu);
      Write(dir + "topology/physical_package_id", fmt::format("{}\n", c.package));
      Write(dir + "topology/core_id", fmt::format("{}\n", c.core));
      Write(dir + "topology/core_siblings", c.core_siblings + "\n");
      Write(dir + "topology/thread_siblings", c.thread_siblings + "\n");
      if (c.node) Write(fmt::format("{}node{}/cpumap", dir, *c.node), c.node_cpumap + "\n");
      if (c.online) Write(dir + "online", *c.online + "\n");
    }
  }

 private:
  std::string root_;
};

/// The 8-CPU machine: one package, one NUMA node, two threads per core.
inline std::vector<FixtureCpu> EightCpuMachine() {
  const char* threads[] = {"03", "03", "0c", "0c", "30", "30", "c0", "c0"};
  std::vector<FixtureCpu> cpus;
  for (int i = 0; i < 8; ++i) {
    FixtureCpu c;
    c.cpu = i;
    c.core = i / 2;
    c.core_siblings = "ff";
    c.thread_siblings = threads[i];
    c.node_cpumap = "ff";
    cpus.push_back(c);
  }
  cpus[0].online.reset();  // the boot CPU has no online file
  return cpus;
}

/// `sockets` packages of `per_socket` single-threaded CPUs, one NUMA node
/// per package; masks are written with the kernel's "," every 32 bits.
inline std::vector<FixtureCpu> SocketMachine(int sockets, int per_socket) {
  int total = sockets * per_socket;
  auto mask_text = [total](int first, int count) {
    int words = (total + 31) / 32;
    std::vector<uint32_t> w(words, 0);
    for (int c = first; c < first + count; ++c) w[c / 32] |= 1u << (c % 32);
    std::string text;
    for (int i = words - 1; i >= 0; --i) {
      if (!text.empty()) text += ',';
      text += fmt::format("{:08x}", w[i]);
    }
    return text;
  };
  std::vector<FixtureCpu> cpus;
  for (int s = 0; s < sockets; ++s) {
    std::string package = mask_text(s * per_socket, per_socket);
    for (int i = 0; i < per_socket; ++i) {
      FixtureCpu c;
      c.cpu = s * per_socket + i;
      c.package = s;
      c.core = i;
      c.core_siblings = package;
      c.thread_siblings = mask_text(c.cpu, 1);
      c.node = s;
      c.node_cpumap = package;
      cpus.push_back(c);
    }
  }
  return cpus;
}

}  // namespace orveld::topology::testing
