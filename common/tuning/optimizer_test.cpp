/*
 * Tests the optimizer that runs a parameter search against a fake engine over HTTP. It creates a
 * task with POST, sends one PUT per answer and deletes the task with DELETE. Each proposal is
 * applied through the project's set scripts, and the optimizer writes a tuning log and a restore
 * file. It reports to the client as TuningMessages on a queue and puts a value on a stop queue
 * when the search ends. The fixture writes project web and its state files, then loads an
 * Optimizer. Tests follow a client conversation: Start (InitTuned) first, then one Step
 * (DynamicTuned) for each benchmark answer. Each Step carries the evaluation of the proposal sent
 * before it. Task URLs whose delete failed are kept in a shared pending list, which TearDown
 * empties.
 */
#include "common/tuning/optimizer.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/text.h"
#include "common/config/settings_testing.h"
#include "common/log/log_capture_testing.h"
#include "common/tuning/optimizer_testing.h"
#include "common/tuning/tuning_log.h"

namespace orveld::tuning {
namespace {

using ::profile::TuningMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeOptimizer;
using testing::MessageLog;
using testing::ProjectTree;
using Json = nlohmann::json;

// a and b live in state files. Setting a records the ITERATION its script
// saw; a must not exceed b; a change of a restarts the workload.
constexpr std::string_view kWeb = R"(project: web
maxiterations: 30
startworkload: echo start >> @/workload
stopworkload: echo stop >> @/workload
object:
  - name: a
    info:
      get: cat @/a
      set: printf %s $value > @/a; printf '%s ' "$ITERATION" >> @/iterations
      needrestart: "true"
      type: discrete
      dtype: int
      scope: [1, 10]
      step: 1
    relationships:
      - type: less
        target: b
  - name: b
    info:
      get: cat @/b
      set: printf %s $value > @/b
      type: discrete
      dtype: int
      scope: [1, 20]
      items: [3, 5]
      ref: "2"
)";

// Keeps only each message's state, in order, so a whole conversation can be matched with one
// ElementsAre.
std::vector<TuningMessage::status> States(const std::vector<TuningMessage>& messages) {
  std::vector<TuningMessage::status> out;
  for (const auto& m : messages) out.push_back(m.state());
  return out;
}

// Builds the JSON body the fake engine answers a PUT with. param is the proposal text such as
// "a=2,b=4". finished tells the optimizer that the engine ended the search. rank is the weight
// list that filterParams reads. message is always empty here.
std::string PutReply(std::string_view param, bool finished, std::string_view rank = {}) {
  return Json{{"param", param}, {"message", ""}, {"rank", rank}, {"finished", finished}}.dump();
}

// Fields are built in declaration order, so engine and tree exist before SetUp uses them. o starts
// as a default Optimizer and is replaced by the project loaded in SetUp.
class OptimizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engine URLs are built from the current settings, as the test of task deletion shows with
    // config::Current().Rest.GetURL. Every request therefore reaches this fake engine's port.
    settings.PointAt(engine.port());
    tree.AddProject("web.yaml", kWeb);
    // a=1 and b=2 are the values the backup saves (restore file "a=1,b=2"). Tests check that they
    // stay unchanged when a proposal is refused.
    tree.SetState("a", "1");
    tree.SetState("b", "2");
    // Loaded after the project file and state files exist, so the scripts' @ paths point into this
    // tree.
    o = tree.Load("web");
  }
  // A task whose delete failed here is no business of the next test.
  void TearDown() override { ForgetPendingTaskDeletes(); }

  // Starts a search of `count` iterations with a baseline of t=10.
  Result<> Start(std::string count) {
    // At start, Content carries the client's iteration count as text. Step later reuses Content
    // for the detail of an answer.
    o.Content = std::move(count);
    o.Evaluations = "t=10";
    o.EvalBase = "base";
    return o.InitTuned(&client.queue, &stop);
  }

  // The client's answer to a benchmark request.
  Result<> Step(std::string evaluation, std::string detail) {
    // Both texts go into the log line of the proposal they answer: "...|t=5|d5|a=4,b=5".
    o.Evaluations = std::move(evaluation);
    o.Content = std::move(detail);
    return o.DynamicTuned(&client.queue, &stop);
  }

  // A value can be read only once: the first call closes the queue and returns what the optimizer
  // put. Every later call returns nullopt, as does a first call when nothing was put.
  std::optional<int> StopSignal() {
    if (stop.closed()) return std::nullopt;
    stop.Close();  // Get returns what was put, then nothing
    return stop.Get();
  }

  config::testing::ScopedSettings settings;
  FakeOptimizer engine;
  ProjectTree tree;
  MessageLog client;
  StopQueue stop{1};
  Optimizer o;
};

// Names are split on commas and trimmed, and the project files are walked in directory order. The
// first matching file gives the project name, and each further match adds its objects to that
// project.
TEST_F(OptimizerTest, ProjectsAreFoundByTrimmedNamesInWalkOrder) {
  tree.AddProject("b.yaml", "project: b\nmaxiterations: 5\nobject:\n  - name: y\n");
  tree.AddProject("sub/a.yaml",
                  "project: a\nmaxiterations: 7\nstartworkload: go\nstopworkload: halt\nobject:\n  - name: x\n");
  struct Case {
    std::string names;
    std::string project;  // empty: not found
    std::vector<std::string> objects;
  };
  const std::vector<Case> cases = {
      {"a, b", "b", {"y", "x"}},  // b.yaml comes before sub/ in the walk
      {"a,b", "b", {"y", "x"}},
      {" a ", "a", {"x"}},
      {"web", "web", {"a", "b"}},
      {"zzz", "", {}},
      {"", "", {}},
  };
  // Each case needs a fresh Optimizer, because a loaded project would otherwise take the objects
  // of later matches.
  for (const Case& c : cases) {
    Optimizer fresh;
    fresh.paths = tree.Paths();
    auto found = CheckServerPrj(c.names, fresh);
    if (c.project.empty()) {
      ASSERT_FALSE(found) << c.names;
      // An empty name list fails the same way, giving "project: not found".
      EXPECT_EQ(found.error().message(), "project:" + c.names + " not found");
      continue;
    }
    ASSERT_TRUE(found) << c.names;
    EXPECT_EQ(fresh.Prj->Project, c.project) << c.names;
    std::vector<std::string> names;
    for (const auto& obj : fresh.Prj->Object) names.push_back(obj->Name);
    EXPECT_EQ(names, c.objects) << c.names;
    // Every successful lookup sets Percentage to 0.6.
    EXPECT_EQ(fresh.Percentage, 0.6);
  }

  // A project found earlier stays and gets the objects of later matches.
  ASSERT_TRUE(CheckServerPrj("a", o));
  EXPECT_EQ(o.Prj->Project, "web");
  EXPECT_EQ(o.Prj->Object.size(), 3u);
  // With a project already loaded, a lookup that matches no file still succeeds.
  ASSERT_TRUE(CheckServerPrj("nothing here", o));

  // One unparsable file under the project directory makes every lookup fail, even one for web. The
  // error names that file's path.
  tree.AddProject("README", "not: [valid");
  Optimizer broken;
  broken.paths = tree.Paths();
  auto failed = CheckServerPrj("web", broken);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("load " + tree.project_dir()));
  EXPECT_THAT(failed.error().message(), HasSubstr("README failed, err: "));
}

