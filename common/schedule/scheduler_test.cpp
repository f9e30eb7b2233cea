/*
 * Tests Scheduler::Active through a fixture that injects a scripted put function, a test-owned
 * manager and a checker list, then reads back every record sent on the channel. Cases cover the
 * walk order over groups and sections, how setting replies fold into one record, activation
 * without a channel, schedule keys that cannot start, the check section's switch and checker
 * failures. A last test sends ConfigPutBody to a test HTTP server and checks the request it makes
 * and how each reply becomes a result.
 */
#include "common/log/log_capture_testing.h"
#include "common/schedule/scheduler.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/test_server.h"
#include "common/log/log.h"
#include "common/registry/checker_testing.h"
#include "common/schedule/manager.h"

namespace orveld::schedule {
namespace {

using progress::AckChannel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reply of one setting: a transport failure text or a reply.
using Reply = std::variant<std::string, RespPut>;

// Each test builds a fresh Scheduler with Make. The fields script what the injected functions
// answer and record what they were given.
class ScheduleActive : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_.Start();
  }
  void TearDown() override { log::ResetForTesting(); }

  Scheduler Make() {
    return Scheduler(
        [this](const ConfigPutBody& body) -> Result<RespPut> {
          // Each put is kept as "section/key=value". Replies are used front to back, and once they
          // run out every further key answers OK with an empty value.
          puts_.push_back(body.Section + "/" + body.Key + "=" + body.Value);
          if (replies_.empty()) return RespPut{"OK", ""};
          Reply r = replies_.front();
          replies_.erase(replies_.begin());
          // A string entry becomes an error carrying that text, so the scheduler sees it as a
          // failed send.
          if (auto* text = std::get_if<std::string>(&r)) return Err(*text);
          return std::get<RespPut>(r);
        },
        [this]() -> Result<ScheduleManager*> { return manager_.get(); }, &checkers_);
  }

  static ini::Document Doc(std::string_view text) {
    auto doc = ini::Document::Parse(text);
    EXPECT_TRUE(doc) << doc.error().message();
    // On a parse failure the test is marked failed, and an empty document lets the case still run.
    return doc ? std::move(*doc) : ini::Document();
  }

  // Everything sent so far, as "name|status|description".
  std::vector<std::string> Drain() {
    // Closing first lets the loop end once the queued records are read instead of waiting for
    // more. After Drain the channel cannot be reused.
    ch_->Close();
    std::vector<std::string> out;
    while (auto ack = ch_->Get()) {
      out.push_back(ack->name() + "|" + ack->status() + "|" + ack->description());
    }
    return out;
  }

  bool Logged(const std::string& text) { return logs_.Logged(text); }

  // The channel is read only after Active returns, so its 64 slots must hold every record of a
  // case.
  void Fresh() { ch_ = std::make_unique<AckChannel>(64); }

  std::unique_ptr<AckChannel> ch_ = std::make_unique<AckChannel>(64);
  std::vector<Reply> replies_;
  std::vector<std::string> puts_;
  registry::CheckerList checkers_;
  std::unique_ptr<ScheduleManager> manager_;
  log::LogCapture logs_;
};

TEST_F(ScheduleActive, WalksGroupsAndSectionsInOrder) {
  std::map<std::string, ini::Document> docs;
  // "top = 1" sits before any header and [main] is skipped, which is why only the sysctl and sysfs
  // keys reach puts_.
  docs.emplace("g1", Doc("top = 1\n[main]\nid = x\n[tip]\nt1 = use hugepages\nt2 = check bios\n"
                         "[sysctl]\nk1 = 1\nk2 = 2\n"));
  docs.emplace("g2", Doc("[sysfs]\nb = 3\n"));
  auto s = Make();
  // "absent" has no document and is passed over without any record.
  ASSERT_TRUE(s.Active(ch_.get(), {"g1", "absent", "g2"}, docs));
  EXPECT_THAT(Drain(), ElementsAre("use hugepages|SUGGEST|t1", "check bios|SUGGEST|t2",
                                   "g1|SUCCESS|k1,k2", "g2|SUCCESS|b"));
  EXPECT_THAT(puts_, ElementsAre("sysctl/k1=1", "sysctl/k2=2", "sysfs/b=3"));
  EXPECT_TRUE(Logged("tip key name: t1, key value: use hugepages"));
  EXPECT_TRUE(Logged("active parameter, key: k1, value: 1, status:OK"));
}

