/*
 * Checks the pid parsing and procfs limits, the manager's tick, bind and replace behaviour, the
 * handling of tasks that vanish, the /proc existence checks and the process-wide manager.
 * ScheduleManagerTest builds a manager over the tree made by testing::Machine(1, 2, 4). It uses a
 * two-strategy scripted registry, a fake sampler, a recording affinity setter and a tick
 * controller that fires only when the test calls Fire. Each Request runs Start on its own
 * requester thread, because Start blocks for the whole run; records are read back from ack
 * channels in the order the run sends them. ScheduleGoneTaskTest swaps in the real load sampler
 * and existence check over a temporary procfs, so removing a directory ends a task.
 */
#include "common/log/log_capture_testing.h"
#include "common/schedule/manager.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/schedule/env.h"
#include "common/schedule/framework/testing.h"
#include "common/sysload/sysload.h"
#include "common/topology/sysfs_fixture.h"

namespace orveld::schedule {
namespace {

using progress::AckChannel;
using progress::AckCheck;
using framework::TaskList;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each case gives either the expected ids or the exact error text. With pid_max 1000 and max_tasks
// 50, valid ids are 1..999 and a list may hold at most 50. "x-3" fails because its "x" counts as 0
// and 0 is out of range. "1-49,60,61" is 51 ids, one over the limit. In "7,5-3,9" the backward
// range adds nothing.
TEST(SchedulePids, ParsesListsAndRanges) {
  const PidLimits limits{1000, 50};
  struct Case {
    std::string text;
    std::vector<std::uint64_t> pids;
    std::string error;  // empty: success
  } cases[] = {
      {"100,200-202", {100, 200, 201, 202}, ""},
      {"5-3", {}, ""},
      {"7,5-3,9", {7, 9}, ""},
      {"3-x", {}, ""},                // "x" counts as 0: an empty range
      {"1-2-9", {1, 2}, ""},          // only the first two parts count
      {"999", {999}, ""},
      {"7,x", {}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"", {}, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"7,", {}, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"+7", {}, "strconv.ParseUint: parsing \"+7\": invalid syntax"},
      {"99999999999999999999", {},
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      // Thread id 0 would pin the daemon's own thread.
      {"0", {}, "pid 0 is out of range 1-999"},
      {"x-3", {}, "pid 0 is out of range 1-999"},
      {"1000", {}, "pid 1000 is out of range 1-999"},
      {"990-1200", {}, "pid 1200 is out of range 1-999"},
      {"1-50", std::vector<std::uint64_t>(50), ""},
      {"1-51", {}, "more than 50 pids"},
      {"1-49,60,61", {}, "more than 50 pids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pids = ParsePids(c.text, limits);
    if (!c.error.empty()) {
      ASSERT_FALSE(pids);
      EXPECT_EQ(pids.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(pids) << pids.error().message();
    // For "1-50" only the count and the last id are checked, not the whole list.
    if (c.text == "1-50") {
      EXPECT_EQ(pids->size(), 50u);
      EXPECT_EQ(pids->back(), 50u);
    } else {
      EXPECT_EQ(*pids, c.pids);
    }
  }
}

// The files sit under sys/kernel of the given root, as ReadPidLimits expects. The second read,
// after the tree is removed, shows that unreadable files fall back to the PidLimits defaults.
TEST(SchedulePids, LimitsComeFromProcfs) {
  auto dir = std::filesystem::temp_directory_path() / "orveld-pidlimits";
  std::filesystem::create_directories(dir / "sys/kernel");
  std::ofstream(dir / "sys/kernel/pid_max") << "32768\n";
  std::ofstream(dir / "sys/kernel/threads-max") << "1000\n";
  auto limits = ReadPidLimits(dir.string());
  EXPECT_EQ(limits.pid_max, 32768u);
  EXPECT_EQ(limits.max_tasks, 1000u);
  std::filesystem::remove_all(dir);
  limits = ReadPidLimits(dir.string());
  EXPECT_EQ(limits.pid_max, PidLimits{}.pid_max);
  EXPECT_EQ(limits.max_tasks, PidLimits{}.max_tasks);
}

// A strategy whose choices the test scripts.
class ScriptedPlugin : public framework::Plugin {
 public:
  explicit ScriptedPlugin(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // This hook runs on a run's first tick, followed by the "PickNodesforPids Results:" records.
  // Later ticks send only "Postprocessing", so tests set `post` to move tasks after the first
  // tick.
  void PickNodesforPids(TaskList& tasks) override {
    if (pick) pick(tasks);
  }
  void Postprocessing(TaskList& tasks) override {
    if (post) post(tasks);
  }
  void Preprocessing(TaskList&) override {}

  std::function<void(TaskList&)> pick;
  std::function<void(TaskList&)> post;

 private:
  std::string name_;
};

class ScheduleManagerTest : public ::testing::Test {
 protected:
  // The manager made here has the fake sampler and no existence check; ScheduleGoneTaskTest calls
  // MakeManager again to replace it.
  ScheduleManagerTest() : fixture_(testing::Machine(1, 2, 4)) { MakeManager(&sampler_, nullptr); }

  void MakeManager(framework::LoadSampler* sampler,
                   std::function<bool(std::uint64_t)> task_exists) {
    // pid_max 100000 and at most 1000 ids per list. For example, "4400-4402,5000-5899" is 903 ids
    // and passes.
    manager_ = std::make_unique<ScheduleManager>(
        testing::FakeEnv(fixture_, sampler, facts_, setter_, ticks_, std::move(task_exists)),
        PidLimits{100000, 1000});
    plugins::Registry table;
    // Two strategies let tests tell a same-strategy submit, which is refused, from an
    // other-strategy one, which replaces the run. `name` is captured by value, so each factory
    // keeps its own key after the loop moves on.
    for (std::string name : {"alpha", "beta"}) {
      table[name] = [name](const framework::Env&) -> Result<std::unique_ptr<framework::Plugin>> {
        return std::make_unique<ScriptedPlugin>(name);
      };
    }
    EXPECT_TRUE(manager_->Init(table));
  }

  void SetUp() override {
    // From here on every log line is kept, for Logged, Lines and Clear.
    logs_.Start();
  }
  void TearDown() override {
    // Stopping first cancels any run still going, so the requester blocked in Start can return
    // once the channels below are closed.
    manager_->Stop();
    // A run may be blocked handing a record to a channel nobody reads.
    for (auto& ch : channels_) ch.Close();
    for (auto& t : requesters_) t.join();
    log::ResetForTesting();
  }

  // Only valid for "alpha" or "beta": the registry built in MakeManager makes a ScriptedPlugin for
  // each, which is what makes the static_cast right.
  ScriptedPlugin& Plugin(const std::string& name) {
    return *static_cast<ScriptedPlugin*>(manager_->PluginFor(name));
  }
  framework::Node* Numa(int id) { return fixture_.tree.GetNumaNodeByID(id); }

  // Submits a request and runs it on a requester thread of its own.
  std::shared_ptr<GeneralScheduler> Request(const std::string& strategy, const std::string& pids,
                                            AckChannel* ch) {
    // The scheduler is returned even when Submit refuses it, for example for a second request of
    // the running strategy; no requester thread is started then.
    auto s = manager_->New(strategy, pids, {WithChannel(ch)});
    EXPECT_TRUE(s);
    if (manager_->Submit(*s)) {
      requesters_.emplace_back([this, s = *s] { manager_->Start(s); });
    }
    return *s;
  }

  static AckCheck Next(AckChannel& ch) {
    // Blocks until the run sends a record. An empty optional, from a closed channel, fails the
    // expectation and gives a default AckCheck.
    auto ack = ch.Get();
    EXPECT_TRUE(ack.has_value());
    return ack.value_or(AckCheck{});
  }
  static std::vector<std::string> Texts(AckChannel& ch, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto ack = Next(ch);
      // The record becomes "name|status|description", for example "1234|INFO|type:3 id:1".
      out.push_back(ack.name() + "|" + ack.status() + "|" + ack.description());
    }
    return out;
  }
  bool Logged(const std::string& text) { return logs_.Logged(text); }
  void JoinRequesters() {
    for (auto& t : requesters_) t.join();
    requesters_.clear();
  }

  // channels_ is a deque, so the references handed out here stay valid as more channels are added.
  AckChannel& NewChannel(std::size_t capacity = 0) { return channels_.emplace_back(capacity); }

  std::deque<AckChannel> channels_;
  testing::FixtureTree fixture_;
  testing::FakeSampler sampler_;
  testing::FakeFacts facts_;
  testing::RecordingSetter setter_;
  testing::TickControl ticks_;
  // Declared after the tree, sampler, facts, setter and ticker, so it is destroyed before the Env
  // objects it points at.
  std::unique_ptr<ScheduleManager> manager_;
  std::vector<std::thread> requesters_;
  log::LogCapture logs_;
};

// Three tasks are placed on NUMA node 1. The first tick reports and binds all of them. A tick
// where nothing moves sends only Postprocessing. Moving task 2000 to node 0 binds only it, on CPUs
// 0-3.
TEST_F(ScheduleManagerTest, FirstTickReportsAndBindsLaterTicksBindOnlyMoves) {
  auto* numa1 = Numa(1);
  auto* numa0 = Numa(0);
  ASSERT_NE(numa1, nullptr);
  ASSERT_NE(numa0, nullptr);
  Plugin("alpha").pick = [&](TaskList& tasks) {
    for (auto& t : tasks) t.node = numa1;
  };
  AckChannel& ch = NewChannel();
  Request("alpha", "1234,2000-2001", &ch);
  // Preprocessing comes before any tick fires; the first tick waits for ticks_.Fire.
  EXPECT_EQ(Texts(ch, 1), std::vector<std::string>{"Preprocessing|SUCCESS|"});

  ticks_.Fire();
  // A header, one INFO record per task in list order carrying its node's type and id, then the
  // bind summary.
  EXPECT_THAT(Texts(ch, 5),
              ElementsAre("PickNodesforPids Results:|SUCCESS|", "1234|INFO|type:3 id:1",
                          "2000|INFO|type:3 id:1", "2001|INFO|type:3 id:1",
                          "bindTaskToTopoNode finished|SUCCESS|"));
  auto binds = setter_.Binds();
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[0].tid, 1234u);
  EXPECT_THAT(binds[0].cpus, ElementsAre(4, 5, 6, 7));
  EXPECT_EQ(numa1->GetBind(), 3);
  // The sampler receives the tasks in list order when they are first bound.
  EXPECT_THAT(sampler_.added, ElementsAre(1234, 2000, 2001));
  EXPECT_TRUE(Logged("bind 1234 to cpu [4 5 6 7]"));

  // Nothing moved: no affinity call, no count change.
  ticks_.Fire();
  EXPECT_EQ(Texts(ch, 1), std::vector<std::string>{"Postprocessing|SUCCESS|"});
  EXPECT_EQ(setter_.Binds().size(), 3u);
  EXPECT_EQ(numa1->GetBind(), 3);

  // One task moves: only it is bound; the old node's count stays.
  Plugin("alpha").post = [&](TaskList& tasks) { tasks[1].node = numa0; };
  ticks_.Fire();
  EXPECT_EQ(Texts(ch, 1), std::vector<std::string>{"Postprocessing|SUCCESS|"});
  binds = setter_.Binds();
  ASSERT_EQ(binds.size(), 4u);
  EXPECT_EQ(binds[3].tid, 2000u);
  EXPECT_THAT(binds[3].cpus, ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(numa0->GetBind(), 1);
  EXPECT_EQ(numa1->GetBind(), 3);
  // One load refresh for each of the three fired ticks.
  EXPECT_EQ(sampler_.updates, 3);

  // Stopping cancels the context, so the requester's Start returns with the "context canceled"
  // failure logged.
  manager_->Stop();
  JoinRequesters();
  EXPECT_TRUE(Logged("stop the scheduler alpha success"));
  EXPECT_TRUE(Logged("the scheduler alpha run failed, error: context canceled"));
  EXPECT_FALSE(manager_->IsRunning());
}

// Only task 11 is placed; 12 keeps no node and is reported as "<nil>". The first bind of 11 fails,
// which leaves node 0's count at 0. The next tick binds it and raises the count to 1, while 12 is
// never bound.
TEST_F(ScheduleManagerTest, FailedBindIsRetriedAndUnplacedTaskIsLeftAlone) {
  auto* numa0 = Numa(0);
  Plugin("alpha").pick = [&](TaskList& tasks) { tasks[0].node = numa0; };
  setter_.failing.insert(11);
  AckChannel& ch = NewChannel();
  Request("alpha", "11,12", &ch);
  Texts(ch, 1);
  ticks_.Fire();
  // Four records: the header, two task lines and the bind summary.
  EXPECT_THAT(Texts(ch, 4),
              ElementsAre("PickNodesforPids Results:|SUCCESS|", "11|INFO|type:3 id:0",
                          "12|INFO|type:<nil> id:<nil>", "bindTaskToTopoNode finished|SUCCESS|"));
  EXPECT_TRUE(setter_.Binds().empty());
  EXPECT_EQ(numa0->GetBind(), 0);
  EXPECT_TRUE(Logged("tid:11 setaffinity fails:no such process"));

  ticks_.Fire();
  Texts(ch, 1);
  auto binds = setter_.Binds();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].tid, 11u);
  EXPECT_EQ(numa0->GetBind(), 1);
}

TEST_F(ScheduleManagerTest, BadPidListEndsTheRunBeforeAnyRecord) {
  // Start runs on this thread, so a buffered channel keeps any record from blocking it; the check
  // below shows none was sent.
  AckChannel& ch = NewChannel(8);
  // New accepts the bad list because parsing happens in Start, which prefixes its error with "pids
  // error : ".
  auto s = manager_->New("alpha", "7,x", {WithChannel(&ch)});
  ASSERT_TRUE(s);
  ASSERT_TRUE(manager_->Submit(*s));
  auto started = manager_->Start(*s);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("pids error : ", 0), 0u);
  ch.Close();
  // After Close, an empty Get proves the run sent nothing before failing.
  EXPECT_FALSE(ch.Get().has_value());
  // The log line quotes the message, so its inner quotes are escaped.
  EXPECT_TRUE(Logged(
      R"(the scheduler alpha run failed, error: pids error : strconv.ParseUint: parsing \"x\": invalid syntax)"));
  EXPECT_FALSE(manager_->IsRunning());
}

TEST_F(ScheduleManagerTest, UnknownStrategyAndFailingConstructor) {
  // New fails for a strategy that Init did not make.
  auto s = manager_->New("bogus", "1", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "strategy not support : bogus");

  // A separate manager with an empty Env shows the error format Init uses when a factory fails.
  ScheduleManager other(framework::Env{}, {});
  plugins::Registry table{{"bad", [](const framework::Env&)
                                      -> Result<std::unique_ptr<framework::Plugin>> {
                             return Err("boom");
                           }}};
  auto init = other.Init(table);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "init plugin bad fail:boom");
}

TEST_F(ScheduleManagerTest, SameStrategyLeavesRunAloneOtherStrategyTakesOver) {
  AckChannel& first = NewChannel();
  auto a = Request("alpha", "1", &first);
  Texts(first, 1);

  // The same strategy returns at once and leaves the run going.
  auto again = manager_->New("alpha", "2", {});
  ASSERT_TRUE(again);
  // Refused because alpha is already installed; the running scheduler's context stays untouched.
  EXPECT_FALSE(manager_->Submit(*again));
  // Start on a scheduler that is not installed returns at once, on this thread.
  manager_->Start(*again);
  EXPECT_TRUE(Logged("the scheduler alpha has been in running"));
  EXPECT_TRUE(manager_->IsRunning());
  EXPECT_FALSE(a->Context().Cancelled());

  // Another strategy cancels it; its requester returns and the new run starts.
  AckChannel& second = NewChannel();
  Request("beta", "3", &second);
  EXPECT_EQ(Texts(second, 1), std::vector<std::string>{"Preprocessing|SUCCESS|"});
  // The front thread is alpha's first requester: the refused alpha request started none.
  requesters_.front().join();
  requesters_.erase(requesters_.begin());
  EXPECT_TRUE(a->Context().Cancelled());
  EXPECT_TRUE(Logged("the scheduler alpha run failed, error: context canceled"));
  EXPECT_TRUE(manager_->IsRunning());

  // The replacement ticks on its own channel.
  ticks_.Fire();
  EXPECT_EQ(Texts(second, 1)[0], "PickNodesforPids Results:|SUCCESS|");
}

// b replaces a before either starts, so Start(a) returns at once. No run is going on even though b
// is installed, because b's Start is never called, and the ticker is never waited on.
TEST_F(ScheduleManagerTest, RequestReplacedBeforeItStartsNeverRuns) {
  auto a = manager_->New("alpha", "1", {});
  auto b = manager_->New("beta", "2", {});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(manager_->Submit(*a));
  ASSERT_TRUE(manager_->Submit(*b));
  manager_->Start(*a);  // returns at once: it was replaced
  EXPECT_TRUE((*a)->Context().Cancelled());
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_EQ(ticks_.Waits(), 0);
}

// Runs over the real load sampler and the existence check, both reading a
// fake procfs from which the test removes a task's directory to end it.
class ScheduleGoneTaskTest : public ScheduleManagerTest {
 protected:
  ScheduleGoneTaskTest()
      : load_([this] {
          std::string stat = "cpu  0 0 0 0 0 0 0 0 0 0\n";
          for (int cpu = 0; cpu < 8; ++cpu) stat += fmt::format("cpu{} 10 0 10 100 0 0 0 0 0 0\n", cpu);
          proc_.Write("proc/stat", stat + "intr 0\n");
          sysload::SampleOptions o;
          o.proc_root = proc_.root() + "/proc";
          o.sys_root = fixture_.sysfs.root();
          o.clock_ticks = 100;
          return o;
        }()),
        view_(load_, fixture_.tree) {
    load_.Init();
    // Replaces the base fixture's manager with one that samples through view_ and checks existence
    // under the fake /proc.
    MakeManager(&view_, [dir = proc_.root() + "/proc/"](std::uint64_t tid) {
      return TaskExists(dir, tid);
    });
  }