// The engine's iters (30) caps the client's 50, and the search sends Display, JobInit and
// BenchMark, in that order.
TEST_F(OptimizerTest, SearchStartsWithBaselineBackupTaskAndFirstProposal) {
  engine.SetPostReply(200, R"({"task_id":"t1","status":"OK","iters":30})");
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  ASSERT_TRUE(Start("50"));

  EXPECT_EQ(o.MaxIter, 30);
  auto messages = client.Messages();
  ASSERT_THAT(States(messages), ElementsAre(TuningMessage::Display, TuningMessage::JobInit, TuningMessage::BenchMark));
  // The Display tells the client that the project limit replaced its count.
  EXPECT_EQ(messages[0].content(), "server project web max iterations 30\n");
  EXPECT_EQ(messages[1].content(), "30");
  EXPECT_FALSE(messages[1].featurefilter());
  EXPECT_EQ(messages[1].tuninglog().sumeval(), "0.00");
  EXPECT_EQ(messages[1].tuninglog().totaltime(), 0);
  // starts is 1 because no earlier iteration is logged. sumeval "0.00" and totaltime 0 show an
  // empty history.
  EXPECT_EQ(messages[1].tuninglog().starts(), 1);
  EXPECT_EQ(messages[2].content(), "a=2,b=4");

  // The proposal is applied, the workload restarted, the scripts saw
  // ITERATION=0 in their own environment and the daemon's stays untouched.
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_EQ(tree.State("b"), "4");
  // a has needrestart "true", so applying the proposal runs stopworkload and then startworkload
  // once.
  EXPECT_EQ(tree.State("workload"), "stop\nstart\n");
  // ITERATION is set only in the scripts' environment. The first proposal runs with ITERATION=0,
  // and the process environment stays without it.
  EXPECT_EQ(tree.State("iterations"), "0 ");
  EXPECT_EQ(std::getenv("ITERATION"), nullptr);
  EXPECT_EQ(o.Iter, 1);
  // The restore file holds the state read before anything was set, not the proposal.
  EXPECT_EQ(tree.TuningFileText("web-tuning-restore.conf"), "a=1,b=2");
  EXPECT_TRUE(ParseLogTime(o.StartIterTime));

  auto posts = engine.Requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  Json post = Json::parse(posts[0].body);
  // max_eval is the capped count 30. x_ref is absent because there is no history to send.
  EXPECT_EQ(post["max_eval"], 30);
  EXPECT_EQ(post["prj_name"], "web");
  EXPECT_FALSE(post.contains("x_ref"));
  ASSERT_EQ(post["knobs"].size(), 2u);
  // Knob b is sent with its scope as range, its items and ref, and "step":0.
  EXPECT_EQ(post["knobs"][1], Json::parse(R"({"dtype":"int","name":"b","options":null,"type":"discrete",
      "range":[1,20],"items":[3,5],"step":0,"ref":"2"})"));
  auto puts = engine.Requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/v1/optimizer/t1");
  // The first PUT reports the baseline as iteration 0, with value "10" taken from "t=10".
  EXPECT_EQ(Json::parse(puts[0].body), Json::parse(R"({"iterations":0,"value":"10"})"));
  // The PUT URL is the engine's optimizer path joined with the task_id from the POST reply.
  EXPECT_EQ(o.OptimizerPutURL, "http://127.0.0.1:" + engine.port() + "/v1/optimizer/t1");

  // The baseline line carries the values saved by the backup.
  std::vector<std::string> lines = Split(tree.TuningFileText("web_tuning.log"), '\n');
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "project web");
  EXPECT_THAT(lines[1], StartsWith("0||"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("|t=10|base|a=1,b=2"));
}

// A count of 20 is within the limit, so no Display is sent and MaxIter becomes 20. Empty text,
// trailing characters and a count that overflows an int each make InitTuned fail.
TEST_F(OptimizerTest, ClientCountWithinTheProjectLimitSendsNoLimitText) {
  engine.AddPutReply(200, PutReply("a=1,b=2", false));
  ASSERT_TRUE(Start("20"));
  EXPECT_EQ(o.MaxIter, 20);
  EXPECT_THAT(client.Displays(), IsEmpty());
  for (std::string bad : {"", "20x", "99999999999"}) {
    Optimizer fresh = tree.Load("web");
    fresh.Content = bad;
    EXPECT_FALSE(fresh.InitTuned(&client.queue, &stop)) << bad;
  }
}

