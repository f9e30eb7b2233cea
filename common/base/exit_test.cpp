#include "common/base/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/spawn.h"
#include "common/base/temp_dir_testing.h"

namespace orveld {
namespace {

using std::chrono::milliseconds;

// True once pid has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (!stat.is_open() || paren == std::string::npos || text.compare(paren, 4, ") Z ") == 0) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(25));
  }
  return false;
}

// The supervised child is started on a thread of its own while start-up
// goes on; a start-up error ending the process then must still end a child
// that was spawned but not yet recorded.
TEST(ExitProcess, WaitsForAChildStartAndEndsTheNewGroup) {
  testutil::TempDir dir;
  const std::string pid_file = dir / "child.pid";
  EXPECT_EXIT(
      {
        std::atomic<bool> spawned{false};
        std::thread([&] {
          auto starting = LockChildStart();
          SpawnOptions options;
          options.argv = {"sleep", "30"};
          options.own_process_group = true;
          auto child = Spawn(options);
          if (!child) _exit(9);
          std::ofstream(pid_file) << child->pid;
          spawned = true;
          std::this_thread::sleep_for(milliseconds(200));
          SetChildProcessGroup(child->pid);
        }).detach();
        while (!spawned) std::this_thread::sleep_for(milliseconds(1));
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Ended(pid)) << "the child started during the exit is still running";
  ::kill(-pid, SIGKILL);
}

}  // namespace
}  // namespace orveld
