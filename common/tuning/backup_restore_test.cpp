// A Backup and a Restore through real get and set scripts give back the
// values the machine held, in the forms the kernel prints them.
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/settings_testing.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/optimizer_testing.h"

namespace orveld::tuning {
namespace {

using testing::MessageLog;
using testing::ProjectTree;

// A project whose every parameter keeps its value in a state file, written
// the way a sysfs or procfs knob prints it.
std::string KnobsProject(std::initializer_list<std::string_view> names) {
  std::string yaml = "project: knobs\nobject:\n";
  for (std::string_view name : names) {
    yaml += fmt::format("  - name: {0}\n    info:\n      get: cat @/{0}\n      set: printf '%s\\n' $value > @/{0}\n",
                        name);
  }
  return yaml;
}

TEST(BackupRestoreTest, RestoreGivesBackWhatTheMachinePrinted) {
  config::testing::ScopedSettings settings;
  ProjectTree tree;
  tree.AddProject("knobs.yaml", KnobsProject({"scheduler", "thp", "ratio", "label", "count"}));
  const std::pair<std::string, std::string> held[] = {{"scheduler", "[mq-deadline] kyber bfq none\n"},
                                                      {"thp", "always [madvise] never\n"},
                                                      {"ratio", "50%\n"},
                                                      {"label", "caf\xc3\xa9\n"},
                                                      {"count", "3\n"}};
  for (const auto& [name, value] : held) tree.SetState(name, value);
  Optimizer o = tree.Load("knobs");
  ASSERT_TRUE(o.StartLog());  // makes the tuning directory, as a search start does
  auto backed = o.Backup(nullptr);
  ASSERT_TRUE(backed) << backed.error().message();
  EXPECT_EQ(o.InitConfig,
            "scheduler=[mq-deadline] kyber bfq none,thp=always [madvise] never,ratio=50%,label=caf\xc3\xa9,count=3");

  // Only the count changed: it goes back, the others are left as they are.
  tree.SetState("count", "7\n");
  {
    MessageLog client;
    auto restored = o.RestoreConfigTuned(&client.queue);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(tree.State("count"), "3\n");
  }

  // Every value changed: each is written back as it was printed.
  for (const auto& [name, value] : held) tree.SetState(name, "0\n");
  MessageLog client;
  auto restored = o.RestoreConfigTuned(&client.queue);
  ASSERT_TRUE(restored) << restored.error().message();
  for (const auto& [name, value] : held) EXPECT_EQ(tree.State(name), value) << name;
}

}  // namespace
}  // namespace orveld::tuning