// Three PUT replies: the first proposal, a second one, and a finish naming a=3,b=4.
TEST_F(OptimizerTest, FinishedSearchShowsTheResultSignalsAndDeletesTheTask) {
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  engine.AddPutReply(200, PutReply("a=3,b=4", false));
  engine.AddPutReply(200, PutReply("a=3,b=4", true));
  ASSERT_TRUE(Start("20"));
  // A negative evaluation becomes the PUT value "-1200" unchanged. The final text shows the detail
  // without its minus sign.
  ASSERT_TRUE(Step("t=5", "throughput=-5"));
  client.Clear();
  ASSERT_TRUE(Step("t=-1200", "throughput=-1200"));

  EXPECT_THAT(client.Displays(),
              ElementsAre("\n The final optimization result is: a=3,b=4\n The final evaluation value is: throughput=1200\n"));
  EXPECT_EQ(StopSignal(), 1);
  // Iter returns to 0 when the search ends.
  EXPECT_EQ(o.Iter, 0);
  auto deletes = engine.Requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/v1/optimizer/t1");
  // The delete made at the finish leaves OptimizerPutURL set, so the conversation's own cleanup
  // sends a second DELETE.
  EXPECT_FALSE(o.OptimizerPutURL.empty());
  EXPECT_EQ(Json::parse(engine.Requests("PUT")[2].body), Json::parse(R"({"iterations":2,"value":"-1200"})"));
  // The final set was applied with the iteration it was proposed for.
  EXPECT_EQ(tree.State("a"), "3");
  EXPECT_EQ(tree.State("iterations"), "0 1 ");
  EXPECT_EQ(std::getenv("ITERATION"), nullptr);

  // The conversation's clean-up deletes the task a second time.
  ASSERT_TRUE(o.DeleteTask());
  EXPECT_EQ(engine.Requests("DELETE").size(), 2u);
  // After a successful DeleteTask the URL is cleared, so a third call sends no request.
  EXPECT_TRUE(o.OptimizerPutURL.empty());
  ASSERT_TRUE(o.DeleteTask());
  EXPECT_EQ(engine.Requests("DELETE").size(), 2u);
}

// a=9 breaks the "less" relation with b=4. The optimizer answers only with an empty Threshold
// message: it applies nothing, keeps Iter at 1 and does not stop.
TEST_F(OptimizerTest, ProposalBreakingARelationOnlyAsksForAnother) {
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  engine.AddPutReply(200, PutReply("a=9,b=4", false));
  ASSERT_TRUE(Start("20"));
  client.Clear();
  const std::string log_before = tree.TuningFileText("web_tuning.log");
  ASSERT_TRUE(Step("t=5", "d1"));

  EXPECT_THAT(States(client.Messages()), ElementsAre(TuningMessage::Threshold));
  EXPECT_EQ(client.Messages()[0].content(), "");
  EXPECT_EQ(o.Iter, 1);
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_EQ(StopSignal(), std::nullopt);
  std::string log_after = tree.TuningFileText("web_tuning.log");
  ASSERT_THAT(log_after, StartsWith(log_before));
  // The log grows by exactly one line, the evaluation of the applied a=2,b=4.
  EXPECT_EQ(Split(Trim(log_after.substr(log_before.size()), "\n"), '\n').size(), 1u);
}

// A create is accepted only when the status is "OK": "ok" and "busy" are refused. A task the
// engine named is deleted, unless its id is not a single path segment.
TEST_F(OptimizerTest, TaskCreationFailuresCarryTheEnginesText) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::string deleted;  // the task path deleted; empty: none
  };
  const std::vector<Case> cases = {
      // A task the engine named is deleted although the create was refused.
      {200, R"({"task_id":"t1","status":"ok"})", "create task failed: ok", "/v1/optimizer/t1"},
      {200, R"({"task_id":"t2","status":"busy","iters":3})", "create task failed: busy", "/v1/optimizer/t2"},
      {200, R"({"status":"ok"})", "create task failed: ok", ""},
      {200, R"({"task_id":"../collector","status":"ok"})", "create task failed: ok", ""},
      {400, "bad knobs: 100% wrong", "bad knobs: 100% wrong", ""},
      {200, "not json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    engine.SetPostReply(c.status, c.body);
    // The count is read before each case, so only the deletes caused by that case are compared.
    const std::size_t deletes = engine.Requests("DELETE").size();
    auto created = o.createOptimizerTask(&client.queue, 5, "bayes");
    ASSERT_FALSE(created);
    if (!c.error.empty()) {
      EXPECT_EQ(created.error().message(), c.error);
    }
    // A refused create never keeps a PUT URL.
    EXPECT_TRUE(o.OptimizerPutURL.empty());
    auto requests = engine.Requests("DELETE");
    ASSERT_EQ(requests.size(), deletes + (c.deleted.empty() ? 0 : 1));
    if (!c.deleted.empty()) {
      EXPECT_EQ(requests.back().path, c.deleted);
    }
  }
  // No failed create sends anything to the client, and every delete here succeeded, so nothing is
  // pending.
  EXPECT_THAT(client.Messages(), IsEmpty());
  EXPECT_THAT(PendingTaskDeletes(), IsEmpty());

  // A refused create's task whose delete fails is deleted at the next start.
  engine.SetPostReply(200, R"({"task_id":"t3","status":"ok"})");
  engine.SetDeleteReply(500, R"({"message":"database is locked"})");
  // The create is refused and its delete answers 500, so the t3 URL goes into the pending list.
  ASSERT_FALSE(o.createOptimizerTask(&client.queue, 5, "bayes"));
  ASSERT_EQ(PendingTaskDeletes().size(), 1u);
  EXPECT_THAT(PendingTaskDeletes()[0], ::testing::EndsWith("/v1/optimizer/t3"));
  engine.SetDeleteReply(200, "{}");
  engine.SetPostReply(200, R"({"task_id":"t4","status":"OK","iters":5})");
  // A later create first retries the pending delete of t3. The DELETE it sends is the last one,
  // and the list ends up empty.
  ASSERT_TRUE(o.createOptimizerTask(&client.queue, 5, "bayes"));
  EXPECT_THAT(PendingTaskDeletes(), IsEmpty());
  EXPECT_EQ(engine.Requests("DELETE").back().path, "/v1/optimizer/t3");
}

