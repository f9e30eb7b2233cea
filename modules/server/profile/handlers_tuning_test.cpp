/*
 * Tests for HandleTuning, which runs one tuning conversation: a ScriptedClient feeds it scripted
 * messages, a sink collects what it sends into `sent`, a FakeOptimizer answers its HTTP task
 * requests, and a ProjectTree holds the project files, knob state files and tuning files. SetUp
 * points the settings at the fake engine and starts knob a of the web project at 1. Each test
 * fills `client.script` and calls Converse, sometimes several times in a loop. It then checks the
 * messages sent, the requests the engine received, the state files, the log file and captured log
 * lines. Converse also checks after every call that the server's try-lock is free again.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/temp_dir_testing.h"
#include "common/config/settings_testing.h"
#include "common/log/log.h"
#include "common/log/log_capture_testing.h"
#include "common/sqlstore/database_testing.h"
#include "common/sqlstore/sqlstore.h"
#include "common/tuning/optimizer_testing.h"
#include "common/tuning/sync.h"
#include "common/tuning/sync_testing.h"
#include "modules/server/profile/engine_testing.h"
#include "modules/server/profile/handlers.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {
namespace {

using ::profile::TuningMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using tuning::testing::FakeOptimizer;
using tuning::testing::OptimizerRequest;
using tuning::testing::ProjectTree;
using Json = nlohmann::json;
using State = TuningMessage::status;

// One knob a in a state file; setting it records the value.
constexpr std::string_view kWeb = R"(project: web
maxiterations: 30
object:
  - name: a
    info:
      get: cat @/a
      set: printf %s $value > @/a
      type: discrete
      dtype: int
      scope: [1, 10]
      step: 1
)";

// The client: each Read gives the next scripted item, then the end of the
// stream. `at_end` runs when the script is used up.
class ScriptedClient : public TuningReader {
 public:
  using Item = Result<std::optional<TuningMessage>>;
  // Items are handed out front to back; an item may be an error made with Err, which the handler
  // receives as a failed read, as in EveryWayOutDeletesTheOpenTask.
  std::deque<Item> script;
  // Called on every read that finds the script empty, just before the end of stream is returned;
  // tests use it to hold a conversation open or to drop the engine before the clean-up.
  std::function<void()> at_end;
  // Counts every call, including the one that finds the script empty, so a count one above the
  // script's length means the handler read to the end of the stream.
  int reads = 0;

  Item Read() override {
    ++reads;
    // An empty optional means the client closed its side without an error.
    if (script.empty()) {
      if (at_end) at_end();
      return std::nullopt;
    }
    Item next = std::move(script.front());
    script.pop_front();
    return next;
  }
};

// Takes a plain int so a test can pass a value outside the enum, such as 42 in
// OtherStatesChangeNothing.
TuningMessage Msg(int state, std::string content = {}) {
  TuningMessage m;
  m.set_state(static_cast<State>(state));
  m.set_content(std::move(content));
  return m;
}

// JobInit of `project` asking for `iterations`.
TuningMessage Init(std::string project, std::string iterations = "2", int cycles = 0) {
  // The iteration count travels as text in the content; the POST in the first test shows "2"
  // arriving at the engine as max_eval 2.
  TuningMessage m = Msg(TuningMessage::JobInit, std::move(iterations));
  m.set_name(std::move(project));
  m.set_engine("tpe");
  // A cycle count above zero asks for that many feature-selection cycles before the search; the
  // POSTs of those cycles carry feature_filter true.
  m.set_featurefiltercycle(cycles);
  m.set_featurefilteriters(1);
  m.set_featurefilterengine("random");
  return m;
}

// A JobCreate or BenchMark answer with its summed evaluation.
TuningMessage Answer(State state, std::string sum, std::string detail = {}) {
  // The detail goes into the content and the sum into the tuning log; the engine's PUTs carry the
  // number from the sum ("t=5" reaches it as "5"), and the final Display shows the detail.
  TuningMessage m = Msg(state, std::move(detail));
  m.mutable_tuninglog()->set_sumeval(sum);
  m.mutable_tuninglog()->set_baseeval("base");
  return m;
}

// The body the fake engine returns to a PUT: the next parameter set to apply, and whether the
// search is finished.
std::string PutReply(std::string_view param, bool finished) {
  return Json{{"param", param}, {"message", ""}, {"rank", ""}, {"finished", finished}}.dump();
}

std::vector<State> States(const std::vector<TuningMessage>& messages) {
  std::vector<State> out;
  for (const auto& m : messages) out.push_back(m.state());
  return out;
}

// Keeps only the Display texts, so tests can check the wording apart from the other messages.
std::vector<std::string> Displays(const std::vector<TuningMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.state() == TuningMessage::Display) out.push_back(m.content());
  }
  return out;
}

class TuningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler's optimizer requests go to this port, so every task request in a test reaches
    // the fake engine unless a test points the settings elsewhere.
    settings.PointAt(engine->port());
    tree.AddProject("web.yaml", kWeb);
    // Every test starts with a at 1, and restore tests check against this value.
    tree.SetState("a", "1");
    env.tuning_paths = tree.Paths();
    logs.Start();
  }
  // A task whose delete failed here is no business of the next test.
  void TearDown() override { tuning::ForgetPendingTaskDeletes(); }

  // Runs one conversation with the client's script; the messages it sent
  // are in `sent`.
  Result<> Converse(const TuningCaller& caller = {"unix:", {}}) {
    // Cleared so that in a loop each call's checks see only its own messages and reads.
    sent.clear();
    client.reads = 0;
    // The sink accepts every message; returning true lets the handler go on sending.
    TuningSink sink([this](const TuningMessage& m) {
      sent.push_back(m);
      return true;
    });
    Result<> r = HandleTuning(server, client, sink, caller, env);
    // Closed after the handler returns, once for each conversation.
    sink.Close();
    // Checked on every way out, errors included, since the next call must be able to take the
    // lock.
    EXPECT_FALSE(server.lock.IsLocked()) << "the try-lock must be free after the call";
    return r;
  }

  config::testing::ScopedSettings settings;
  // Optional so a test can destroy the engine mid-call to make its DELETE fail.
  std::optional<FakeOptimizer> engine{std::in_place};
  ProjectTree tree;
  HandlerEnv env;
  // The server starts from an empty ini document; BlankNameDetectsTheWorkload replaces it with one
  // naming a network.
  ProfileServer server{ini::Document()};
  ScriptedClient client;
  std::vector<TuningMessage> sent;
  log::LogCapture logs;
};

TEST_F(TuningTest, SearchRunsFromJobInitToEndingAndDeletesItsTask) {
  // The engine answers PUTs in order: the report of the JobCreate baseline (10) gets a=2, the
  // report of 5 gets a=3, and the report of 7 ends the search.
  engine->AddPutReply(200, PutReply("a=2", false));
  engine->AddPutReply(200, PutReply("a=3", false));
  engine->AddPutReply(200, PutReply("a=3", true));
  // The last item lies past the Ending, and the read count below shows it is never reached.
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10"),
                   Answer(TuningMessage::BenchMark, "t=5", "d1"), Answer(TuningMessage::BenchMark, "t=7", "d2"),
                   Msg(TuningMessage::BenchMark, "never read")};
  ASSERT_TRUE(Converse());

  // The handler answers the JobInit with a JobCreate request, and it answers the JobCreate answer
  // with a JobInit; after that, each BenchMark it sends carries one proposed set.
  EXPECT_THAT(States(sent), ElementsAre(TuningMessage::Display, TuningMessage::JobCreate, TuningMessage::Display,
                                        TuningMessage::JobInit, TuningMessage::BenchMark, TuningMessage::BenchMark,
                                        TuningMessage::Display, TuningMessage::Ending));
  EXPECT_THAT(Displays(sent), ElementsAre("1.Loading its corresponding tuning project: web",
                                          "2.Start to tuning the system......",
                                          "\n The final optimization result is: a=2\n The final evaluation value is: "
                                          "d1\n"));
  // Positions 4 and 5 are the two BenchMark requests, each holding the set the engine proposed.
  EXPECT_EQ(sent[4].content(), "a=2");
  EXPECT_EQ(sent[5].content(), "a=3");
  EXPECT_EQ(client.reads, 4) << "the call ends after Ending without reading on";
  // The engine's last proposal was a=3, yet a ends at 2, the set whose answer carried the sum t=5
  // and the detail d1.
  EXPECT_EQ(tree.State("a"), "2") << "the search ends with its best set, evaluated d1";

  // The client's results reach the engine and the log as they came.
  std::vector<std::string> values;
  // Each PUT body has a value field; the three values are the baseline and the two benchmark sums.
  for (const auto& put : engine->Requests("PUT")) values.push_back(Json::parse(put.body)["value"]);
  EXPECT_THAT(values, ElementsAre("10", "5", "7"));
  // Each log line ends with sum, detail and applied set, split by bars.
  const std::string log = tree.TuningFileText("web_tuning.log");
  EXPECT_THAT(log, HasSubstr("|t=5|d1|a=2\n"));
  EXPECT_THAT(log, HasSubstr("|t=7|d2|a=3\n"));
  const Json post = Json::parse(engine->Requests("POST").at(0).body);
  EXPECT_EQ(post["engine"], "tpe");
  EXPECT_EQ(post["max_eval"], 2);
  // Deleted when the search finished and again on the way out.
  EXPECT_EQ(engine->Requests("DELETE").size(), 2u);
}

TEST_F(TuningTest, FeatureSelectionCyclesThenTheSearch) {
  // Every task finishes at its first step.
  engine->AddPutReply(200, PutReply("a=4", true));
  // Three iterations with two feature-selection cycles; each cycle is closed by a JobRestart
  // answer whose content repeats the iteration count.
  client.script = {Init("web", "3", 2), Answer(TuningMessage::JobCreate, "t=10"),
                   Answer(TuningMessage::JobRestart, "", "3"), Answer(TuningMessage::JobRestart, "", "3")};
  ASSERT_TRUE(Converse());

  // Each cycle sends two Displays and then a JobRestart, while the search starts with a Display
  // and a JobInit; since the engine finishes every task at once, no BenchMark is ever sent.
  EXPECT_THAT(States(sent), ElementsAre(
      // JobInit, then the first feature-selection cycle
      TuningMessage::Display, TuningMessage::JobCreate, TuningMessage::Display, TuningMessage::JobInit,
      TuningMessage::Display, TuningMessage::Display, TuningMessage::JobRestart,
      // the second cycle
      TuningMessage::Display, TuningMessage::JobInit, TuningMessage::Display, TuningMessage::Display,
      TuningMessage::JobRestart,
      // the search
      TuningMessage::Display, TuningMessage::JobInit, TuningMessage::Display, TuningMessage::Ending));
  // Cycle Displays whose text does not start with a digit are left out, so only the numbered
  // progress lines are compared.
  std::vector<std::string> numbered;
  for (const auto& text : Displays(sent)) {
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') numbered.push_back(text);
  }
  EXPECT_THAT(numbered, ElementsAre("1.Loading its corresponding tuning project: web",
                                    "2.Starting to select the important parameters......",
                                    "3\u3001Starting the next cycle of parameter selection......",
                                    "4\u3001Start to tuning the system......"));
  // The remaining cycle count is logged as each cycle ends, going down from 1 to 0.
  EXPECT_TRUE(logs.Logged("restart cycles is: 1"));
  EXPECT_TRUE(logs.Logged("restart cycles is: 0"));
  std::vector<bool> filters;
  // One POST per task: the two cycle tasks ask for feature filtering, and the search task does
  // not.
  for (const auto& post : engine->Requests("POST")) filters.push_back(Json::parse(post.body)["feature_filter"]);
  EXPECT_THAT(filters, ElementsAre(true, true, false));
}

TEST_F(TuningTest, JobCreateTextFollowsCyclesAndRestart) {
  struct Case {
    int cycles;
    bool restart;
    std::string text;
  };
  // When cycles are above zero, the selection text is sent whatever the restart flag says; when
  // there are no cycles, the restart flag turns "Start" into "Continue".
  const std::vector<Case> cases = {
      {0, false, "2.Start to tuning the system......"},
      {0, true, "2.Continue to tuning the system......"},
      {3, false, "2.Starting to select the important parameters......"},
      {1, true, "2.Starting to select the important parameters......"},
  };
  engine->AddPutReply(200, PutReply("a=2", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TuningMessage init = Init("web", "5", c.cycles);
    init.set_restart(c.restart);
    client.script = {init, Answer(TuningMessage::JobCreate, "t=10")};
    ASSERT_TRUE(Converse());
    // Index 2 is the Display that follows the JobCreate request; the guard keeps the index in
    // range if the call sent less.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[2].content(), c.text);
  }
}

TEST_F(TuningTest, JobInitNumbersAndWhatItSends) {
  struct Case {
    std::string name;
    int cycles;
    std::vector<State> states;
    std::string loading;
    int reads;
  };
  // Reads of 2 mean the handler read the end of the stream after JobInit; 1 means it stopped
  // before a second read, after an unknown project or after a negative cycle count.
  const std::vector<Case> cases = {
      {"web", 0, {TuningMessage::Display, TuningMessage::JobCreate}, "1.Loading its corresponding tuning project: web", 2},
      // The text shows the name as it came; the lookup trims it.
      {" web", 0, {TuningMessage::Display, TuningMessage::JobCreate}, "1.Loading its corresponding tuning project:  web", 2},
      {"nothing", 0, {TuningMessage::Display}, "1.Loading its corresponding tuning project: nothing", 1},
      // A negative cycle count ends the call after JobCreate, without reading on.
      {"web", -1, {TuningMessage::Display, TuningMessage::JobCreate}, "1.Loading its corresponding tuning project: web", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.cycles));
    client.script = {Init(c.name, "2", c.cycles)};
    auto r = Converse();
    // Only the unknown project fails, and it does so after sending its loading Display.
    EXPECT_EQ(r.has_value(), c.name != "nothing");
    if (!r) {
      EXPECT_EQ(r.error().message(), "project:nothing not found");
    }
    EXPECT_EQ(States(sent), c.states);
    EXPECT_EQ(sent.at(0).content(), c.loading);
    EXPECT_EQ(client.reads, c.reads);
  }
  // No case reaches the engine, since none sends a JobCreate answer.
  EXPECT_TRUE(engine->Requests().empty()) << "JobInit alone makes no optimizer task";
}

TEST_F(TuningTest, BlankNameDetectsTheWorkload) {
  testutil::TempDir dir{"tuning-detect"};
  testing::FakeServices services;
  // This test points the settings at the fake services in place of the fake engine, because
  // workload detection calls the collector, transfer and classification endpoints.
  settings.PointAt(services.port());
  // The database is opened with delivered rows, and the last line of the test clears the global
  // engine again.
  ASSERT_EQ(sqlstore::testing::OpenTestDatabase(dir / "orveld.db", sqlstore::testing::Rows::kDelivered), "");
  auto raw = ini::Document::Parse("[system]\nnetwork = eth0\n");
  ASSERT_TRUE(raw);
  // The detection reads the network name from the system section of the server's raw ini.
  server.Raw = std::move(*raw);
  server.data_dir = dir / "run";
  server.transfer_root = dir / "etc";
  const std::string data = dir.Write("run/test.csv", "a\n");
  // The collector answers with the path of the CSV file written just above.
  services.Reply("collector", 200, R"({"path": ")" + data + R"("})");
  services.Reply("transfer", 200, "\"/srv/test.csv\"\n");
  services.Reply("classification", 200, R"({"workload_type": "web", "resource_limit": ""})");

  // A name of spaces only counts as blank and starts detection; the detected type, web, is then
  // loaded as the project.
  client.script = {Init("   ")};
  auto found = Converse();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(Displays(sent), ElementsAre("1.Begin to Analysis the system......",
                                          "2.Current runing application is: web",
                                          "3.Loading its corresponding tuning project: web"));
  // The script ends after the JobInit, so the last message sent is the JobCreate request.
  EXPECT_EQ(sent.back().state(), TuningMessage::JobCreate);

  // The detection fails: its error ends the call after the first text.
  services.Reply("collector", 500, "");
  // Called directly to get the expected error text, which the call must pass on unchanged.
  const auto direct = server.Getworkload();
  ASSERT_FALSE(direct);
  // A tab counts as blank too; the JobCreate answer is never reached, since the call ends once
  // detection fails.
  client.script = {Init(" \t"), Answer(TuningMessage::JobCreate, "t=1")};
  auto r = Converse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), direct.error().message());
  EXPECT_THAT(Displays(sent), ElementsAre("1.Begin to Analysis the system......"));
  EXPECT_EQ(sent.size(), 1u);
  // Clears the global database engine the test opened, so later tests do not see it.
  sqlstore::globalEngine.Store(nullptr);
}

TEST_F(TuningTest, OtherStatesChangeNothing) {
  // Display, Detail, Threshold, Ending and an unknown value are all passed over; the JobInit that
  // follows still works as the first message.
  for (int state : {int(TuningMessage::Display), int(TuningMessage::Detail), int(TuningMessage::Threshold),
                    int(TuningMessage::Ending), 42}) {
    SCOPED_TRACE(state);
    client.script = {Msg(state, "x"), Init("web")};
    ASSERT_TRUE(Converse());
    EXPECT_THAT(Displays(sent), ElementsAre("1.Loading its corresponding tuning project: web"));
    // Two messages: the loading Display and the JobCreate request, with nothing sent for the
    // ignored state.
    EXPECT_EQ(sent.size(), 2u);
  }
}

TEST_F(TuningTest, MessagesOutOfOrderEndTheCallWithAnError) {
  struct Case {
    std::string name;
    std::vector<TuningMessage> script;
    std::string error;
    std::size_t sent;  // messages sent before the error
  };
  TuningMessage restore = Msg(TuningMessage::Restore);
  restore.set_name("web");
  // The counts of sent messages show where each error stops the call: before anything is sent, or
  // after the first JobInit's Display and JobCreate.
  const std::vector<Case> cases = {
      {"BenchMark first", {Answer(TuningMessage::BenchMark, "t=1", "d")},
       "tuning message BenchMark came before a JobInit loaded a tuning project", 0},
      {"JobCreate first", {Answer(TuningMessage::JobCreate, "t=1")},
       "tuning message JobCreate came before a JobInit loaded a tuning project", 0},
      {"JobRestart first", {Msg(TuningMessage::JobRestart, "2")},
       "tuning message JobRestart came before a JobInit loaded a tuning project", 0},
      {"second JobInit", {Init("web"), Init("web")},
       "tuning message JobInit came after project web was loaded: a conversation handles one project", 2},
      {"Restore after JobInit", {Init("web"), restore},
       "tuning message Restore came after project web was loaded: a conversation handles one project", 2},
  };
  tree.AddProject("other.yaml", "project: other\nmaxiterations: 5\nobject:\n  - name: z\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.script.assign(c.script.begin(), c.script.end());
    auto r = Converse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(sent.size(), c.sent);
  }
  // None of the cases creates a task or applies a value.
  EXPECT_TRUE(engine->Requests().empty());
  EXPECT_EQ(tree.State("a"), "1");
}

// a must not exceed b.
constexpr std::string_view kPair = R"(project: pair
maxiterations: 30
object:
  - {name: a, info: {get: cat @/a, set: printf %s $value > @/a}, relationships: [{type: less, target: b}]}
  - {name: b, info: {get: cat @/b, set: printf %s $value > @/b}}
)";

TEST_F(TuningTest, LogStaysReadableAfterARestartWhoseFirstProposalIsRefused) {
  tree.AddProject("pair.yaml", kPair);
  // With b at 5, a set that puts a above 5 breaks the less relationship of kPair.
  tree.SetState("b", "5");
  for (auto [param, finished] : std::vector<std::pair<std::string, bool>>{
           {"a=2,b=5", false}, {"a=3,b=5", true},    // the search
           {"a=9,b=5", false}, {"a=9,b=5", true},    // the restart: its first proposal is refused
           {"a=4,b=5", false}, {"a=4,b=5", true},    // the second restart
           {"a=4,b=5", true}}) {                     // feature selection: the cycle and its search
    engine->AddPutReply(200, PutReply(param, finished));
  }
  // A JobInit with the restart flag, which continues on the project's earlier tuning log.
  auto restart = [](std::string iterations) {
    TuningMessage init = Init("pair", std::move(iterations));
    init.set_restart(true);
    return init;
  };
  // The client answers a Threshold with a BenchMark of a bad value.
  const std::vector<std::deque<ScriptedClient::Item>> conversations = {
      {Init("pair", "2"), Answer(TuningMessage::JobCreate, "cost=30"),
       Answer(TuningMessage::BenchMark, "cost=20", "d1")},
      {restart("5"), Answer(TuningMessage::JobCreate, "cost=30"),
       Answer(TuningMessage::BenchMark, "cost=26", "cost=26")},
      {restart("6"), Answer(TuningMessage::JobCreate, "cost=30"),
       Answer(TuningMessage::BenchMark, "cost=10", "d3")},
      {Init("pair", "3", 1), Answer(TuningMessage::JobCreate, "cost=30"), Msg(TuningMessage::JobRestart, "3")},
  };
  // Every conversation must end with Ending, including the one whose first proposal is refused.
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    SCOPED_TRACE(i);
    client.script = conversations[i];
    auto r = Converse();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().state(), TuningMessage::Ending);
  }
  // a ends at 4, from the last proposals.
  EXPECT_EQ(tree.State("a"), "4");
  const std::vector<OptimizerRequest> posts = engine->Requests("POST");
  // Five POSTs: one for each of the first three conversations and two for the last, one for its
  // cycle and one for its search.
  ASSERT_EQ(posts.size(), 5u);
  // The history of the second restart holds the answer to the refused set.
  EXPECT_EQ(Json::parse(posts[2].body)["y_ref"], Json::parse(R"(["20","26"])"));
  EXPECT_EQ(Json::parse(posts[4].body)["y_ref"], Json::parse(R"(["20","26","10"])"));
}

TEST_F(TuningTest, RestoreAfterFeatureSelectionGivesTheValuesFromBeforeTheSearch) {
  engine->AddPutReply(200, PutReply("a=4", false));
  engine->AddPutReply(200, PutReply("a=4", true));
  // The first cycle gets one BenchMark before its task finishes, and the two JobRestarts close the
  // two cycles.
  client.script = {Init("web", "3", 2), Answer(TuningMessage::JobCreate, "t=10"),
                   Answer(TuningMessage::BenchMark, "t=5", "d1"), Msg(TuningMessage::JobRestart, "3"),
                   Msg(TuningMessage::JobRestart, "3")};
  ASSERT_TRUE(Converse());
  ASSERT_EQ(tree.State("a"), "4");
  // The restore file holds the value from before any cycle changed a, not one from the
  // feature-selection cycles.
  EXPECT_EQ(tree.TuningFileText("web-tuning-restore.conf"), "a=1");

  TuningMessage restore = Msg(TuningMessage::Restore);
  restore.set_name("web");
  // A Restore on its own makes a whole conversation, and it puts back the value saved at 518.
  client.script = {restore};
  ASSERT_TRUE(Converse());
  EXPECT_EQ(tree.State("a"), "1");
}

TEST_F(TuningTest, BenchMarkWithoutAnOpenRequestEndsTheCall) {
  engine->AddPutReply(200, PutReply("a=4", true));
  struct Case {
    std::string name;
    std::vector<TuningMessage> script;
    std::size_t puts;  // reports the engine got
  };
  // In the first case no search has started, so nothing is reported and the log is unchanged; in
  // the second the cycle's task finished at its first PUT, so the stray BenchMark finds no set
  // waiting.
  const std::vector<Case> cases = {
      {"before the search started", {Init("web"), Answer(TuningMessage::BenchMark, "t=1", "d")}, 0},
      {"after a finished cycle",
       {Init("web", "3", 1), Answer(TuningMessage::JobCreate, "t=10"), Answer(TuningMessage::BenchMark, "t=1", "d")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t puts = engine->Requests("PUT").size();
    // Read before the call so the first case can show the log file is left as it was.
    const std::string log = tree.TuningFileText("web_tuning.log");
    client.script.assign(c.script.begin(), c.script.end());
    auto r = Converse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "tuning message BenchMark came while no parameter set was waiting for its evaluation");
    EXPECT_EQ(engine->Requests("PUT").size(), puts + c.puts);
    if (c.puts == 0) {
      EXPECT_EQ(tree.TuningFileText("web_tuning.log"), log);
    }
  }
}

TEST_F(TuningTest, CancelledCallAppliesNothingMore) {
  // The call ends while the client's third message is handled.
  env.cancelled = [this] { return client.reads >= 3; };
  engine->AddPutReply(200, PutReply("a=2", false));
  engine->AddPutReply(200, PutReply("a=3", false));
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10"), Answer(TuningMessage::BenchMark, "t=5", "d1")};
  auto r = Converse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the tuning call was cancelled or its deadline passed: nothing more is applied");
  // a=2, applied after the JobCreate answer, stays; the a=3 proposed for the cancelled step is
  // never applied.
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_EQ(sent.back().state(), TuningMessage::BenchMark);

  // A call that is cancelled from the start neither restores the saved a=7 nor sends anything.
  env.cancelled = [] { return true; };
  tree.WriteTuningFile("web-tuning-restore.conf", "a=7");
  TuningMessage restore = Msg(TuningMessage::Restore);
  restore.set_name("web");
  client.script = {restore};
  EXPECT_FALSE(Converse());
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(TuningTest, EveryWayOutDeletesTheOpenTask) {
  struct Case {
    std::string name;
    std::optional<Error> end;  // how the client's stream ends
    std::string error;         // of the call; empty: success
  };
  const std::vector<Case> cases = {
      {"client ends its side mid-search", std::nullopt, ""},
      {"receive error", Error("context canceled"), "context canceled"},
  };
  engine->AddPutReply(200, PutReply("a=2", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t deletes = engine->Requests("DELETE").size();
    client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10")};
    // The receive error becomes the last item, so the stream fails instead of closing.
    if (c.end) client.script.push_back(Err(*c.end));
    auto r = Converse();
    // A clean end of the stream mid-search counts as success, while a receive error comes back
    // unchanged as the call's error.
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    EXPECT_EQ(sent.back().state(), TuningMessage::BenchMark);
    // Each way out deletes the open task exactly once.
    EXPECT_EQ(engine->Requests("DELETE").size(), deletes + 1);
  }

  // A search step's error ends the call too, and the task is deleted.
  engine->AddPutReply(500, "busy");
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10"), Answer(TuningMessage::BenchMark, "t=1")};
  const std::size_t deletes = engine->Requests("DELETE").size();
  EXPECT_FALSE(Converse());
  EXPECT_EQ(engine->Requests("DELETE").size(), deletes + 1);
}

TEST_F(TuningTest, FailedDeleteIsLoggedAndTheCallStillSucceeds) {
  engine->AddPutReply(200, PutReply("a=2", false));
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10")};
  // The engine is destroyed once the script runs out, so the DELETE on return cannot reach it.
  client.at_end = [this] { engine.reset(); };
  ASSERT_TRUE(Converse());
  EXPECT_TRUE(logs.Logged("delete optimizer task failed, error: "));
}

// An engine that never answers the task's DELETE holds the call only for the
// clean-up limit; the task is deleted at the next search start.
TEST_F(TuningTest, UnansweredDeleteFreesTheLockWithinSecondsAndIsRetried) {
  using namespace std::chrono_literals;
  engine->AddPutReply(200, PutReply("a=2", false));
  // The fake holds every DELETE unanswered until LetDeletesGo.
  engine->HoldDeletes();
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10")};
  auto call = std::async(std::launch::async, [this] { return Converse(); });
  // Sixty seconds is a loose upper bound; the call must give up on the DELETE well before it.
  const bool ended = call.wait_for(60s) == std::future_status::ready;
  // Released before the assertion so a failing check does not leave the fake holding a request.
  engine->LetDeletesGo();
  ASSERT_TRUE(ended) << "the call still holds the lock a minute after its client left";
  EXPECT_TRUE(call.get());
  EXPECT_FALSE(server.lock.IsLocked());
  EXPECT_TRUE(logs.Logged("delete optimizer task failed, error: "));
  const std::string url = "http://127.0.0.1:" + engine->port() + "/v1/optimizer/t1";
  // The unanswered delete stays pending under the task's full URL for a later call to retry.
  EXPECT_THAT(tuning::PendingTaskDeletes(), ElementsAre(url));

  // The next search deletes it before it opens its own task.
  engine->SetPostReply(200, R"({"task_id":"t2","status":"OK","iters":0})");
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10")};
  const std::size_t requests = engine->Requests().size();
  ASSERT_TRUE(Converse());
  std::vector<std::string> after;
  const auto all = engine->Requests();
  // Only the requests made by the second conversation are compared, in the order the engine
  // received them.
  for (std::size_t i = requests; i < all.size(); ++i) after.push_back(all[i].method + " " + all[i].path);
  EXPECT_THAT(after, ElementsAre("DELETE /v1/optimizer/t1", "POST /v1/optimizer", "PUT /v1/optimizer/t2",
                                 "DELETE /v1/optimizer/t2"));
  EXPECT_THAT(tuning::PendingTaskDeletes(), IsEmpty());
}

TEST_F(TuningTest, EngineRefusalEndsTheCallWithItsText) {
  // A status of "ok" is refused, unlike the "OK" of the unanswered-delete test, and the engine's
  // status text ends up in the error.
  engine->SetPostReply(200, R"({"task_id":"t1","status":"ok","iters":0})");
  client.script = {Init("web"), Answer(TuningMessage::JobCreate, "t=10")};
  auto r = Converse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create task failed: ok");
  // The engine named a task: it is deleted although the create was refused.
  auto deletes = engine->Requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/v1/optimizer/t1");
}

TEST_F(TuningTest, BusyWhileAnotherConversationRuns) {
  // A conversation that waits for its client holds the lock.
  std::promise<void> reading;
  std::promise<void> release;
  client.script = {Init("web")};
  // The first call reaches the end of its script, signals it, and then blocks inside Read while
  // holding the lock until it is released.
  client.at_end = [&] {
    reading.set_value();
    release.get_future().wait();
  };
  std::thread first([&] { EXPECT_TRUE(Converse()); });
  reading.get_future().wait();

  ScriptedClient second;
  second.script = {Init("web")};
  std::vector<TuningMessage> second_sent;
  TuningSink sink([&](const TuningMessage& m) {
    second_sent.push_back(m);
    return true;
  });
  TuningCaller caller{"unix:", {}};
  auto r = HandleTuning(server, second, sink, caller, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dynamic optimizer search or analysis has been in running");
  EXPECT_THAT(second_sent, IsEmpty());
  // A busy server refuses before reading anything from the client.
  EXPECT_EQ(second.reads, 0);
  EXPECT_TRUE(server.lock.IsLocked()) << "a refused call must not release the lock it did not take";
  release.set_value();
  first.join();
}

TEST_F(TuningTest, RestorePutsTheSavedValuesBack) {
  TuningMessage restore = Msg(TuningMessage::Restore);
  restore.set_name("web");
  // The Init after the Restore is never read in either conversation, as the read count at 704
  // shows.
  client.script = {restore, Init("web")};
  auto never = Converse();
  ASSERT_FALSE(never);
  // Without a saved restore file the project counts as never searched, and nothing is sent.
  EXPECT_EQ(never.error().message(), "web project has not been executed the dynamic optimizer search");
  EXPECT_THAT(sent, IsEmpty());

  tree.WriteTuningFile("web-tuning-restore.conf", "a=7");
  client.script = {restore, Init("web")};
  ASSERT_TRUE(Converse());
  EXPECT_EQ(tree.State("a"), "7");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state(), TuningMessage::Ending);
  EXPECT_EQ(sent[0].content(), "restore web project params success");
  EXPECT_EQ(client.reads, 1) << "a restore is the whole conversation";
  EXPECT_TRUE(logs.Logged("begin to restore project: web"));
  EXPECT_TRUE(logs.Logged("restore project web success"));
}

TEST_F(TuningTest, SyncConfigRunsOnlyForAllowedCallers) {
  struct Case {
    std::string name;
    std::string peer;
    std::string protocol;
    std::string connect;
    bool tls;
    tuning::PeerIdentity identity;
    bool allowed;
  };
  // The Unix socket is allowed with nothing else, and a local address only over mutual TLS; other
  // hosts must be named in the comma-separated Connect list or by a verified certificate.
  const std::vector<Case> cases = {
      {"caller on the Unix socket", "unix:", "unix", "", false, {}, true},
      {"caller on this host over mutual TLS", "ipv4:127.0.0.1:40494", "tcp", "", true, {true, {"node"}}, true},
      {"local account over TCP without TLS, even when connect names this host", "ipv4:127.0.0.1:40494", "tcp",
       "127.0.0.1", false, {}, false},
      {"node named in connect", "ipv4:192.0.2.7:40494", "tcp", "192.0.2.9, 192.0.2.7", false, {}, true},
      {"node with a certificate naming it", "ipv4:192.0.2.7:40494", "tcp", "192.0.2.7", true,
       {true, {"192.0.2.7"}}, true},
      {"stranger", "ipv4:192.0.2.8:40494", "tcp", "192.0.2.9, 192.0.2.7", false, {}, false},
      {"node without a verified certificate", "ipv4:192.0.2.7:40494", "tcp", "192.0.2.7", true,
       {false, {"192.0.2.7"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings s = config::Current();
    s.TransProtocol = c.protocol;
    s.Connect = c.connect;
    s.GrpcTLS = c.tls;
    settings.Install(s);
    // The path of the marks state file, removed so each case starts with no marks.
    const std::string marks = tree.state("marks");
    ::unlink(marks.c_str());
    // The commands in one SyncConfig are split on commas and run in order, and each message is
    // answered with its own Ending.
    client.script = {Msg(TuningMessage::SyncConfig, "echo one >> " + marks + ",echo two >> " + marks),
                     Msg(TuningMessage::SyncConfig, "echo three >> " + marks)};
    // The caller is built from the case's peer address and the identity of its TLS certificate.
    auto r = Converse({c.peer, c.identity});
    if (c.allowed) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(tree.State("marks"), "one\ntwo\nthree\n");
      EXPECT_THAT(States(sent), ElementsAre(TuningMessage::Ending, TuningMessage::Ending));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("refused to sync config from " + c.peer));
      EXPECT_EQ(tree.State("marks"), "") << "nothing runs for a refused caller";
      EXPECT_THAT(sent, IsEmpty());
    }
  }

  // A failing command stops the rest and sends no Ending.
  config::Settings s = config::Current();
  s.TransProtocol = "unix";
  settings.Install(s);
  const std::string marks = tree.state("marks");
  ::unlink(marks.c_str());
  // The failing first command stops the second one and the call, and nothing is sent.
  client.script = {Msg(TuningMessage::SyncConfig, "false,echo after >> " + marks)};
  auto r = Converse();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to exec false, err: "));
  EXPECT_EQ(tree.State("marks"), "");
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(TuningTest, SilentNodeEndsTheRestoreAndFreesTheLock) {
  using namespace std::chrono_literals;
  // The node takes requests but never answers them.
  tuning::testing::FakeNode silent("127.0.0.2", 0, tuning::testing::FakeNode::Answer::kSilent);
  config::Settings s = config::Current();
  s.TransProtocol = "tcp";
  s.Connect = "127.0.0.2";
  s.Port = std::to_string(silent.port());
  settings.Install(s);
  TuningMessage restore = Msg(TuningMessage::Restore);
  restore.set_name("web");
  struct Case {
    std::string name;
    std::chrono::milliseconds deadline;
    bool cancel;  // the client cancels the call after 1.5 s
    std::string error;
  };
  // One case passes the 1.5 s deadline; the other keeps a 60 s deadline, and the client cancels
  // after 1.5 s instead.
  const Case cases[] = {
      {"node passes the deadline", 1500ms, false, "node 127.0.0.2 did not answer within 1.5 s"},
      {"client cancels", 60s, true, "the replay to node 127.0.0.2 was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.WriteTuningFile("web-tuning-restore.conf", "a=7");
    tree.SetState("a", "1");
    const auto start = std::chrono::steady_clock::now();
    // Asked from the call's thread while the replay waits for the node.
    std::atomic<bool> held_while_waiting = false;
    // The call polls this from its own thread while the replay waits, so it shows the lock was
    // held during the wait.
    env.cancelled = [&] {
      if (server.lock.IsLocked()) held_while_waiting = true;
      return c.cancel && std::chrono::steady_clock::now() - start > 1500ms;
    };
    // The node on a loopback address stands for another host.
    tuning::ReplayBounds quick(nullptr, c.deadline, []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"192.0.2.1/24"};
    });
    client.script = {restore};
    auto r = Converse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Both ways out end within seconds, far below the 60 s deadline of the second case.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(held_while_waiting);
    // Free: the next call takes it at once.
    ASSERT_TRUE(server.lock.TryLock());
    server.lock.Unlock();
    EXPECT_TRUE(logs.Logged("server 127.0.0.2 failed to sync config, err: " + c.error));
  }
  // Cleared because the lambda captures this loop's locals.
  env.cancelled = nullptr;
  // One replay request reached the node in each case.
  EXPECT_EQ(silent.Received().size(), 2u);
}

}  // namespace
}  // namespace orveld::profilesvc
