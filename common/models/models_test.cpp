/*
 * Tests of the REST models. Encoding checks compare the compact dump of each body with an exact
 * string. Decoding checks pass reply texts to the FromJson decoders. The ModelsExchange fixture
 * points both services at one recording TestServer, and each exchange test sets that server's
 * status and body, calls one model method, then inspects the returned value or error and the last
 * recorded request. Log lines are collected into a vector in SetUp and restored in TearDown, so
 * tests can assert on the last logged line.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/test_server.h"
#include "common/log/log.h"
#include "common/models/configurator.h"
#include "common/models/json.h"
#include "common/models/monitor.h"
#include "common/models/optimizer.h"
#include "common/models/profile.h"
#include "common/models/training.h"

namespace orveld::models {
namespace {

using http::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The compact dump writes no spaces, and Json is ordered_json, so member order is insertion order
// and the expected strings can be matched byte for byte.
std::string Dump(const Json& j) { return j.dump(); }

// In bare, the knob's Options and Items are empty and come out as null, while Xref and Yref are
// empty and are left out. In with_refs, Knobs is cleared and "knobs" becomes [] instead of null.
TEST(ModelsEncoding, RecordsWriteTheirMembersInOrder) {
  Knob knob;
  knob.Dtype = "int";
  knob.Name = "vm.swappiness";
  knob.Type = "discrete";
  // Range is written through Float32Json, so 0.1f dumps as 0.1 rather than its widened double
  // text.
  knob.Range = {0.1f, 2.5f};
  // Step 1.0f is integral and below the integral limit, so it is written as 1.
  knob.Step = 1.0f;
  knob.Ref = "60";
  OptimizerPostBody bare;
  bare.MaxEval = 32;
  bare.Knobs = {knob};
  bare.Engine = "bayes";
  bare.RandomStarts = 8;
  bare.SplitCount = 5;
  // 1e-9 is not integral, so Float64Json keeps it as a double, which the dumper writes as 1e-09.
  bare.Noise = 1e-9;
  bare.SelFeature = true;
  bare.PrjName = "demo";
  // The copy keeps every scalar member, so the second expected string differs from the first only
  // in the knobs and ref members.
  OptimizerPostBody with_refs = bare;
  with_refs.Knobs.clear();
  // The empty inner list is still written as [], because the whole nested vector goes through
  // ToJson and not ListJson.
  with_refs.Xref = {{"1", "2"}, {}};
  with_refs.Yref = {"0.5"};

  struct Case {
    const char* name;
    Json json;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"knob lists never filled are null, refs left out", Json(bare),
       R"({"max_eval":32,"knobs":[{"dtype":"int","name":"vm.swappiness","options":null,)"
       R"("type":"discrete","range":[0.1,2.5],"items":null,"step":1,"ref":"60"}],)"
       R"("engine":"bayes","random_starts":8,"feature_filter":false,"split_count":5,)"
       R"("noise":1e-09,"sel_feature":true,"prj_name":"demo"})"},
      {"refs written when filled, no knobs is an empty list", Json(with_refs),
       R"({"max_eval":32,"knobs":[],"engine":"bayes","random_starts":8,)"
       R"("x_ref":[["1","2"],[]],"y_ref":["0.5"],"feature_filter":false,"split_count":5,)"
       R"("noise":1e-09,"sel_feature":true,"prj_name":"demo"})"},
      {"configurator", Json(Configurator{"sysctl", "vm.swappiness", "10"}),
       R"({"section":"sysctl","key":"vm.swappiness","value":"10"})"},
      {"monitor", Json(MonitorBody{"CPU", "STAT", "xml", "/run/x", "-u"}),
       R"({"module":"CPU","purpose":"STAT","fmt":"xml","path":"/run/x","para":"-u"})"},
      {"profile", Json(Profile{"sysfs", "a/b", "/var/bak"}),
       R"({"section":"sysfs","config":"a/b","path":"/var/bak"})"},
      {"training", Json(Training{"/d", "/m", "/o"}),
       R"({"datapath":"/d","modelpath":"/m","outputpath":"/o"})"},
      {"iteration report", Json(OptimizerPutBody{-3, "12.5"}),
       R"({"iterations":-3,"value":"12.5"})"},
  };
  // SCOPED_TRACE labels any failing expectation with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(c.json), c.expected);
  }
}

// Each float must dump to its shortest text and also parse back to exactly the same float.
TEST(ModelsEncoding, NumbersAreShortestAtTheirWidth) {
  struct Case {
    float value;
    const char* text;
  };
  // Widening to double would write 0.1f as 0.10000000149011612.
  for (auto [value, text] : std::vector<Case>{
           {0.1f, "0.1"}, {3.3f, "3.3"}, {-2.0f, "-2"}, {1e-7f, "1e-07"}, {16777216.0f, "16777216"}}) {
    // 1e-7f is not integral, so it takes the shortest-text path and comes out as "1e-07".
    // 16777216.0f is integral and below 1e15, so it is written as an integer.
    SCOPED_TRACE(text);
    EXPECT_EQ(Dump(Float32Json(value)), text);
    // Round trip: the text read back at single precision must equal the original value.
    EXPECT_EQ(Json::parse(Dump(Float32Json(value))).get<float>(), value);
  }
  EXPECT_EQ(Dump(Float64Json(0.1)), "0.1");
  EXPECT_EQ(Dump(Float64Json(100.0)), "100");
  // NaN and infinity both reach Unsupported, which throws std::domain_error.
  EXPECT_THROW(Float64Json(std::nan("")), std::domain_error);
  EXPECT_THROW(Float32Json(std::numeric_limits<float>::infinity()), std::domain_error);
}

// "PARAM", "FINISHED" and "Task_ID" match their members only without regard to case. "extra" is
// unknown and ignored. "message": null and the missing "status" both leave their members empty.
TEST(ModelsDecode, RepliesMatchKeysWithoutRegardToCase) {
  auto put = RespPutBody::FromJson(
      R"({"PARAM":"a=1,b=2","Message":"m","rank":"3","FINISHED":true,"extra":{"x":[1]}})");
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->Param, "a=1,b=2");
  EXPECT_EQ(put->Message, "m");
  EXPECT_EQ(put->Rank, "3");
  EXPECT_TRUE(put->Finished);

  auto post = RespPostBody::FromJson(R"({"Task_ID":"t1","iters":7,"message":null})");
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(post->TaskID, "t1");
  EXPECT_EQ(post->Iters, 7);
  EXPECT_EQ(post->Status, "");
  EXPECT_EQ(post->Message, "");
}

// StartsWith is used, so the decoder may add detail after the expected prefix.
TEST(ModelsDecode, WrongShapesFailWithAClearError) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The cases cover a string for an int64, a fraction, a value above the int64 range, a bool for a
  // string, a top-level array, non-JSON text, empty text and trailing text after the object.
  const std::vector<Case> cases = {
      {R"({"iters":"3"})",
       "json: cannot unmarshal string into field RespPostBody.iters of type int64"},
      {R"({"iters":1.5})",
       "json: cannot unmarshal number 1.5 into field RespPostBody.iters of type int64"},
      {R"({"iters":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field RespPostBody.iters of type int64"},
      {R"({"status":true})",
       "json: cannot unmarshal bool into field RespPostBody.status of type string"},
      {R"([{"status":"OK"}])", "json: cannot unmarshal array into value of type RespPostBody"},
      {"Internal Server Error", "json: parse error at line 1, column 1"},
      {"", "json: parse error"},
      {R"({"status":"OK"} trailing)", "json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RespPostBody::FromJson(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
  }
}

// Both services answered by one recording server.
class ModelsExchange : public ::testing::Test {
 protected:
  // Every log line is appended to log_ while the test runs.
  void SetUp() override {
    log::SetOutputForTesting([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { log::ResetForTesting(); }

  // When nothing was recorded, an empty record is returned, so the EXPECT_FALSE failure is
  // reported and the caller keeps running.
  http::testing::Recorded Last() {
    auto all = server_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? http::testing::Recorded{} : all.back();
  }

  TestServer server_;
  // The same server is passed twice, so both services land on the one recorder.
  const http::Services services_ = http::testing::PointAt(server_, server_);
  std::vector<std::string> log_;
};

// The status word must be exactly "OK": lowercase "ok" fails with "error: " plus the value. A 404
// gives a section message, another non-200 status gives the connect message, and a 200 with HTML
// fails decoding.
TEST_F(ModelsExchange, ConfiguratorGetJudgesStatusAndReply) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string result;  // value or error
  };
  const std::vector<Case> cases = {
      {200, R"({"status":"OK","value":"60"})", true, "60"},
      {200, R"({"Status":"OK","VALUE":"1"})", true, "1"},
      {200, R"({"status":"ok","value":"no such key"})", false, "error: no such key"},
      {404, R"({"status":"OK","value":"60"})", false, "section sysctl is not exist"},
      {500, "", false, "connect to configurator service failed"},
      {200, "<html>", false, "json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.SetReply(c.status, c.body);
    auto value = ConfiguratorGet(services_, "sysctl", "vm.swappiness");
    ASSERT_EQ(value.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*value, c.result);
    } else {
      EXPECT_THAT(value.error().message(), StartsWith(c.result));
    }
    auto r = Last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/setting");
    // ConfiguratorGet always sends the section and key with an empty value, whatever the reply.
    EXPECT_EQ(r.body, R"({"section":"sysctl","key":"vm.swappiness","value":""})");
  }
}

// Put and Post must go out with their own HTTP methods to the same resource.
TEST_F(ModelsExchange, ConfiguratorMethodsAndLoggedFailure) {
  Configurator c{"sysfs", "a/b", "1"};
  server_.SetReply(200, R"({"status":"OK","value":""})");
  ASSERT_TRUE(c.Put(services_));
  EXPECT_EQ(Last().method, "PUT");
  ASSERT_TRUE(c.Post(services_));
  EXPECT_EQ(Last().method, "POST");
  // Invalid UTF-8 in a text goes out as U+FFFD instead of failing the request.
  ASSERT_TRUE((Configurator{"sysfs", "a/b", "x\xffy"}.Put(services_)));
  EXPECT_EQ(Last().body, "{\"section\":\"sysfs\",\"key\":\"a/b\",\"value\":\"x\xef\xbf\xbdy\"}");

  // A 404 fails the call and is also logged with the section name.
  server_.SetReply(404, "");
  ASSERT_FALSE(ConfiguratorGet(services_, "sysfs", "a/b"));
  ASSERT_FALSE(log_.empty());
  EXPECT_THAT(log_.back(), HasSubstr("configurator get method return err: section sysfs is not exist"));
}

// Module and purpose are upper-cased in the body. The reply value, including % and {}, is passed
// through unchanged both as the result and as a log argument.
TEST_F(ModelsExchange, MonitorGetSendsCapitalsAndKeepsServiceTextVerbatim) {
  server_.SetReply(200, R"({"status":"OK","value":"cpu0 3%"})");
  auto value = MonitorGet(services_, "cpu", "topo", "xml", "/run/orveld/cpu.xml", "-a");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "cpu0 3%");
  auto r = Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/monitor");
  EXPECT_EQ(r.body,
            R"({"module":"CPU","purpose":"TOPO","fmt":"xml","path":"/run/orveld/cpu.xml","para":"-a"})");

  server_.SetReply(200, R"({"status":"FAILED","value":"100% {} busy"})");
  value = MonitorGet(services_, "cpu", "topo", "", "", "");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "100% {} busy");
  ASSERT_FALSE(log_.empty());
  EXPECT_THAT(log_.back(), HasSubstr("model monitor module cpu get data failed, error: 100% {} busy"));

  // A non-200 status takes the other failure branch, which logs "failed: " instead of "failed,
  // error: ".
  server_.SetReply(503, "");
  value = MonitorGet(services_, "mem", "stat", "", "", "");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(), "connect to monitor service failed");
  EXPECT_THAT(log_.back(),
              HasSubstr("model monitor module mem get data failed: connect to monitor service failed"));
}

// Backup is a GET and Resume a PUT, both to /v1/profile. On a 500, each fails with its own message
// naming Config.
TEST_F(ModelsExchange, ProfileBackupAndResume) {
  Profile p{"sysctl", "vm.swappiness", "/var/bak"};
  server_.SetReply(200, R"({"status":"OK","value":"60"})");
  auto backup = p.Backup(services_);
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(backup->Value, "60");
  EXPECT_EQ(Last().method, "GET");
  EXPECT_EQ(Last().path, "/v1/profile");
  auto resume = p.Resume(services_);
  ASSERT_TRUE(resume);
  EXPECT_EQ(Last().method, "PUT");

  server_.SetReply(500, R"({"status":"FAILED"})");
  EXPECT_EQ(p.Backup(services_).error().message(), "backup profile vm.swappiness failed");
  EXPECT_EQ(p.Resume(services_).error().message(), "resume config vm.swappiness failed");
}

// Post checks the status before decoding, so a 400 returns the raw body. Put decodes first, so a
// non-JSON body fails with a parse error whatever the status, and a 500 with JSON returns its
// message.
TEST_F(ModelsExchange, OptimizerStartAndIterationReports) {
  OptimizerPostBody start;
  start.MaxEval = 10;
  server_.SetReply(200, R"({"task_id":"abc","status":"OK","message":"","iters":10,"x":1})");
  auto task = start.Post(services_);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->TaskID, "abc");
  EXPECT_EQ(task->Iters, 10);
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(Last().path, "/v1/optimizer");

  server_.SetReply(400, "knob range is empty: 50%\n");
  task = start.Post(services_);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), "knob range is empty: 50%\n");

  // The task URL is the optimizer URL plus "/" and the task id returned by the first Post.
  const std::string task_url = services_.GetURL("optimizer") + "/abc";
  OptimizerPutBody report{2, "1.5"};
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, R"({"param":"a=1","message":"","rank":"","finished":false})", true, ""},
      {500, R"({"message":"evaluation %d rejected"})", false, "evaluation %d rejected"},
      {500, "Internal Server Error", false, "json: parse error"},
      {200, "Internal Server Error", false, "json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.SetReply(c.status, c.body);
    auto next = report.Put(services_, task_url);
    ASSERT_EQ(next.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(next->Param, "a=1");
    } else {
      EXPECT_THAT(next.error().message(), StartsWith(c.error));
    }
    EXPECT_EQ(Last().method, "PUT");
    EXPECT_EQ(Last().path, "/v1/optimizer/abc");
    EXPECT_EQ(Last().body, R"({"iterations":2,"value":"1.5"})");
  }
}

// A NaN noise makes encoding throw. Post fails with the domain_error text, a line naming the type
// is printed to stdout, and no request reaches the server.
TEST_F(ModelsExchange, UnencodableSearchRequestSendsNothing) {
  OptimizerPostBody start;
  start.Noise = std::nan("");
  ::testing::internal::CaptureStdout();
  auto task = start.Post(services_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "Error in Unexpected type orveld::models::OptimizerPostBody\n");
  EXPECT_TRUE(server_.Requests().empty());
}

// Only the status counts: non-JSON text with 200 succeeds, and "{}" with 500 fails.
TEST_F(ModelsExchange, TrainingCountsOnlyTheStatus) {
  Training t{"/etc/orveld/training/data.tar.gz", "/m", "/o"};
  server_.SetReply(200, "not json at all");
  EXPECT_TRUE(t.Post(services_));
  EXPECT_EQ(Last().path, "/v1/training");
  EXPECT_EQ(Last().method, "POST");
  server_.SetReply(500, "{}");
  auto failed = t.Post(services_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "training data failed");
}

TEST_F(ModelsExchange, TransportFailurePassesThroughUnchanged) {
  // The URL is read before Stop, so the expected prefix names the address the failed request used.
  const std::string url = services_.GetURL("setting");
  server_.Stop();
  auto reply = Configurator{"sysctl", "k", ""}.Get(services_);
  ASSERT_FALSE(reply);
  // The transport error comes back unchanged, beginning with the method and the quoted URL.
  EXPECT_THAT(reply.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_FALSE(Training{}.Post(services_));
}

}  // namespace
}  // namespace orveld::models
