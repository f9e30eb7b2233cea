/*
 * Runs HandleSchedule against a sink that refuses every record, as if the client had gone, and
 * checks that the scheduler keeps serving the tasks that are still alive. The rig provides a
 * scheduler driven by test ticks, along with a sampler and a setter that record what the run does;
 * the existence check reads a temporary proc tree, so only a tid with a status file there counts
 * as alive. The call runs on call_ while the test thread fires ticks. TearDown stops the manager
 * before joining, so the thread can still be joined after a failed assertion.
 */
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log_capture_testing.h"
#include "common/schedule/env.h"
#include "common/schedule/scheduler_testing.h"
#include "common/topology/sysfs_fixture.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {
namespace {

namespace framework = schedule::framework;
using ::testing::ElementsAre;

// Sends every task to the root from the second tick on.
class RootPlugin : public framework::Plugin {
 public:
  explicit RootPlugin(framework::TopoTree* tree) : tree_(tree) {}
  std::string Name() const override { return "alpha"; }
  void PickNodesforPids(framework::TaskList&) override {}
  // Pointing every task at the root node is what later shows up as the single recorded bind for
  // tid 5000.
  void Postprocessing(framework::TaskList& tasks) override {
    for (auto& t : tasks) t.node = &tree_->Root();
  }
  void Preprocessing(framework::TaskList&) override {}

 private:
  framework::TopoTree* tree_;
};

// A Schedule call whose client has gone: every send on its stream fails.
class HandlerScheduleClientGone : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.Init(
        "alpha", [](framework::TopoTree* tree) { return std::make_unique<RootPlugin>(tree); },
        [dir = proc_.root() + "/proc/"](std::uint64_t tid) { return schedule::TaskExists(dir, tid); }));
    env_.scheduler = rig_.scheduler.get();
    logs_.Start();
  }
  void TearDown() override {
    rig_.manager->Stop();
    if (call_.joinable()) call_.join();
  }

  topology::testing::TempTree proc_;
  schedule::testing::SchedulerRig rig_;
  HandlerEnv env_;
  // Returning false reports every send as failed, which is how the test models a client that has
  // left.
  AckSink sink_{[](const progress::AckCheck&) { return false; }};
  std::thread call_;
  log::LogCapture logs_;
};

TEST_F(HandlerScheduleClientGone, RunGoesOnForItsLiveTasks) {
  // Only tid 5000 has a status file, so the existence check drops 5001 from the run.
  proc_.Write("proc/5000/status", "Tgid:\t5000\n");  // 5001 does not exist
  ::profile::ScheduleMessage req;
  req.set_app("5000,5001");
  req.set_strategy("alpha");
  Result<> r;
  call_ = std::thread([&] { r = HandleSchedule(req, sink_, env_); });
  // A tick is waited for only once the one before it is done.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(rig_.ticks.WaitForWaits(tick));
    rig_.ticks.Fire();
  }
  // A fourth wait after three fired ticks shows the run kept going through three rounds in which
  // every send failed.
  ASSERT_TRUE(rig_.ticks.WaitForWaits(4));
  EXPECT_TRUE(rig_.manager->IsRunning());
  EXPECT_THAT(rig_.sampler.added, ElementsAre(5000));
  const auto binds = rig_.setter.Binds();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].tid, 5000u);
  EXPECT_TRUE(logs_.Logged("task 5001 is gone, dropped from the scheduler alpha"));

  // Stopping the manager ends the run, and the handler then returns success even though none of
  // its records were delivered.
  rig_.manager->Stop();
  call_.join();
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace orveld::profilesvc
