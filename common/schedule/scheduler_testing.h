// Test support for callers of the scheduler: a schedule manager and a
// scheduler over the fakes of framework/testing.h, on a machine of one node
// with two CPUs, whose ticks the test fires. For tests only; the test thread
// owns the rig, the run under test may live on another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/schedule/framework/testing.h"
#include "common/schedule/manager.h"
#include "common/schedule/plugins/plugins.h"
#include "common/schedule/scheduler.h"

namespace orveld::schedule::testing {

class SchedulerRig {
 public:
  /// Makes the plug-in a run of strategy `name` uses, over the rig's tree.
  using PluginMaker = std::function<std::unique_ptr<framework::Plugin>(framework::TopoTree*)>;

  SchedulerRig() : fixture(Machine(1, 1, 2)) {}
  ~SchedulerRig() {
    if (manager) manager->Stop();
  }

  /// Builds the manager with the one strategy `name` and the scheduler over
  /// it; task_exists, when given, tells the run which tasks still live.
  bool Init(const std::string& name, PluginMaker make,
            std::function<bool(std::uint64_t)> task_exists = {}) {
    manager = std::make_unique<ScheduleManager>(
        FakeEnv(fixture, &sampler, facts, setter, ticks, std::move(task_exists)),
        PidLimits{100000, 1000});
    plugins::Registry table;
    table[name] = [this, make = std::move(make)](const framework::Env&)
        -> Result<std::unique_ptr<framework::Plugin>> { return make(&fixture.tree); };
    if (!manager->Init(table)) return false;
    scheduler = std::make_unique<Scheduler>(
        nullptr, [this]() -> Result<ScheduleManager*> { return manager.get(); }, nullptr);
    return true;
  }

  FixtureTree fixture;
  FakeSampler sampler;
  FakeFacts facts;
  RecordingSetter setter;
  TickControl ticks;
  std::unique_ptr<ScheduleManager> manager;
  std::unique_ptr<Scheduler> scheduler;
};

}  // namespace orveld::schedule::testing