  // A single-threaded process: its own stat file and its one thread's.
  void Live(std::uint64_t pid) {
    // Tgid equals Pid, which makes the process its own single thread.
    proc_.Write(fmt::format("proc/{}/status", pid),
                fmt::format("Name:\tw\nTgid:\t{}\nPid:\t{}\n", pid, pid));
    Stat(pid, 'S');
  }
  void Stat(std::uint64_t pid, char state) {
    // The third field is the state character, which Zombie sets to 'Z'. The same text serves as
    // the process stat and its one thread's stat.
    const std::string text = fmt::format("{} (w) {} 1 {} {} 0 -1 0 0 0 0 0 5 5 0 0 20 0 1 0 1 0 0\n",
                                         pid, state, pid, pid);
    proc_.Write(fmt::format("proc/{}/stat", pid), text);
    proc_.Write(fmt::format("proc/{0}/task/{0}/stat", pid), text);
  }
  void End(std::uint64_t pid) {
    // Removing the whole /proc/<pid> entry is what the existence check sees as a task gone.
    std::filesystem::remove_all(fmt::format("{}/proc/{}", proc_.root(), pid));
  }
  // Three live tasks from `first` on, all placed on node 0 at each tick;
  // the last ends between the first tick's check and its bind.
  void ThreeLiveLastEndsAtBind(std::uint64_t first) {
    // The pick hook removes the last task's directory, which is after the tick's existence check
    // and before its bind. The setter also fails that id, so the bind fails and the manager drops
    // it as gone.
    for (std::uint64_t pid = first; pid < first + 3; ++pid) Live(pid);
    Plugin("alpha").pick = [this, last = first + 2](TaskList& tasks) {
      for (auto& t : tasks) t.node = Numa(0);
      End(last);
    };
    setter_.failing.insert(first + 2);
  }
  // Ended but not reaped: the entry stays, in state Z.
  void Zombie(std::uint64_t pid) { Stat(pid, 'Z'); }
  // Records whose message holds `text`.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : logs_.Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Ids the sampler watches, in its order. Read while the run waits for a tick.
  std::vector<std::uint64_t> Watched() const {
    // The run changes the sampler's list on each tick, so this is read only while the run waits
    // for the next tick.
    std::vector<std::uint64_t> ids;
    for (const auto& t : load_.Tasks()) ids.push_back(t.id);
    return ids;
  }
  // Records whose message names `pid` (the temporary roots and the source
  // position left out).
  int Mentions(std::uint64_t pid) {
    // Digits on either side must be absent, so 4100 does not match 41000 or 14100. The noise
    // pattern strips the temporary roots, which may hold digits, and "file=" positions from the
    // part after " msg=".
    const std::regex word(fmt::format("(^|[^0-9]){}([^0-9]|$)", pid));
    const std::regex noise(fmt::format("{}|{}| file=\\S+", proc_.root(), fixture_.sysfs.root()));
    int n = 0;
    for (const auto& line : logs_.Lines()) {
      const std::size_t msg = line.find(" msg=");
      if (msg == std::string::npos) continue;
      if (std::regex_search(std::regex_replace(line.substr(msg), noise, ""), word)) ++n;
    }
    return n;
  }