// Only a 2xx answer deletes a task; any other answer but 404 (no such task
// left) keeps its URL, for the conversation and for the next search start.
TEST_F(OptimizerTest, TaskIsDeletedOnlyByA2xxAnswer) {
  struct Case {
    int status;
    bool deleted;
  };
  // 404 counts as deleted because the task is already gone. Any other status that is not 2xx,
  // including 302 and 400, keeps the URL.
  const Case cases[] = {{200, true}, {204, true}, {404, true}, {500, false}, {503, false}, {400, false}, {302, false}};
  const std::string url = config::Current().Rest.GetURL("optimizer") + "/t1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A failing case adds its URL to the pending list, so the list is emptied first to keep
    // exactly one entry per case.
    ForgetPendingTaskDeletes();
    engine.SetDeleteReply(c.status, R"({"message":"task t1 is not exist"})");
    log::LogCapture logs;
    logs.Start();
    o.OptimizerPutURL = url;
    auto deleted = o.DeleteTask();
    EXPECT_EQ(deleted.has_value(), c.deleted);
    // The success line is logged only when the delete counts as done.
    EXPECT_EQ(logs.Logged("delete task " + url + " success!"), c.deleted);
    if (c.deleted) {
      EXPECT_TRUE(o.OptimizerPutURL.empty());
      EXPECT_THAT(PendingTaskDeletes(), IsEmpty());
      continue;
    }
    // The error carries the method, the quoted URL, the status and the engine's body.
    EXPECT_EQ(deleted.error().message(), fmt::format("DELETE \"{}\": the engine answered HTTP {}: "
                                                     "{{\"message\":\"task t1 is not exist\"}}",
                                                     url, c.status));
    // In the captured log text, the quotes around the URL appear escaped.
    EXPECT_TRUE(logs.Logged(fmt::format("delete task failed:DELETE \\\"{}\\\": the engine answered HTTP {}", url,
                                        c.status)));
    EXPECT_EQ(o.OptimizerPutURL, url);
    EXPECT_THAT(PendingTaskDeletes(), ElementsAre(url));
  }
  // The kept URL is deleted at the next start, once the engine answers 2xx.
  engine.SetDeleteReply(200, "{}");
  const std::size_t deletes = engine.Requests("DELETE").size();
  // DeletePendingTasks sends one DELETE for the single pending URL and empties the list on a 2xx
  // answer.
  DeletePendingTasks();
  EXPECT_EQ(engine.Requests("DELETE").size(), deletes + 1);
  EXPECT_THAT(PendingTaskDeletes(), IsEmpty());
}

// The history has 12 iterations after the baseline line, and each iteration line spans two
// seconds. A restart must ask for more iterations than that.
TEST_F(OptimizerTest, RestartNeedsMoreIterationsThanTheHistoryHolds) {
  std::string log = "project web\n0||2024-05-01 10:00:00|t=10|base|a=1,b=2\n";
  for (int i = 1; i <= 12; ++i) {
    // Iteration i logs t=20-i with detail di and a=i, so t falls from 19 to 8.
    log += fmt::format("{}|2024-05-01 10:00:00|2024-05-01 10:00:02|t={}|d{}|a={},b=2\n", i, 20 - i, i, i);
  }
  tree.WriteTuningFile("web_tuning.log", log);
  o.TuningFile = tree.tuning_dir() + "/web_tuning.log";
  o.Restart = true;
  // Asking for 12, equal to the history, is refused before any POST.
  auto refused = o.createOptimizerTask(&client.queue, 12, "bayes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create task failed for client ask iters less than tuning history");
  EXPECT_THAT(engine.Requests("POST"), IsEmpty());

  Optimizer again = tree.Load("web");
  again.TuningFile = o.TuningFile;
  again.Restart = true;
  ASSERT_TRUE(again.createOptimizerTask(&client.queue, 13, "bayes"));
  Json post = Json::parse(engine.Requests("POST").at(0).body);
  // x_ref has one entry per logged iteration, leaving out the baseline: 12 lists of "name=value"
  // texts.
  EXPECT_EQ(post["x_ref"].size(), 12u);
  EXPECT_EQ(post["x_ref"][0], Json::parse(R"(["a=1","b=2"])"));
  // y_ref[11] is iteration 12's value, 20-12 = 8.
  EXPECT_EQ(post["y_ref"][11], "8");
  auto messages = client.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].tuninglog().sumeval(), "8.00");
  // mineval is the detail of the smallest t, d12. totaltime is 12 lines × 2 s = 24, and starts is
  // 12 + 1 = 13.
  EXPECT_EQ(messages[0].tuninglog().mineval(), "d12");
  EXPECT_EQ(messages[0].tuninglog().baseeval(), "base");
  EXPECT_EQ(messages[0].tuninglog().totaltime(), 24);
  EXPECT_EQ(messages[0].tuninglog().starts(), 13);
}

// Rank entries are "name:weight" with spaces trimmed. An entry with no weight, or with more than
// one colon, is dropped. The kept text shows weights to two decimals, ordered by magnitude.
TEST_F(OptimizerTest, RankingKeepsTheMostImportantParameters) {
  struct Case {
    std::string rank;
    std::string kept;  // "!" + text: the error holds the text
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  ", ""},
      {"a:1,b", "a:1.00"},
      {"a:1:2,b:0.5", "b:0.50"},
      {" a : -2.5 , b:1", "a:-2.50,b:1.00"},
      {"b:0.004,a:3", "a:3.00,b:0.00"},
      {"a: x", "!invalid syntax"},
  };
  for (const Case& c : cases) {
    Optimizer fresh = tree.Load("web");
    // RespPutIns stands for the engine's last PUT reply, with finished set to true.
    fresh.RespPutIns = models::RespPutBody{"", "", c.rank, true};
    auto kept = fresh.filterParams();
    if (c.kept.starts_with('!')) {
      ASSERT_FALSE(kept) << c.rank;
      EXPECT_THAT(kept.error().message(), HasSubstr(c.kept.substr(1)));
      continue;
    }
    ASSERT_TRUE(kept) << c.rank;
    EXPECT_EQ(*kept, c.kept) << c.rank;
    EXPECT_TRUE(fresh.active("a") && fresh.active("b")) << c.rank;  // ten or fewer: all kept
  }
}