TEST_F(ScheduleActive, FoldsSettingStatusesIntoOneRecord) {
  // Keys are named k1 to kN, one per scripted reply. OK replies add the key name to the
  // description; other replies add their value.
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string record;
  } cases[] = {
      {"warning after oks", {RespPut{"OK", ""}, RespPut{"OK", ""}, RespPut{"WARNING", "v"}},
       "g|SUGGEST|k1,k2,v"},
      {"error stays error", {RespPut{"ERROR", "a"}, RespPut{"WARNING", "b"}}, "g|FAILED|a,b"},
      {"error after warning", {RespPut{"WARNING", "b"}, RespPut{"ERROR", "a"}}, "g|FAILED|b,a"},
      {"transport failure last", {RespPut{"OK", ""}, RespPut{"OK", ""}, std::string("refused")},
       "g|FAILED|k1,k2"},
      {"same value once", {RespPut{"WARNING", "v"}, RespPut{"WARNING", "v"}}, "g|SUGGEST|v"},
      {"status case ignored", {RespPut{"warning", "v"}}, "g|SUGGEST|v"},
      {"later reply overrides failure", {std::string("refused"), RespPut{"WARNING", "v"}},
       "g|SUGGEST|v"},
      {"other status", {RespPut{"BUSY", "x"}}, "g|FAILED|x"},
      {"no keys", {}, "g|SUCCESS|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For "transport failure last", k1 and k2 add their names, while "refused" adds nothing but
    // becomes the status, giving "g|FAILED|k1,k2". With no keys the status stays OK and the
    // description is empty.
    replies_ = c.replies;
    std::string text = "[sysctl]\n";
    // Key i + 1 gets value i, e.g. three replies give k1 = 0, k2 = 1 and k3 = 2.
    for (std::size_t i = 0; i < c.replies.size(); ++i) text += fmt::format("k{} = {}\n", i + 1, i);
    std::map<std::string, ini::Document> docs;
    docs.emplace("g", Doc(text));
    Fresh();
    ASSERT_TRUE(Make().Active(ch_.get(), {"g"}, docs));
    EXPECT_THAT(Drain(), ElementsAre(c.record));
  }
}

TEST_F(ScheduleActive, WithoutChannelStillAppliesAndLogs) {
  std::map<std::string, ini::Document> docs;
  docs.emplace("g", Doc("[tip]\nt = x\n[sysctl]\nk = 1\n"));
  // With a null channel, Active must still put the settings and write both log lines.
  ASSERT_TRUE(Make().Active(nullptr, {"g"}, docs));
  EXPECT_THAT(puts_, ElementsAre("sysctl/k=1"));
  EXPECT_TRUE(Logged("tip key name: t, key value: x"));
  EXPECT_TRUE(Logged("active parameter, key: k, value: 1, status:OK"));
}

TEST_F(ScheduleActive, ScheduleKeyThatCannotRunIsReportedAndTheRestApplies) {
  // An Env with no members is enough here, because neither case reaches a started run.
  manager_ = std::make_unique<ScheduleManager>(framework::Env{}, PidLimits{1000, 100});
  ASSERT_TRUE(manager_->Init());
  struct Case {
    std::string what, schedule, failure;
  } cases[] = {
      {"unknown strategy", "1 = bogus", "strategy not support : bogus"},
      {"pid list that does not parse", "7,x = powersave", "pids error : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    puts_.clear();
    Fresh();
    std::map<std::string, ini::Document> docs;
    docs.emplace("g1", Doc("[sysctl]\nk = 1\n"));
    // g2's failing schedule section comes first, and its sysctl section must still be applied
    // after the failure record.
    docs.emplace("g2", Doc("[schedule]\n" + c.schedule + "\n[sysctl]\nk2 = 1\n"));
    docs.emplace("g3", Doc("[sysctl]\nk3 = 1\n"));
    ASSERT_TRUE(Make().Active(ch_.get(), {"g1", "g2", "g3"}, docs));
    auto records = Drain();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "g1|SUCCESS|k");
    // rfind at position 0 tests for a prefix, since the failure text may carry more after it.
    EXPECT_EQ(records[1].rfind("g2|FAILED|" + c.failure, 0), 0u) << records[1];
    EXPECT_EQ(records[2], "g2|SUCCESS|k2");
    EXPECT_EQ(records[3], "g3|SUCCESS|k3");
    EXPECT_THAT(puts_, ElementsAre("sysctl/k=1", "sysctl/k2=1", "sysctl/k3=1"));
  }
}