  topology::testing::TempTree proc_;
  sysload::SystemLoad load_;
  SystemLoadSampler view_;
};

TEST_F(ScheduleGoneTaskTest, GoneTaskIsLoggedOnceAndLeavesTheRunAndTheSampler) {
  // The first tick loses 4102 at bind. Then 4101 ends, and three more ticks show that it is
  // reported once and no longer reaches the strategy or the sampler.
  ThreeLiveLastEndsAtBind(4100);
  std::vector<std::vector<std::uint64_t>> seen;  // task ids each later tick hands the strategy
  Plugin("alpha").post = [&](TaskList& tasks) {
    auto& ids = seen.emplace_back();
    for (const auto& t : tasks) ids.push_back(t.Pid);
  };
  AckChannel& ch = NewChannel();
  Request("alpha", "4100-4102", &ch);
  Texts(ch, 1);
  ticks_.Fire();
  // The header, three task lines and the bind summary.
  Texts(ch, 5);
  EXPECT_THAT(Watched(), ElementsAre(4100, 4101));
  EXPECT_TRUE(Logged("task 4102 is gone, dropped from the scheduler alpha"));
  // A task dropped as gone gets the "is gone" line and no separate affinity failure line.
  EXPECT_FALSE(Logged("tid:4102 setaffinity fails"));

  logs_.Clear();
  End(4101);
  for (int i = 0; i < 3; ++i) {
    ticks_.Fire();
    EXPECT_EQ(Texts(ch, 1), std::vector<std::string>{"Postprocessing|SUCCESS|"});
  }
  EXPECT_THAT(seen, ElementsAre(ElementsAre(4100), ElementsAre(4100), ElementsAre(4100)));
  EXPECT_THAT(Watched(), ElementsAre(4100));
  // Logs were cleared before 4101 ended, so one mention over three ticks means it was reported
  // only on the tick that dropped it.
  EXPECT_EQ(Mentions(4101), 1);
  EXPECT_TRUE(Logged("task 4101 is gone, dropped from the scheduler alpha"));
  EXPECT_EQ(Mentions(4102), 0);
  // The live task keeps the run going.
  EXPECT_TRUE(manager_->IsRunning());
  EXPECT_EQ(Mentions(4100), 0);  // already bound there, and sampled without a failure
}

TEST_F(ScheduleGoneTaskTest, RunEndsWhenNoTaskIsLeft) {
  enum class Start { kAbsent, kZombie, kLive };
  struct Case {
    const char* what;
    std::vector<std::uint64_t> pids;
    Start start;      // what the tasks are at the first tick
    bool zombie_end;  // a live task ends as a zombie rather than going
  } cases[] = {
      {"gone before the first tick", {4200, 4201}, Start::kAbsent, false},
      {"zombies before the first tick", {4220, 4221}, Start::kZombie, false},
      {"gone after the first tick", {4210, 4211}, Start::kLive, false},
      {"zombies after the first tick", {4230, 4231}, Start::kLive, true},
  };
  // Both tasks go to NUMA node 1, so a live start raises its count to 2 before they end.
  Plugin("alpha").pick = [&](TaskList& tasks) {
    for (auto& t : tasks) t.node = Numa(1);
  };
  std::uint64_t next_live = 4290;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::uint64_t pid : c.pids) {
      if (c.start != Start::kAbsent) Live(pid);
      if (c.start == Start::kZombie) Zombie(pid);
    }
    AckChannel& ch = NewChannel(16);
    auto s = manager_->New("alpha", fmt::format("{},{}", c.pids[0], c.pids[1]), {WithChannel(&ch)});
    ASSERT_TRUE(s);
    ASSERT_TRUE(manager_->Submit(*s));
    // Start runs on another thread so this one can read the channel. A future from std::async
    // blocks in its destructor until Start returns, hence the Stop on timeout before the ASSERT
    // can leave the case.
    auto done = std::async(std::launch::async, [&] { return manager_->Start(*s); });
    EXPECT_EQ(Texts(ch, 1), std::vector<std::string>{"Preprocessing|SUCCESS|"});
    // A live start gets a first tick that binds and samples both tasks before they end.
    if (c.start == Start::kLive) {
      ticks_.Fire();
      Texts(ch, 4);
      EXPECT_THAT(Watched(), ::testing::ElementsAreArray(c.pids));
      EXPECT_EQ(Numa(1)->GetBind(), 2);
      for (std::uint64_t pid : c.pids) c.zombie_end ? Zombie(pid) : End(pid);
    }
    // Cleared so that the counts below cover only the ending tick.
    logs_.Clear();
    ticks_.Fire();
    const auto ended = done.wait_for(std::chrono::seconds(30));
    if (ended != std::future_status::ready) manager_->Stop();
    ASSERT_EQ(ended, std::future_status::ready);
    auto result = done.get();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_FALSE(manager_->IsRunning());
    EXPECT_THAT(Watched(), ::testing::IsEmpty());
    // The tasks that went are no longer counted on their node.
    EXPECT_EQ(Numa(1)->GetBind(), 0);
    // Each id appears only in the single drop line.
    for (std::uint64_t pid : c.pids) EXPECT_EQ(Mentions(pid), 1) << pid;
    EXPECT_THAT(LinesWith("tasks are gone"),
                ElementsAre(HasSubstr(fmt::format(
                    "2 tasks are gone, dropped from the scheduler alpha: [{} {}]", c.pids[0],
                    c.pids[1]))));
    // Running out of tasks is the run's ordinary end, not a failure.
    EXPECT_THAT(LinesWith("no live task left"),
                ElementsAre(AllOf(HasSubstr("level=info"),
                                  HasSubstr("the scheduler alpha ended, no live task left"))));
    EXPECT_FALSE(Logged("run failed"));
    ch.Close();
    EXPECT_FALSE(ch.Get().has_value());  // the ending tick sent nothing