// Eleven knobs are ranked with weights ±0.1·i. The six largest magnitudes, p11 down to p6, stay
// active, and the cycle ends after one finished reply.
TEST_F(OptimizerTest, FeatureSelectionOfElevenParametersKeepsSix) {
  std::string yaml = "project: wide\nmaxiterations: 10\nobject:\n";
  std::vector<std::string> rank, set;
  for (int i = 1; i <= 11; ++i) {
    yaml += fmt::format("  - name: p{0}\n    info:\n      get: cat @/p{0}\n      set: printf %s $value > @/p{0}\n", i);
    tree.SetState(fmt::format("p{}", i), "1");
    // Weights alternate in sign; p11, p10, ... carry the largest magnitudes.
    rank.push_back(fmt::format("p{}:{}", i, (i % 2 == 0 ? -1 : 1) * i * 0.1));
    set.push_back(fmt::format("p{}=1", i));
  }
  tree.AddProject("wide.yaml", yaml);
  Optimizer wide = tree.Load("wide");
  wide.FeatureFilterIters = 4;
  wide.FeatureFilterEngine = "random";
  wide.Evaluations = "t=3";
  engine.AddPutReply(200, PutReply(Join(set, ","), true, Join(rank, ",")));
  // The engine finishes on its first reply, so the cycle ranks and stops at once.
  ASSERT_TRUE(wide.InitFeatureSel(&client.queue, &stop));

  EXPECT_THAT(client.Displays(), ElementsAre("\n Parameters reduced from 11 to 6.",
                                             "The selected most important parameters is:\n "
                                             "p11:1.10,p10:-1.00,p9:0.90,p8:-0.80,p7:0.70,p6:-0.60\n"));
  // Only i >= 6 stays active: p1..p5 have the smallest magnitudes.
  for (int i = 1; i <= 11; ++i) EXPECT_EQ(wide.active(fmt::format("p{}", i)), i >= 6) << i;
  EXPECT_EQ(StopSignal(), 1);
  Json post = Json::parse(engine.Requests("POST").at(0).body);
  // The cycle's POST uses FeatureFilterIters as max_eval, FeatureFilterEngine as engine, and
  // feature_filter true.
  EXPECT_EQ(post["max_eval"], 4);
  EXPECT_EQ(post["engine"], "random");
  EXPECT_EQ(post["feature_filter"], true);
  // The cycle made the backup, so BackupFlag is set for the search that follows.
  EXPECT_TRUE(wide.BackupFlag);

  // The real search after it reads the history and sends only kept knobs.
  client.Clear();
  engine.AddPutReply(200, PutReply("p6=2,p7=1,p8=1,p9=1,p10=1,p11=1", false));
  wide.Content = "3";
  wide.Evaluations = "t=2";
  ASSERT_TRUE(wide.InitTuned(&client.queue, &stop));
  // The second POST belongs to the real search. It sends only the six active knobs, with
  // feature_filter false.
  post = Json::parse(engine.Requests("POST").at(1).body);
  EXPECT_EQ(post["feature_filter"], false);
  EXPECT_EQ(post["knobs"].size(), 6u);
  EXPECT_FALSE(post.contains("x_ref"));  // the cycle left only its baseline line
}

// The engine's last proposal a=9,b=4 was never applied, so its answer t=1 does not count. The best
// applied set is a=2,b=4 with t=5, which beats t=7.
TEST_F(OptimizerTest, FinalSetIsTheBestAppliedSetWithItsOwnEvaluation) {
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  engine.AddPutReply(200, PutReply("a=3,b=4", false));
  engine.AddPutReply(200, PutReply("a=9,b=4", false));  // a must not exceed b
  // The engine names the refused set, which the client's answer made best.
  engine.AddPutReply(200, PutReply("a=9,b=4", true));
  ASSERT_TRUE(Start("20"));
  ASSERT_TRUE(Step("t=5", "d5"));
  ASSERT_TRUE(Step("t=7", "d7"));
  // The third proposal broke the relation, so only a Threshold was sent.
  ASSERT_EQ(client.Messages().back().state(), TuningMessage::Threshold);
  client.Clear();
  // The client still answers the refused proposal. The engine then finishes on it, and the
  // optimizer applies its own best instead.
  ASSERT_TRUE(Step("t=1", "refused"));

  EXPECT_THAT(client.Displays(),
              ElementsAre("\n The final optimization result is: a=2,b=4\n The final evaluation value is: d5\n"));
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_EQ(tree.State("b"), "4");
  EXPECT_EQ(tree.State("iterations"), "0 1 2 ");  // a=2 set again at the finish
  EXPECT_EQ(StopSignal(), 1);
}