using registry::testing::TracingChecker;

TEST_F(ScheduleActive, CheckSectionRunsOnlyDisabledCheckersWhenSwitchedOn) {
  std::vector<std::string> calls;
  auto plain = std::make_unique<TracingChecker>("cpu_info", calls);
  auto mem = std::make_unique<TracingChecker>("mem_topo", calls, true);
  auto* mem_ptr = mem.get();
  checkers_.Register("cpu_info", std::move(plain));
  checkers_.Register("mem_topo", std::move(mem));

  // When the switch is on, both checkers are initialised but only mem_topo is checked and
  // reported. "On" and a different key leave every checker untouched and send nothing.
  struct Case {
    std::string section;
    std::vector<std::string> calls;
    std::vector<std::string> records;
  } cases[] = {
      {"[check]\ncheck_environment = on\n", {"init cpu_info", "init mem_topo", "check mem_topo"},
       {"mem_topo|SUCCESS|"}},
      {"[check]\ncheck_environment = On\n", {}, {}},
      {"[check]\nother = on\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    calls.clear();
    std::map<std::string, ini::Document> docs;
    docs.emplace("g", Doc(c.section));
    Fresh();
    ASSERT_TRUE(Make().Active(ch_.get(), {"g"}, docs));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Drain(), c.records);
  }
  EXPECT_TRUE(Logged("initializing checker service: cpu_info"));

  // A failing check is logged and the walk goes on.
  mem_ptr->check_error = "bad file";
  std::map<std::string, ini::Document> docs;
  docs.emplace("g", Doc("[check]\ncheck_environment = on\n[sysctl]\nk = 1\n"));
  Fresh();
  ASSERT_TRUE(Make().Active(ch_.get(), {"g"}, docs));
  EXPECT_TRUE(Logged("service mem_topo running failed, reason: bad file"));
  // The check failure goes only to the log. mem_topo still reports SUCCESS, and the sysctl section
  // after it is applied.
  EXPECT_THAT(Drain(), ElementsAre("mem_topo|SUCCESS|", "g|SUCCESS|k"));
}

TEST_F(ScheduleActive, CheckerInitFailureEndsActivationWithFailedRecord) {
  std::vector<std::string> calls;
  auto first = std::make_unique<TracingChecker>("cpu_info", calls);
  first->init_error = "no file";
  checkers_.Register("cpu_info", std::move(first));
  checkers_.Register("mem_topo", std::make_unique<TracingChecker>("mem_topo", calls, true));
  std::map<std::string, ini::Document> docs;
  docs.emplace("g", Doc("[check]\ncheck_environment = on\n[sysctl]\nk = 1\n"));
  docs.emplace("h", Doc("[sysctl]\nk2 = 1\n"));
  // The init failure in g's check section ends Active before g's sysctl section and group h. So
  // nothing is put and mem_topo is never initialised.
  auto result = Make().Active(ch_.get(), {"g", "h"}, docs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "service init failed: no file");
  EXPECT_THAT(calls, ElementsAre("init cpu_info"));
  EXPECT_THAT(Drain(), ElementsAre("g|FAILED|service init failed: no file"));
  EXPECT_THAT(puts_, IsEmpty());
}

TEST(ScheduleConfigPut, ExchangesWithTheSettingsResource) {
  http::testing::TestServer server;
  const http::Services services = http::testing::PointAt(server, server);
  ConfigPutBody body{"sysctl", "vm.swappiness", "10"};

  // A 200 reply's JSON status and value fields become Status and Value.
  server.SetReply(200, R"({"status":"WARNING","value":"kept 60"})");
  auto reply = body.Put(services);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, "WARNING");
  EXPECT_EQ(reply->Value, "kept 60");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/v1/setting");
  EXPECT_EQ(requests[0].body, R"({"section":"sysctl","key":"vm.swappiness","value":"10"})");

  // A non-200 reply is an error with a fixed message, even when its body is valid JSON.
  server.SetReply(500, "{}");
  reply = body.Put(services);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "connect to configurator service failed");

  // A 200 reply whose body is not JSON is still an error.
  server.SetReply(200, "not json");
  EXPECT_FALSE(body.Put(services));

  // With the server stopped the connection fails, which must also give an error.
  server.Stop();
  EXPECT_FALSE(body.Put(services));
}

}  // namespace
}  // namespace orveld::schedule
