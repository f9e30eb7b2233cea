/*
 * Reads the hardware description XML files into plain records and turns them into progress
 * records. Init has the analysis service write a checker's file only when it is missing. Check
 * parses the whole file with utils::ParseFile before it sends anything, so a malformed file gives
 * an error and no records. The DecodeXml overloads fill the records and convert typed fields
 * through utils::XmlValue. The memory check maps slot names onto a grid of sockets, channels and
 * positions and judges how the modules fill it.
 */
#include "common/checker/checker.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/base/path_name.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/models/monitor.h"
#include "common/system/system.h"
#include "common/utils/parse.h"
#include "common/utils/path.h"

namespace orveld::checker {
namespace {

// ---- description records -------------------------------------------------

struct Setting {
  std::string Id;
  std::string Value;
};

struct ProcessorNode {
  std::string Id;
  std::string Claimed;
  std::string Disabled;
  std::string Version;
  std::int64_t Size = 0;  // speed in hertz
  std::vector<Setting> Settings;
};

struct CpuProcessor {
  std::vector<ProcessorNode> Nodes;
};

struct Info {
  std::string Name;
  std::string Value;
};

struct CpuTopology {
  std::vector<Info> Infos;
};

struct MemorySlot {
  std::string Id, Class;
  bool Claimed = false;
  std::string Handle, Description, Product, Vendor, Physid, Serial, Slot, Units;
  std::int64_t Size = 0;  // 0: the slot is empty
  std::int64_t Width = 0;
  std::int64_t Clock = 0;
};

struct MemorysInfo {
  std::string Id;
  std::string Physid;
  std::vector<MemorySlot> Children;
};

struct MemTopology {
  std::vector<MemorysInfo> Memorys;
};

// Character data directly inside the element (nested elements are skipped).
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Converts the element's own text into `out` with utils::XmlValue; a text that does not convert,
// such as "fast" for a number, comes back as the error.
template <class T>
Result<> Value(const pugi::xml_node& node, T& out) {
  return utils::XmlValue(Text(node), out);
}

// Each <node> under the root becomes one record, and a missing attribute reads as "". Only <size>
// is converted, so one bad size fails the whole file. Settings are kept in document order,
// duplicates included.
Result<> DecodeXml(const pugi::xml_document& doc, CpuProcessor& list) {
  for (const pugi::xml_node& n : doc.document_element().children("node")) {
    ProcessorNode node;
    node.Id = n.attribute("id").value();
    node.Claimed = n.attribute("claimed").value();
    node.Disabled = n.attribute("disabled").value();
    for (const pugi::xml_node& e : n.children()) {
      std::string_view name = e.name();
      if (name == "version") {
        node.Version = Text(e);
      } else if (name == "size") {
        if (auto r = Value(e, node.Size); !r) return r;
      } else if (name == "configuration") {
        for (const pugi::xml_node& s : e.children("setting")) {
          node.Settings.push_back({s.attribute("id").value(), s.attribute("value").value()});
        }
      }
    }
    list.Nodes.push_back(std::move(node));
  }
  return {};
}

// Collects the name and value attributes of every <info> in every <object>. Nothing is converted,
// so this decoder never fails.
Result<> DecodeXml(const pugi::xml_document& doc, CpuTopology& topo) {
  for (const pugi::xml_node& object : doc.document_element().children("object")) {
    for (const pugi::xml_node& i : object.children("info")) {
      topo.Infos.push_back({i.attribute("name").value(), i.attribute("value").value()});
    }
  }
  return {};
}

// Only element children count. Unknown names leave `r` a success and are skipped, and a repeated
// name overwrites the earlier value. Each known name is converted by the type of its field, so
// "maybe" fails for claimed and "7.5" for width.
Result<> DecodeSlot(const pugi::xml_node& node, MemorySlot& slot) {
  for (const pugi::xml_node& e : node.children()) {
    if (e.type() != pugi::node_element) continue;
    std::string_view name = e.name();
    Result<> r;
    if (name == "id") r = Value(e, slot.Id);
    else if (name == "class") r = Value(e, slot.Class);
    else if (name == "claimed") r = Value(e, slot.Claimed);
    else if (name == "handle") r = Value(e, slot.Handle);
    else if (name == "description") r = Value(e, slot.Description);
    else if (name == "product") r = Value(e, slot.Product);
    else if (name == "vendor") r = Value(e, slot.Vendor);
    else if (name == "physid") r = Value(e, slot.Physid);
    else if (name == "serial") r = Value(e, slot.Serial);
    else if (name == "slot") r = Value(e, slot.Slot);
    else if (name == "units") r = Value(e, slot.Units);
    else if (name == "size") r = Value(e, slot.Size);
    else if (name == "width") r = Value(e, slot.Width);
    else if (name == "clock") r = Value(e, slot.Clock);
    if (!r) return r;
  }
  return {};
}

// Each <memorys> under the root is one record, and each of its <children> elements is one slot, in
// document order; id and physid are kept as text.
Result<> DecodeXml(const pugi::xml_document& doc, MemTopology& topo) {
  for (const pugi::xml_node& m : doc.document_element().children("memorys")) {
    MemorysInfo info;
    for (const pugi::xml_node& e : m.children()) {
      std::string_view name = e.name();
      if (name == "id") {
        info.Id = Text(e);
      } else if (name == "physid") {
        info.Physid = Text(e);
      } else if (name == "children") {
        MemorySlot slot;
        if (auto r = DecodeSlot(e, slot); !r) return r;
        info.Children.push_back(std::move(slot));
      }
    }
    topo.Memorys.push_back(std::move(info));
  }
  return {};
}

// ---- reporting -------------------------------------------------------------

using progress::kSuccess;
using progress::kSuggest;
using progress::Send;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Unlike orveld::IsSpace, this set leaves out '\v'.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct SlotPlace {
  int a, b, c;
};

// The first three adjacent digits followed by white space that come after a
// "DIMM" on the same line (socket, channel, position): the leftmost match of
// `DIMM.*?(\d)(\d)(\d)\s`.
std::optional<SlotPlace> ParseSlot(std::string_view text) {
  // Every "DIMM" is tried in turn, scanning from just after it to the end of its line. "DIMM_A1
  // CPU123 bank" gives (1, 2, 3); "DIMM0001 x" gives (0, 0, 1), because "000" is followed by '1'.
  // The bound q + 3 < size needs a character after the digits, so a slot text that ends in digits
  // matches nothing.
  for (std::size_t p = text.find("DIMM"); p != std::string_view::npos;
       p = text.find("DIMM", p + 1)) {
    for (std::size_t q = p + 4; q + 3 < text.size(); ++q) {
      if (IsDigit(text[q]) && IsDigit(text[q + 1]) && IsDigit(text[q + 2]) &&
          IsSpace(text[q + 3])) {
        return SlotPlace{text[q] - '0', text[q + 1] - '0', text[q + 2] - '0'};
      }
      // The digits are tested first, so a newline right after them still counts as white space;
      // only a newline reached while scanning ends the search after this "DIMM".
      if (text[q] == '\n') break;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- checkers ----------------------------------------------------------------

HardwareChecker::HardwareChecker(std::string path, std::string_view module,
                                 std::string_view purpose)
    : Path(std::move(path)), module_(module), purpose_(purpose) {}

HardwareChecker::~HardwareChecker() = default;

// A path that cannot be looked up, such as one below a regular file, is an error before the
// service is asked. The request carries the module, the purpose, "xml", the path and an empty
// parameter.
Result<> HardwareChecker::Init() {
  Result<bool> exists = utils::PathExist(Path);
  if (!exists) return Err(exists.error());
  if (*exists) return {};
  if (auto r = models::MonitorGet(config::Current().Rest, module_, purpose_, "xml", Path, ""); !r)
    return Err(r.error());
  return {};
}

// The module and purpose are string literals, which live for the whole program, so the string_view
// members never dangle.
CPUInfo::CPUInfo(std::string path) : HardwareChecker(std::move(path), "cpu", "info") {}

Result<> CPUInfo::Check(progress::AckChannel* progress) {
  CpuProcessor list;
  if (auto r = utils::ParseFile(Path, "xml", list); !r) return r;
  Send(progress, "cpu information:", kSuccess);
  for (const ProcessorNode& node : list.Nodes) {
    // Only the exact text "true" disables a node. Cores stays "0" without an "enabledcores"
    // setting, and the last such setting wins.
    if (node.Disabled == "true") continue;
    std::string_view cores = "0";
    for (const Setting& s : node.Settings) {
      if (s.Id == "enabledcores") cores = s.Value;
    }
    Send(progress,
         fmt::format("    {}   version: {}  speed: {} HZ   cores: {}", node.Id, node.Version,
                     node.Size, cores),
         kSuccess);
  }
  return {};
}

CPUTopo::CPUTopo(std::string path) : HardwareChecker(std::move(path), "cpu", "topo") {}

Result<> CPUTopo::Check(progress::AckChannel* progress) {
  CpuTopology topo;
  if (auto r = utils::ParseFile(Path, "xml", topo); !r) return r;
  Send(progress, "system information:", kSuccess);
  for (const Info& info : topo.Infos) {
    // Only these two names are sent, in file order, once for each time they appear.
    if (info.Name != "OSRelease" && info.Name != "DMIBIOSVersion") continue;
    Send(progress, fmt::format("    {}: {}", info.Name, info.Value), kSuccess);
  }
  return {};
}

MemTopo::MemTopo(std::string path, bool disable_checker)
    : HardwareChecker(std::move(path), "mem", "topo"), DisableChecker(disable_checker) {}

Result<> MemTopo::Check(progress::AckChannel* progress) {
  MemTopology topo;
  if (auto r = utils::ParseFile(Path, "xml", topo); !r) return r;

  // The grid spans the largest socket, channel and position digits seen,
  // empty slots included.
  int max_a = 0, max_b = 0, max_c = 0;
  for (const MemorysInfo& m : topo.Memorys) {
    for (const MemorySlot& slot : m.Children) {
      if (auto place = ParseSlot(slot.Slot)) {
        max_a = std::max(max_a, place->a);
        max_b = std::max(max_b, place->b);
        max_c = std::max(max_c, place->c);
      }
    }
  }
  // Each dimension spans 0 through its largest digit, so the grid has at most 1000 places: largest
  // digits 1, 3 and 1 give 2 * 4 * 2 = 16. With no matching slot the grid is one place.
  const int grid_size = (max_a + 1) * (max_b + 1) * (max_c + 1);
  std::vector<bool> populated(static_cast<std::size_t>(grid_size), false);
  int modules = 0;
  for (const MemorysInfo& m : topo.Memorys) {
    for (const MemorySlot& slot : m.Children) {
      // A size of 0 is an empty slot. Modules count whether or not their slot name matches, so the
      // count can exceed the places that get marked.
      if (slot.Size == 0) continue;
      ++modules;
      if (auto place = ParseSlot(slot.Slot)) {
        // Row-major index with the socket outermost: DIMM103 in the 16-place grid is (1 * 4 + 0) *
        // 2 + 1 = 9, so with two sockets the second half of the vector is socket 1.
        populated[static_cast<std::size_t>((place->a * (max_b + 1) + place->b) * (max_c + 1) +
                                           place->c)] = true;
      }
    }
  }
  log::Infof("memory total num is : {}", modules);

  // One unmatched module in a one-place grid also counts as full.
  if (modules == grid_size) {
    Send(progress, "memory", kSuccess,
         fmt::format("memory num is {}, the memory slot is full", modules));
    return {};
  }
  // The count must be a multiple of the channel count: 6 modules over 4 channels get the
  // suggestion.
  if (modules % (max_b + 1) != 0) {
    Send(progress, "memory", kSuggest,
         fmt::format("memory num is {}, not recommend, recommand 8,16 or 32", modules));
    return {};
  }
  // Compares each place in the first half with the place half the vector later; with two sockets
  // that is the same channel and position on each socket. An odd-sized grid leaves its last place
  // unpaired, and a one-place grid compares nothing.
  const std::size_t half = populated.size() / 2;
  for (std::size_t i = 0; i < half; ++i) {
    if (populated[i] != populated[i + half]) {
      Send(progress, "memory", kSuggest,
           "memory location is not balanced, recommand to balance memory location");
      return {};
    }
  }
  Send(progress, "memory", kSuccess,
       fmt::format("memory num is {}, memory interpolation is correct", modules));
  return {};
}

NetworkTopo::NetworkTopo(std::string path) : HardwareChecker(std::move(path), "net", "topo") {}

Result<> NetworkTopo::Check(progress::AckChannel* progress) {
  system::NetworkTopo topo;
  if (auto r = utils::ParseFile(Path, "xml", topo); !r) return r;
  Send(progress, "network information:", kSuccess);
  for (const system::network& net : topo.Networks) {
    // The device name is left-aligned in 15 columns, and the trailing space is part of each
    // record.
    Send(progress, fmt::format("    name: {:<15}   product: {} ", net.DeviceName(), net.Product),
         kSuccess);
  }
  return {};
}

void RegisterCheckers(registry::CheckerList& list, std::string_view dir) {
  // A trailing slash on `dir` still gives a single separator, as the registration test shows.
  list.Register("cpu_info", std::make_unique<CPUInfo>(JoinPath(dir, "cpu_info.xml")));
  list.Register("cpu_topo", std::make_unique<CPUTopo>(JoinPath(dir, "cpu_topo.xml")));
  // Only the memory checker is built with disable_checker true.
  list.Register("mem_topo",
                std::make_unique<MemTopo>(JoinPath(dir, "mem_topo.xml"), true));
  list.Register("net_topo",
                std::make_unique<NetworkTopo>(JoinPath(dir, "net_topo.xml")));
}

// Fills the daemon's list from registry::checkerServices() with files in system::kCheckerDir.
void RegisterCheckers() { RegisterCheckers(registry::checkerServices(), system::kCheckerDir); }

}  // namespace orveld::checker