// A search in which no proposal was applied and evaluated says so, applies
// nothing at its end and still ends and deletes its task.
TEST_F(OptimizerTest, SearchThatEvaluatedNothingSaysSo) {
  struct Case {
    std::string name;
    std::string count;
    std::vector<std::string> puts;  // replies; the answers are as many as needed
  };
  const std::vector<Case> cases = {
      {"every proposal refused", "20",
       {PutReply("a=9,b=4", false), PutReply("a=8,b=3", false), PutReply("a=9,b=4", true)}},
      {"engine finishes on its first answer", "20", {PutReply("a=5,b=6", true)}},
      {"zero iterations", "0", {PutReply("a=5,b=6", false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOptimizer fake;
    // The settings are moved to this case's engine before the project is loaded.
    settings.PointAt(fake.port());
    for (const std::string& reply : c.puts) fake.AddPutReply(200, reply);
    MessageLog messages;
    StopQueue ended{1};
    Optimizer fresh = tree.Load("web");
    fresh.Content = c.count;
    fresh.Evaluations = "t=10";
    ASSERT_TRUE(fresh.InitTuned(&messages.queue, &ended));
    // Refused proposals are answered until the stop queue holds a value. The cap of 10 answers
    // ends a search that never stops.
    for (int answers = 0; !ended.TryGet(); ++answers) {
      ASSERT_LT(answers, 10) << "the search does not end";
      // Every answer here follows a Threshold, which shows that each proposal was refused.
      ASSERT_EQ(messages.Messages().back().state(), TuningMessage::Threshold);
      fresh.Evaluations = "t=99";
      fresh.Content = "refused";
      ASSERT_TRUE(fresh.DynamicTuned(&messages.queue, &ended));
    }
    EXPECT_THAT(messages.Displays(),
                ElementsAre("\n No parameter set was applied and evaluated: the parameters keep the values they "
                            "had.\n"));
    // Nothing was applied, so a, b and the workload file keep their starting state.
    EXPECT_EQ(tree.State("a"), "1");
    EXPECT_EQ(tree.State("b"), "2");
    EXPECT_EQ(tree.State("workload"), "");
    // Even with nothing evaluated, the task is deleted once and Iter returns to 0.
    EXPECT_EQ(fake.Requests("DELETE").size(), 1u);
    EXPECT_EQ(fresh.Iter, 0);
  }
}

// A feature-selection cycle whose proposals were all refused measured
// nothing: it says so, and the ranking the engine made from the client's
// stand-in answers drops no parameter from the search after it.
TEST_F(OptimizerTest, FeatureSelectionThatEvaluatedNothingDropsNothing) {
  std::vector<std::string> rank;
  for (int i = 1; i <= 9; ++i) rank.push_back(fmt::format("x{}:{}", i, i));
  rank.push_back("a:0.2");
  rank.push_back("b:0.1");  // eleven: six kept, so a and b would go
  engine.AddPutReply(200, PutReply("a=9,b=4", false));  // a must not exceed b
  engine.AddPutReply(200, PutReply("a=9,b=4", true, Join(rank, ",")));
  o.FeatureFilterIters = 4;
  o.Evaluations = "t=10";
  ASSERT_TRUE(o.InitFeatureSel(&client.queue, &stop));
  ASSERT_EQ(client.Messages().back().state(), TuningMessage::Threshold);
  // The client's answer to the refused a=9,b=4 ends the cycle, since the engine's next reply is
  // finished.
  ASSERT_TRUE(Step("t=99", "refused"));

  EXPECT_THAT(client.Displays(),
              ElementsAre("\n No parameter set was applied and evaluated: the parameters keep the values they had.\n"));
  EXPECT_TRUE(o.active("a"));
  EXPECT_TRUE(o.active("b"));
  EXPECT_EQ(tree.State("a"), "1");
  EXPECT_EQ(tree.State("b"), "2");
  ASSERT_EQ(stop.TryGet(), 1);
  EXPECT_EQ(engine.Requests("DELETE").size(), 1u);

  o.Content = "5";
  ASSERT_TRUE(o.InitTuned(&client.queue, &stop));
  // The later search still sends both knobs.
  EXPECT_EQ(Json::parse(engine.Requests("POST").at(1).body)["knobs"].size(), 2u);
}

// The client's count ends the search even when the engine never says
// finished; a refused proposal's answer counts as one of the iterations.
TEST_F(OptimizerTest, SearchEndsAfterTheClientsIterations) {
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  engine.AddPutReply(200, PutReply("a=9,b=4", false));  // refused
  engine.AddPutReply(200, PutReply("a=3,b=4", false));
  engine.AddPutReply(200, PutReply("a=4,b=5", false));  // for ever
  ASSERT_TRUE(Start("3"));
  ASSERT_TRUE(Step("t=5", "d5"));
  ASSERT_EQ(client.Messages().back().state(), TuningMessage::Threshold);
  ASSERT_TRUE(Step("t=99", "refused"));
  // After the refused answer the engine's next proposal a=3,b=4 is valid, so a BenchMark follows.
  ASSERT_EQ(client.Messages().back().state(), TuningMessage::BenchMark);
  client.Clear();
  ASSERT_TRUE(Step("t=7", "d7"));

  EXPECT_THAT(client.Displays(),
              ElementsAre("\n The final optimization result is: a=2,b=4\n The final evaluation value is: d5\n"));
  // The final Display is the only message sent by the last Step: no BenchMark follows it.
  EXPECT_THAT(States(client.Messages()), ElementsAre(TuningMessage::Display));
  EXPECT_EQ(StopSignal(), 1);
  // Four PUTs: the baseline plus one for each of the three answers.
  EXPECT_EQ(engine.Requests("PUT").size(), 4u);
  EXPECT_EQ(engine.Requests("DELETE").size(), 1u);
  EXPECT_EQ(tree.State("a"), "2");

  // A restart counts from the last iteration of its log: 2 logged (the
  // refused set kept its iteration's number), 4 asked, so two answers more.
  client.Clear();
  Optimizer again = tree.Load("web");
  again.Restart = true;
  again.Content = "4";
  again.Evaluations = "t=10";
  StopQueue ended{1};
  // The fourth reply a=4,b=5 is used again for every later PUT. The history holds t=5 (d5), and
  // the new answers t=2 and t=1 end the restart with d1 as best.
  ASSERT_TRUE(again.InitTuned(&client.queue, &ended));
  for (std::string detail : {"d2", "d1"}) {
    ASSERT_EQ(client.Messages().back().state(), TuningMessage::BenchMark);
    again.Evaluations = detail == "d1" ? "t=1" : "t=2";
    again.Content = detail;
    ASSERT_TRUE(again.DynamicTuned(&client.queue, &ended));
  }
  EXPECT_EQ(client.Displays().back(),
            "\n The final optimization result is: a=4,b=5\n The final evaluation value is: d1\n");
  EXPECT_EQ(ended.TryGet(), 1);
}

// What the search sends is valid UTF-8 and bounded whatever the client's
// details held, also in the restart that reads them back from the log.
TEST_F(OptimizerTest, EveryMessageDecodesInAStrictClient) {
  struct Case {
    std::string name;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8", "lat\xff\xfe=\xc3("},
      {"1 MiB", std::string(1 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOptimizer fake;
    settings.PointAt(fake.port());
    // The log is emptied, so each restart reads only the lines of its own case's first search.
    tree.WriteTuningFile("web_tuning.log", "");
    fake.AddPutReply(200, PutReply("a=2,b=4", false));
    fake.AddPutReply(200, PutReply("a=2,b=4", true));
    fake.AddPutReply(200, PutReply("a=3,b=4", false));
    fake.AddPutReply(200, PutReply("a=3,b=4", true));
    MessageLog messages;
    StopQueue ended{1};  // one end for each of the two searches
    // Separate stop queues keep the two searches' end signals apart.
    StopQueue restart_ended{1};
    Optimizer first = tree.Load("web");
    first.Content = "20";
    first.Evaluations = "t=10";
    first.EvalBase = c.detail;
    ASSERT_TRUE(first.InitTuned(&messages.queue, &ended));
    first.Evaluations = "t=1";
    first.Content = c.detail;
    // The engine's second reply is finished, so this one answer ends the first search, and its
    // final Display carries the detail.
    ASSERT_TRUE(first.DynamicTuned(&messages.queue, &ended));  // the final text holds the detail

    Optimizer restart = tree.Load("web");
    restart.Restart = true;
    restart.Content = "20";
    restart.Evaluations = "t=10";
    ASSERT_TRUE(restart.InitTuned(&messages.queue, &restart_ended));
    restart.Evaluations = "t=0.5";
    restart.Content = c.detail;
    ASSERT_TRUE(restart.DynamicTuned(&messages.queue, &restart_ended));

    const auto sent = messages.Messages();
    ASSERT_GE(sent.size(), 6u);
    for (const TuningMessage& m : sent) {
      SCOPED_TRACE(TuningMessage::status_Name(m.state()));
      TuningMessage decoded;
      EXPECT_TRUE(decoded.ParseFromString(m.SerializeAsString()));
      EXPECT_EQ(ValidUtf8(m.content()), m.content());
      // The content must equal its ValidUtf8 form, so no invalid byte reaches the client.
      EXPECT_LE(m.content().size(), kOutsideTextLimit + 64);
      for (const std::string& field : {m.tuninglog().baseeval(), m.tuninglog().mineval()}) {
        EXPECT_LE(field.size(), kOutsideTextLimit + 64);
      }
    }
  }
}

// The history's best, a=1,b=1 with t=1, is older than this conversation. The search that follows
// must end with the best it measured itself.
TEST_F(OptimizerTest, SearchAfterFeatureSelectionEndsWithItsOwnBest) {
  // An earlier conversation found a=1,b=1 with t=1.
  tree.WriteTuningFile("web_tuning.log",
                       "project web\n0||2024-05-01 10:00:00|t=10|base|a=1,b=2\n"
                       "1|2024-05-01 10:00:00|2024-05-01 10:00:05|t=1|old best|a=1,b=1\n");
  o.FeatureFilterIters = 2;
  o.Evaluations = "t=10";
  // The cycle's only reply is finished, so it stops at once.
  engine.AddPutReply(200, PutReply("a=1,b=2", true));  // the cycle
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  engine.AddPutReply(200, PutReply("a=1,b=1", true));  // the earlier best
  ASSERT_TRUE(o.InitFeatureSel(&client.queue, &stop));
  ASSERT_EQ(stop.TryGet(), 1);

  client.Clear();
  o.Content = "5";
  ASSERT_TRUE(o.InitTuned(&client.queue, &stop));
  // x_ref holds the one logged iteration of the earlier conversation.
  EXPECT_EQ(Json::parse(engine.Requests("POST").at(1).body)["x_ref"].size(), 1u);
  // The engine finishes naming the earlier best, but the final result is a=2,b=4 with d5.
  ASSERT_TRUE(Step("t=5", "d5"));
  EXPECT_EQ(client.Displays().back(),
            "\n The final optimization result is: a=2,b=4\n The final evaluation value is: d5\n");
  EXPECT_EQ(tree.State("a"), "2");
}

// Each proposal lacks a knob: "a=2,c=4" gives no b. The error is raised before anything is set or
// the workload restarts.
TEST_F(OptimizerTest, ProposalMustNameEveryKnobOfTheTask) {
  const std::vector<std::string> proposals = {"a=2", "b=4", "", "a=2,c=4"};
  for (const std::string& p : proposals) engine.AddPutReply(200, PutReply(p, false));
  // The fifth reply serves the skipped-object case below.
  engine.AddPutReply(200, PutReply("b=4", false));
  for (const std::string& proposal : proposals) {
    SCOPED_TRACE(proposal);
    Optimizer fresh = tree.Load("web");
    fresh.Content = "5";
    fresh.Evaluations = "t=10";
    auto started = fresh.InitTuned(&client.queue, &stop);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), HasSubstr("which gives no value for the knob"));
    EXPECT_EQ(tree.State("a"), "1");
    EXPECT_EQ(tree.State("b"), "2");
    EXPECT_EQ(tree.State("workload"), "");
  }
  // A skipped object is no knob of the task.
  Optimizer fresh = tree.Load("web");
  // With a skipped, b is the only knob of the task, so the proposal "b=4" is complete and is
  // applied.
  fresh.Prj->Object[0]->Info.Skip = true;
  fresh.Content = "5";
  fresh.Evaluations = "t=10";
  ASSERT_TRUE(fresh.InitTuned(&client.queue, &stop));
  EXPECT_EQ(tree.State("b"), "4");
}

TEST_F(OptimizerTest, TaskIdMustBeOneUrlPathSegment) {
  // Ids with a slash, an empty id, a dot segment, a query, a fragment, a percent escape or a space
  // are each refused.
  for (std::string id : {"../../v1/collector", "a/b", "", ".", "..", "t1?x=1", "t1#f", "%2e%2e", "t 1"}) {
    SCOPED_TRACE(id);
    engine.SetPostReply(200, Json{{"task_id", id}, {"status", "OK"}, {"iters", 3}}.dump());
    Optimizer fresh = tree.Load("web");
    auto created = fresh.createOptimizerTask(&client.queue, 3, "tpe");
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().message(), HasSubstr("is not a single URL path segment"));
    EXPECT_TRUE(fresh.OptimizerPutURL.empty());
    // A refused id stores no URL, so DeleteTask succeeds without sending a request.
    ASSERT_TRUE(fresh.DeleteTask());
  }
  EXPECT_THAT(engine.Requests("PUT"), IsEmpty());
  EXPECT_THAT(engine.Requests("DELETE"), IsEmpty());
  EXPECT_THAT(client.Messages(), IsEmpty());
  // Letters, digits and "-", "_", ".", "~" make an accepted segment.
  engine.SetPostReply(200, R"({"task_id":"a1-B_2.~x","status":"OK","iters":3})");
  ASSERT_TRUE(o.createOptimizerTask(&client.queue, 3, "tpe"));
  EXPECT_THAT(o.OptimizerPutURL, ::testing::EndsWith("/v1/optimizer/a1-B_2.~x"));
}

// Once Cancelled returns true, DynamicTuned fails before applying or restarting anything.
// RestoreConfigTuned fails the same way and leaves a at 2.
TEST_F(OptimizerTest, CancelledCallAppliesNothingMore) {
  bool cancelled = false;
  // Cancelled is read on each check, so changing the flag takes effect on the next call.
  o.Cancelled = [&] { return cancelled; };
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  engine.AddPutReply(200, PutReply("a=3,b=4", false));
  ASSERT_TRUE(Start("20"));
  ASSERT_EQ(tree.State("a"), "2");
  cancelled = true;
  auto step = Step("t=5", "d5");
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "the tuning call was cancelled or its deadline passed: nothing more is applied");
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_EQ(tree.State("workload"), "stop\nstart\n");

  tree.WriteTuningFile("web-tuning-restore.conf", "a=1,b=2");
  auto restored = o.RestoreConfigTuned(&client.queue);
  ASSERT_FALSE(restored);
  EXPECT_EQ(tree.State("a"), "2");
}

// The call's end is checked before each set script: what ran before it
// stays, nothing after it runs, and the error names what ran.
TEST_F(OptimizerTest, CallEndingWithinASetRunsNoFurtherSetScript) {
  // The call ends once a's set script has run (its state file changed).
  o.Cancelled = [this] { return tree.State("a") != "1"; };
  engine.AddPutReply(200, PutReply("a=2,b=4", false));
  auto started = Start("20");
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("before the set script printf %s 4 > " + tree.state("b") + " ran; set before it: [printf %s 2 > " +
                        tree.state("a")));
  EXPECT_EQ(tree.State("a"), "2");
  EXPECT_EQ(tree.State("b"), "2");
  EXPECT_EQ(tree.State("workload"), "");
  // Only JobInit was sent, with no BenchMark, since the proposal was not fully applied.
  EXPECT_THAT(States(client.Messages()), ElementsAre(TuningMessage::JobInit));

  // Resetting a to 1 makes Cancelled false until the restore's first set script runs.
  tree.SetState("a", "1");
  tree.WriteTuningFile("web-tuning-restore.conf", "a=5,b=7");
  auto restored = o.RestoreConfigTuned(&client.queue);
  ASSERT_FALSE(restored);
  EXPECT_THAT(restored.error().message(), HasSubstr("set before it: [printf %s 5 > " + tree.state("a")));
  // The restore stops the same way: a=5 is set and b keeps its value.
  EXPECT_EQ(tree.State("a"), "5");
  EXPECT_EQ(tree.State("b"), "2");
  EXPECT_THAT(States(client.Messages()), ElementsAre(TuningMessage::JobInit));
}

TEST_F(OptimizerTest, FailedTaskDeletionKeepsTheUrl) {
  // With no URL stored, DeleteTask does nothing and succeeds.
  ASSERT_TRUE(o.DeleteTask());
  EXPECT_THAT(engine.Requests(), IsEmpty());
  // Nothing answers on port 1, so the request fails and the URL is kept.
  o.OptimizerPutURL = "http://127.0.0.1:1/v1/optimizer/t9";
  EXPECT_FALSE(o.DeleteTask());
  EXPECT_EQ(o.OptimizerPutURL, "http://127.0.0.1:1/v1/optimizer/t9");
}

TEST_F(OptimizerTest, StepsNeedALoadedProject) {
  // A default Optimizer has no project, so every step fails before any request.
  Optimizer empty;
  EXPECT_FALSE(empty.InitTuned(&client.queue, &stop));
  EXPECT_FALSE(empty.InitFeatureSel(&client.queue, &stop));
  EXPECT_FALSE(empty.DynamicTuned(&client.queue, &stop));
  EXPECT_THAT(engine.Requests(), IsEmpty());
}

// The set script, the client's benchmark request, the log and the final
// result all see the one text of a proposal.
TEST_F(OptimizerTest, ProposalIsAppliedAndReportedAsOneText) {
  // The scripts set a=4 and b=5 from this text. The BenchMark content, the log line and the final
  // Display each use that same text, "a=4,b=5".
  engine.AddPutReply(200, PutReply("a=04,b=+5=9", false));
  engine.AddPutReply(200, PutReply("a=04,b=+5=9", true));
  ASSERT_TRUE(Start("20"));
  EXPECT_EQ(tree.State("a"), "4");
  EXPECT_EQ(tree.State("b"), "5");
  ASSERT_EQ(client.Messages().back().state(), TuningMessage::BenchMark);
  EXPECT_EQ(client.Messages().back().content(), "a=4,b=5");
  client.Clear();
  ASSERT_TRUE(Step("t=5", "d5"));
  EXPECT_THAT(tree.TuningFileText("web_tuning.log"), HasSubstr("|t=5|d5|a=4,b=5\n"));
  EXPECT_THAT(client.Displays(),
              ElementsAre("\n The final optimization result is: a=4,b=5\n The final evaluation value is: d5\n"));
}

// The whole proposal is checked before the first set script. Otherwise a=2, first in the project,
// would already be set when b's value is refused.
TEST_F(OptimizerTest, ProposalOutsideTheProjectIsRefusedBeforeAnythingIsSet) {
  struct Case {
    std::string proposal;
    std::string error;
  };
  // a comes first in the project, so only a check of the whole proposal
  // keeps it from being set.
  const Case cases[] = {
      {"a=2,b=99", "whose value \"99\" for the knob b is outside its scope [1 20] and not one of its items [3 5]"},
      {"a=2,b=", "whose value \"\" for the knob b is empty"},
      {"a=2,b=4.5", "whose value \"4.5\" for the knob b is not an integer"},
      {"a=2,b=4,c=1", "which names c, no parameter of the project web"},
  };
  // One reply is queued per case. Each fresh Optimizer creates a task and takes the next reply.
  for (const auto& c : cases) engine.AddPutReply(200, PutReply(c.proposal, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposal);
    Optimizer fresh = tree.Load("web");
    fresh.Content = "5";
    fresh.Evaluations = "t=10";
    auto started = fresh.InitTuned(&client.queue, &stop);
    ASSERT_FALSE(started);
    // Each error starts with the quoted proposal, then names the first reason it is refused.
    EXPECT_EQ(started.error().message(), "the optimizer proposed \"" + c.proposal + "\", " + c.error);
    EXPECT_EQ(tree.State("a"), "1");
    EXPECT_EQ(tree.State("b"), "2");
    EXPECT_EQ(tree.State("iterations"), "");
    EXPECT_EQ(tree.State("workload"), "");
  }
  // No failing case sends a BenchMark.
  for (const auto& m : client.Messages()) EXPECT_NE(m.state(), TuningMessage::BenchMark);
}

}  // namespace
}  // namespace orveld::tuning
