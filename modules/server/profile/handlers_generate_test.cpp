/*
 * Tests HandleGenerate against one fake service that answers the collector, a private database,
 * and a temporary tuning directory and rule file. Arrange and Collected reset those inputs;
 * Generate clears the records and runs the handler with the fixture's sink. The sink keeps the
 * name of every AckCheck it receives and passes it to watch_, so a test can act at a chosen step,
 * such as flagging cancellation once step two is sent. Checks cover the exact record sequence, the
 * returned error, the log lines, and the files left in the tuning directory, while the server's
 * data_file_mu is probed or held to test the collection turn.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/file.h"
#include "common/base/temp_dir_testing.h"
#include "common/config/settings_testing.h"
#include "common/log/log.h"
#include "common/log/log_capture_testing.h"
#include "common/project/project.h"
#include "common/sqlstore/database_testing.h"
#include "common/sqlstore/sqlstore.h"
#include "modules/server/profile/engine_testing.h"
#include "modules/server/profile/handlers.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeServices;

// These must equal the texts HandleGenerate sends, because the tests compare the record list
// element by element.
constexpr const char* kStep1 = "1.Start to analysis the system bottleneck";
constexpr const char* kStep2 = "2.Finding potential tuning parameters";

// Picks two parameters when the interface is busy.
constexpr const char* kPickTwo =
    "rule busy-network salience 1\n"
    "when TuningData.Ifutil > 50\n"
    "then\n"
    "  TuningFile.AppendObject(\"vm.swappiness\")\n"
    "  TuningFile.AppendObject(\"net.core.rmem_max\")\n"
    "  retract\n"
    "end\n";

// Both services are one fake that answers the collection with a busy
// interface; a private database, project directory and rule file.
class GenerateTest : public ::testing::Test {
 protected:
  // Settings point at the fake's port before any call so the collection request reaches the fake;
  // the server gets a small ini document that is parsed here.
  void SetUp() override {
    settings_.PointAt(fake_.port());
    log::SetLevel(log::Level::Debug);
    logs_.Start();
    // An empty string from OpenTestDatabase means the database opened; the delivered rows come
    // with it.
    ASSERT_EQ(sqlstore::testing::OpenTestDatabase(dir_ / "orveld.db", sqlstore::testing::Rows::kDelivered), "");
    auto doc = ini::Document::Parse("[system]\nnetwork = eth0\n[server]\nsample_num = 3\n");
    ASSERT_TRUE(doc);
    server_ = std::make_unique<ProfileServer>(std::move(*doc));
    server_->data_dir = dir_ / "run";
    env_.rules_file = dir_ / "rules/tuning_rules.grl";
    // The trailing slash is deliberate: the expected path dir_ / "tuning/web.yaml" only matches
    // the handler's JoinPath result if no slash is doubled.
    env_.tuning_dir = dir_ / "tuning/";
    // Arrange runs here and again before each failure case, so every Generate starts from the same
    // files and reply.
    Arrange();
  }
  void TearDown() override {
    log::ResetForTesting();
    sqlstore::globalEngine.Store(nullptr);
  }

  // Two projects, the rule file that picks one object of each and a reply
  // with a busy interface.
  void Arrange() {
    // Removing both directories clears anything an earlier case left, such as a README or a
    // directory named web.yaml, so Load sees only the two arranged projects.
    fs::remove_all(dir_ / "tuning");
    fs::remove_all(dir_ / "rules");
    // database.yaml declares a step for vm.swappiness and network.yaml does not; the generated
    // project copies each object's info from here.
    dir_.Write("tuning/database.yaml",
               "project: database\nobject:\n"
               "  - name: vm.swappiness\n    info:\n      get: sysctl -n vm.swappiness\n"
               "      set: sysctl -w vm.swappiness=$value\n      scope: [0, 100]\n      step: 10\n");
    dir_.Write("tuning/network.yaml",
               "project: network\nobject:\n"
               "  - name: net.core.rmem_max\n    info:\n      get: sysctl -n net.core.rmem_max\n"
               "      set: sysctl -w net.core.rmem_max=$value\n      scope: [212992, 67108864]\n");
    // The rule file is rewritten on every Arrange because some cases replace it or delete it.
    dir_.Write("rules/tuning_rules.grl", kPickTwo);
    // An ifutil of 80 is above kPickTwo's threshold of 50, so both appends fire; the CPU util of
    // 12.5 is what the second rule in the first test compares with 10.
    Collected(R"({"NET.STAT.ifutil": 80, "CPU.STAT.util": 12.5})");
  }

  void Collected(const std::string& data) {
    // The handler only logs the reply's path; the data object is what gets decoded into
    // TuningData.
    fake_.Reply("collector", 200, R"({"path": "/run/orveld/test.csv", "data": )" + data + "}");
  }

  Result<> Generate(const std::string& name) {
    // Clearing the records first makes each call's record list stand alone, including the second
    // call in a test.
    records_.clear();
    ::profile::ProfileInfo req;
    req.set_name(name);
    return HandleGenerate(*server_, req, sink_, env_);
  }

  testutil::TempDir dir_{"generate-test"};
  FakeServices fake_;
  config::testing::ScopedSettings settings_;
  log::LogCapture logs_;
  std::unique_ptr<ProfileServer> server_;
  HandlerEnv env_;
  std::vector<std::string> records_;
  // Every record must have an empty status and description, and returning true tells the handler
  // the send succeeded.
  AckSink sink_{[this](const progress::AckCheck& m) {
    EXPECT_EQ(m.status(), "");
    EXPECT_EQ(m.description(), "");
    records_.push_back(m.name());
    if (watch_) watch_(m.name());
    return true;
  }};
  std::function<void(const std::string&)> watch_;  // sees each record's text as it is sent
};

TEST_F(GenerateTest, WritesTheProjectTheRulesAssembled) {
  bool held_during_collection = false;
  fake_.OnRequest([&](const FakeServices::Seen& seen) {
    if (seen.path != "/v1/collector") return;
    // If try_lock fails inside the request hook, the handler was holding the mutex during
    // collection; if it succeeds, the lock is released at once so the handler is not blocked.
    held_during_collection = !server_->data_file_mu.try_lock();
    if (!held_during_collection) server_->data_file_mu.unlock();
  });
  auto r = Generate("web");
  ASSERT_TRUE(r) << r.error().message();
  const std::string path = dir_ / "tuning/web.yaml";
  // The two appending records come from the TuningFile through the handler's channel, and they
  // arrive between step two and step three.
  EXPECT_THAT(records_, ElementsAre(kStep1, kStep2, "   appending parameter: vm.swappiness",
                                    "   appending parameter: net.core.rmem_max",
                                    "3. Generate tuning project: " + path + "\n    project name: web"));
  EXPECT_TRUE(held_during_collection);
  EXPECT_EQ(fake_.Requests("collector").size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the saved project must be readable and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto projects = project::LoadProjects(project::Loader::kGenerator, dir_ / "tuning");
  ASSERT_TRUE(projects) << projects.error().message();
  // The two arranged projects plus web give three; taking back() as web relies on LoadProjects
  // listing it last.
  ASSERT_EQ(projects->size(), 3u);
  const project::YamlPrjSvr& web = projects->back();
  EXPECT_EQ(web.Project, "web");
  EXPECT_EQ(web.Maxiterations, 20);
  EXPECT_EQ(web.Startworkload, "");
  ASSERT_EQ(web.Object.size(), 2u);
  EXPECT_EQ(web.Object[0]->Name, "vm.swappiness");
  // The object carries the set script from database.yaml and not just its name, so the rules copy
  // whole objects from the loaded projects.
  EXPECT_EQ(web.Object[0]->Info.SetScript, "sysctl -w vm.swappiness=$value");
  EXPECT_EQ(web.Object[1]->Name, "net.core.rmem_max");

  // The reply data is logged as a map with its keys in sorted order, which is why CPU comes before
  // NET.
  EXPECT_TRUE(logs_.Logged(
      "collect data response body is: {Path:/run/orveld/test.csv Data:map[CPU.STAT.util:12.5 NET.STAT.ifutil:80]}"));
  // CacheMissRatio is absent from the reply and decodes to zero.
  EXPECT_TRUE(logs_.Logged("decode to structure is: {CacheMissRatio:0 "));
  EXPECT_TRUE(logs_.Logged("generate tuning file: " + path));

  // A second call with the same name replaces the file.
  dir_.Write("rules/tuning_rules.grl",
             "rule one\nwhen TuningData.Util > 10\nthen\n  TuningFile.AppendObject(\"vm.swappiness\")\n"
             "  retract\nend\n");
  // The new rule compares Util (12.5) with 10, so it appends only vm.swappiness, and the file
  // written by the first call is replaced with a single object.
  ASSERT_TRUE(Generate("web"));
  projects = project::LoadProjects(project::Loader::kGenerator, dir_ / "tuning");
  ASSERT_TRUE(projects) << projects.error().message();
  ASSERT_EQ(projects->back().Object.size(), 1u);
}

TEST_F(GenerateTest, RulesThatAddNothingWriteNoFile) {
  // An ifutil of 3 is not above 50, so kPickTwo never fires and the rules add nothing.
  Collected(R"({"NET.STAT.ifutil": 3})");
  ASSERT_TRUE(Generate("web"));
  EXPECT_THAT(records_, ElementsAre(kStep1, kStep2, "   No tuning parameters founed"));
  EXPECT_FALSE(fs::exists(dir_ / "tuning/web.yaml"));
}

TEST_F(GenerateTest, NamesThatAreNoPlainFileNameAreRefusedFirst) {
  // Each name fails the path-element check: a traversal, a separator, an absolute path, the empty
  // name, the two dot names, and a name whose embedded NUL is kept by the length-4 string
  // constructor.
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "/etc/passwd", "", ".", "..",
                                                            std::string("we\0b", 4)}) {
    SCOPED_TRACE(name);
    auto r = Generate(name);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("invalid project name \""));
    EXPECT_THAT(records_, IsEmpty());
  }
  // No request reached the fake, so the name check runs before collection; x.yaml and ..yaml are
  // the files that "../x" and "." would have produced.
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir_ / "x.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "tuning/..yaml"));
}

// Each case's expected records show how far the handler got before the failure ended the call.
TEST_F(GenerateTest, FailuresEndTheCallAfterTheirRecords) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> records;
    std::string error;  // a prefix of the error
  } cases[] = {
      {"collection fails", [&] { fake_.Reply("collector", 500, "{}"); }, {kStep1}, "collect data failed"},
      {"a metric is text", [&] { Collected(R"({"CPU.STAT.cutil": "busy"})"); }, {kStep1, kStep2},
       "json: cannot unmarshal string into field TuningData.CPU.STAT.cutil of type float64"},
      {"no rule file", [&] { fs::remove(env_.rules_file); }, {kStep1, kStep2}, "create rules engine failed"},
      {"rule file not valid", [&] { dir_.Write("rules/tuning_rules.grl", "rule a\nwhen\n"); }, {kStep1, kStep2},
       "create rules engine failed"},
      {"a project does not load", [&] { dir_.Write("tuning/README", "not: [yaml"); }, {kStep1, kStep2},
       "load " + dir_ / "tuning/README" + " faild, err: "},
      {"the rules fail",
       [&] {
         // The appended rule reads a key that TuningData lacks; the expected records show
         // kPickTwo's two appends are sent before that error ends Execute.
         dir_.Write("rules/tuning_rules.grl",
                    std::string(kPickTwo) + "rule broken\nwhen TuningData.Nothing > 1\nthen\nend\n");
       },
       {kStep1, kStep2, "   appending parameter: vm.swappiness", "   appending parameter: net.core.rmem_max"},
       "rule broken: key TuningData.Nothing is not in the record"},
      {"the file cannot be written", [&] { fs::create_directories(dir_ / "tuning/web.yaml/dir"); },
       {kStep1, kStep2, "   appending parameter: vm.swappiness", "   appending parameter: net.core.rmem_max"},
       "open " + dir_ / "tuning/web.yaml" + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arrange restores the shared files before the case applies its own change.
    Arrange();
    c.arrange();
    auto r = Generate("web");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_EQ(records_, c.records);
    // is_regular_file is used rather than exists because the write-failure case leaves a directory
    // at that path.
    EXPECT_FALSE(fs::is_regular_file(dir_ / "tuning/web.yaml"));
  }
}

// A call given up writes no project: neither when its client left before the
// file would be written, nor when it left while waiting for another call's
// collection (then it collects nothing).
TEST_F(GenerateTest, GivenUpCallWritesNoProject) {
  // This is the reason text the handler appends when a call is given up.
  const std::string given_up = "the call was cancelled or its deadline passed";
  std::atomic<bool> gone{false};
  // The handler reads cancellation through env.cancelled, so the test decides when the call counts
  // as given up.
  env_.cancelled = [&gone] { return gone.load(); };

  watch_ = [&](const std::string& text) {
    // Step two is sent after collection has finished, so the call gets through the rules and then
    // fails at the StillWanted check just before Save.
    if (text == kStep2) gone = true;
  };
  auto r = Generate("web");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tuning project not written: " + given_up);
  EXPECT_FALSE(fs::exists(dir_ / "tuning/web.yaml"));

  watch_ = nullptr;
  gone = false;
  const size_t collections = fake_.Requests("collector").size();
  std::future<Result<>> waiting;  // joined after `held` is released
  // Holding data_file_mu on the test thread makes the second call block while waiting for its data
  // turn.
  std::unique_lock held(server_->data_file_mu);
  waiting = std::async(std::launch::async, [&] { return Generate("web"); });
  // A timeout after 200 ms shows the call is still waiting for the turn.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Setting cancellation while the test still holds the mutex must end the wait by itself; nothing
  // releases the lock first.
  gone = true;
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gave up waiting for another call's collection to finish: " + given_up);
  EXPECT_THAT(records_, ElementsAre(kStep1));
  // An unchanged request count shows the abandoned call collected nothing.
  EXPECT_EQ(fake_.Requests("collector").size(), collections);
  EXPECT_FALSE(fs::exists(dir_ / "tuning/web.yaml"));
}

}  // namespace
}  // namespace orveld::profilesvc