    // The manager is free for the next request, of the same strategy too.
    Live(next_live);
    AckChannel& next = NewChannel();
    Request("alpha", std::to_string(next_live++), &next);
    EXPECT_EQ(Texts(next, 1), std::vector<std::string>{"Preprocessing|SUCCESS|"});
    EXPECT_TRUE(manager_->IsRunning());
    manager_->Stop();
    JoinRequesters();
  }
}

// A wide pid range of which hardly any task lives: what one tick drops is
// one line with the count and the first ids, found before or while binding.
TEST_F(ScheduleGoneTaskTest, GoneTasksOfOneTickShareOneLine) {
  // 4400-4402 live and 5000-5899 never written: 900 are absent at the check and 4402 is lost at
  // bind, 901 in all. The line lists the first eight ids and "..." for the rest.
  ThreeLiveLastEndsAtBind(4400);
  AckChannel& ch = NewChannel();
  Request("alpha", "4400-4402,5000-5899", &ch);
  Texts(ch, 1);
  ticks_.Fire();
  Texts(ch, 5);
  EXPECT_THAT(LinesWith("gone"),
              ElementsAre(HasSubstr("901 tasks are gone, dropped from the scheduler alpha: "
                                    "[5000 5001 5002 5003 5004 5005 5006 5007] ...")));
  // No per-task line is written for the 901 dropped tasks.
  EXPECT_LT(logs_.Lines().size(), 20u);
  // Only 4400 and 4401 were bound.
  EXPECT_EQ(Numa(0)->GetBind(), 2);

  logs_.Clear();
  End(4401);
  ticks_.Fire();
  Texts(ch, 1);
  EXPECT_THAT(LinesWith("gone"),
              ElementsAre(HasSubstr("task 4401 is gone, dropped from the scheduler alpha")));
  // The dropped task lowers its node's count from 2 to 1.
  EXPECT_EQ(Numa(0)->GetBind(), 1);
  EXPECT_TRUE(manager_->IsRunning());
}

