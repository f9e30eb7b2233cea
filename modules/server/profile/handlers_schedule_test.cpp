#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log_capture_testing.h"
#include "common/schedule/env.h"
#include "common/schedule/framework/testing.h"
#include "common/schedule/manager.h"
#include "common/schedule/scheduler.h"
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
  HandlerScheduleClientGone() : fixture_(schedule::testing::Machine(1, 1, 2)) {
    framework::Env e;
    e.topology = &fixture_.tree;
    e.sampler = &sampler_;
    e.facts = &facts_;
    e.set_affinity = setter_.Setter();
    e.make_ticker = ticks_.Factory();
    e.task_exists = [dir = proc_.root() + "/proc/"](std::uint64_t tid) {
      return schedule::TaskExists(dir, tid);
    };
    manager_ = std::make_unique<schedule::ScheduleManager>(e, schedule::PidLimits{100000, 1000});
    schedule::plugins::Registry table;
    table["alpha"] = [this](const framework::Env&) -> Result<std::unique_ptr<framework::Plugin>> {
      return std::make_unique<RootPlugin>(&fixture_.tree);
    };
    EXPECT_TRUE(manager_->Init(table));
    scheduler_ = std::make_unique<schedule::Scheduler>(
        nullptr, [this]() -> Result<schedule::ScheduleManager*> { return manager_.get(); }, nullptr);
    env_.scheduler = scheduler_.get();
  }
  void SetUp() override { logs_.Start(); }
  void TearDown() override {
    manager_->Stop();
    if (call_.joinable()) call_.join();
  }

  topology::testing::TempTree proc_;
  schedule::testing::FixtureTree fixture_;
  schedule::testing::FakeSampler sampler_;
  schedule::testing::FakeFacts facts_;
  schedule::testing::RecordingSetter setter_;
  schedule::testing::TickControl ticks_;
  std::unique_ptr<schedule::ScheduleManager> manager_;
  std::unique_ptr<schedule::Scheduler> scheduler_;
  HandlerEnv env_;
  AckSink sink_{[](const progress::AckCheck&) { return false; }};
  std::thread call_;
  log::LogCapture logs_;
};

TEST_F(HandlerScheduleClientGone, RunGoesOnForItsLiveTasks) {
  proc_.Write("proc/5000/status", "Tgid:\t5000\n");  // 5001 does not exist
  ::profile::ScheduleMessage req;
  req.set_app("5000,5001");
  req.set_strategy("alpha");
  Result<> r;
  call_ = std::thread([&] { r = HandleSchedule(req, sink_, env_); });
  // A tick is waited for only once the one before it is done.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(ticks_.WaitForWaits(tick));
    ticks_.Fire();
  }
  ASSERT_TRUE(ticks_.WaitForWaits(4));
  EXPECT_TRUE(manager_->IsRunning());
  EXPECT_THAT(sampler_.added, ElementsAre(5000));
  const auto binds = setter_.Binds();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].tid, 5000u);
  EXPECT_TRUE(logs_.Logged("task 5001 is gone, dropped from the scheduler alpha"));

  manager_->Stop();
  call_.join();
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace
}  // namespace orveld::profilesvc
