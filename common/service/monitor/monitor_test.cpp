/*
 * Tests how a comma-separated module list splits into items, and how one item splits into a module
 * and a purpose at its single underscore, with letter case kept as written.
 */
#include "common/service/monitor/monitor.h"

#include <gtest/gtest.h>

namespace orveld::monitors {
namespace {

TEST(MonitorTest, ModuleListItemsAndTheirSplit) {
  EXPECT_EQ(ModuleItems("cpu_topo, mem_topo"), (std::vector<std::string>{"cpu_topo", "mem_topo"}));
  // Two commas in a row leave an empty item between them.
  EXPECT_EQ(ModuleItems("cpu_topo,,net_topo"),
            (std::vector<std::string>{"cpu_topo", "", "net_topo"}));

  struct Case {
    std::string item;
    bool ok;
    std::string module, purpose;
  };
  // Each case gives an item, whether it splits, and the two expected parts; items with two
  // underscores, none, or no text at all are refused.
  const Case cases[] = {
      {"cpu_topo", true, "cpu", "topo"},
      {"Mem_Topo", true, "Mem", "Topo"},
      {"cpu_info_extra", false, "", ""},
      {"cputopo", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitModuleItem(c.item);
    // The item is streamed into the failure message so a failing row shows which case broke.
    ASSERT_EQ(got.has_value(), c.ok) << c.item;
    if (got) {
      EXPECT_EQ(got->first, c.module);
      EXPECT_EQ(got->second, c.purpose);
    }
  }
}

}  // namespace
}  // namespace orveld::monitors