TEST_F(ScheduleGoneTaskTest, EndedRunsTasksLeaveTheSampler) {
  for (std::uint64_t pid : {4300, 4301, 4302}) Live(pid);
  AckChannel& first = NewChannel();
  Request("alpha", "4300,4301", &first);
  Texts(first, 1);
  ticks_.Fire();
  Texts(first, 4);
  EXPECT_THAT(Watched(), ElementsAre(4300, 4301));

  // Replaced: the new run starts only after the old one has ended.
  AckChannel& second = NewChannel();
  Request("beta", "4302", &second);
  EXPECT_EQ(Texts(second, 1), std::vector<std::string>{"Preprocessing|SUCCESS|"});
  // The old run's tasks have left the sampler by the time the new run sends Preprocessing.
  EXPECT_THAT(Watched(), ::testing::IsEmpty());
  ticks_.Fire();
  // The header, the one task line and the bind summary.
  Texts(second, 3);
  EXPECT_THAT(Watched(), ElementsAre(4302));

  // Stopped.
  manager_->Stop();
  JoinRequesters();
  EXPECT_THAT(Watched(), ::testing::IsEmpty());
}

TEST(ScheduleEnv, ListsTheThreadsOfATask) {
  auto dir = std::filesystem::temp_directory_path() / "orveld-taskdir";
  // Only directories are made, with no stat files, and TaskExists still reports 77 present.
  std::filesystem::create_directories(dir / "77/task/77");
  std::filesystem::create_directories(dir / "77/task/78");
  const std::string proc = dir.string() + "/";
  auto names = TaskThreads(proc, 77);
  ASSERT_TRUE(names) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_THAT(*names, ElementsAre("77", "78"));
  auto missing = TaskThreads(proc, 79);
  ASSERT_FALSE(missing);
  // A missing process fails with the path of its task directory in the message.
  EXPECT_THAT(missing.error().message(), HasSubstr("open " + proc + "79/task: "));
  EXPECT_TRUE(TaskExists(proc, 77));
  EXPECT_FALSE(TaskExists(proc, 79));
  std::filesystem::remove_all(dir);
}

// A child that has exited but is not reaped yet is no live task, though
// its /proc entry stays; this process is one.
TEST(ScheduleEnv, ZombieIsNoLiveTask) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  pid_t child = 0;
  // The child exits at once and stays a zombie until the waitpid below reaps it.
  ASSERT_EQ(::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ), 0);
  auto state = [&] {
    std::ifstream in(fmt::format("/proc/{}/stat", child));
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    // The state is the character two past the last ')', because the name in parentheses may itself
    // hold spaces or ')'. '?' stands for an unreadable or short line.
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state() != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state(), 'Z');
  EXPECT_FALSE(TaskExists("/proc/", static_cast<std::uint64_t>(child)));
  EXPECT_TRUE(TaskExists("/proc/", static_cast<std::uint64_t>(::getpid())));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // Once reaped, the /proc entry is gone too.
  EXPECT_FALSE(TaskExists("/proc/", static_cast<std::uint64_t>(child)));
}

// Blocks `count` threads of this process until it is destroyed.
class Threads {
 public:
  // Threads get 64 KiB stacks. Creation stops at the first failure, so size() can be below
  // `count`. The constructor waits until every created thread has recorded its id.
  explicit Threads(int count) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 64 * 1024);
    for (int i = 0; i < count; ++i) {
      pthread_t t;
      if (::pthread_create(&t, &attr, &Threads::Wait, this) != 0) break;
      threads_.push_back(t);
    }
    ::pthread_attr_destroy(&attr);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tids_.size() == threads_.size(); });
  }
  // Setting done_ under the lock before notifying keeps a thread from missing the wake-up; every
  // created thread is then joined.
  ~Threads() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) ::pthread_join(t, nullptr);
  }
  std::size_t size() const { return threads_.size(); }
  pid_t tid(std::size_t i) const { return tids_.at(i); }

 private:
  // Each thread records its kernel id under the mutex, wakes the constructor, then waits for
  // done_.
  static void* Wait(void* arg) {
    auto* self = static_cast<Threads*>(arg);
    std::unique_lock lock(self->mu_);
    self->tids_.push_back(::gettid());
    self->cv_.notify_all();
    self->cv_.wait(lock, [&] { return self->done_; });
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<pthread_t> threads_;
  std::vector<pid_t> tids_;
};

// The fastest of a few hundred checks of `tid`, in nanoseconds.
std::int64_t FastestCheck(pid_t tid) {
  std::int64_t best = INT64_MAX;
  // The minimum of 300 timings filters out preemption and cache noise.
  for (int i = 0; i < 300; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(TaskExists("/proc/", static_cast<std::uint64_t>(tid)));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start).count();
    best = std::min<std::int64_t>(best, ns);
  }
  return best;
}

// A placement tick checks every thread of a run: a check that grew with the
// threads of their process made a tick over one large process cost their
// square. The fastest of many checks is what the kernel's work sets.
TEST(ScheduleEnv, CheckingAThreadCostsTheSameInAProcessOfManyThreads) {
  Threads one(1);
  const std::int64_t alone = FastestCheck(one.tid(0));
  // Adding 3000 threads to the process before the same thread is checked again.
  Threads many(3000);
  ASSERT_EQ(many.size(), 3000u);
  const std::int64_t crowded = FastestCheck(one.tid(0));
  // The bound allows three times the lone cost plus 5 µs; for example, 2000 ns alone allows up to
  // 11000 ns.
  EXPECT_LT(crowded, 3 * alone + 5000) << "ns per check beside 1 and 3001 threads: " << alone
                                       << ", " << crowded;
  // The last of the many threads is found as well.
  EXPECT_TRUE(TaskExists("/proc/", static_cast<std::uint64_t>(many.tid(2999))));
}

// The process-wide manager (over this machine's /sys, read only) is made
// once however many callers race for it.
TEST(ScheduleManagerOnce, CreatedOnceUnderConcurrentCallers) {
  // Four callers race; each stores the manager pointer it got, and all must match the first.
  std::vector<ScheduleManager*> seen(4, nullptr);
  std::vector<std::thread> callers;
  for (auto& slot : seen) {
    callers.emplace_back([&slot] {
      auto m = GetScheduleManager();
      if (m) slot = *m;
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_THAT(seen, ::testing::Each(seen[0]));
  // Both built-in strategies were made by the default registry.
  EXPECT_NE(seen[0]->PluginFor("numaaware"), nullptr);
  EXPECT_NE(seen[0]->PluginFor("powersave"), nullptr);
  EXPECT_FALSE(seen[0]->IsRunning());
}

}  // namespace
}  // namespace orveld::schedule
