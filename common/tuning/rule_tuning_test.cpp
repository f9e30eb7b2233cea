/*
 * Tests RuleTuned against a fake analysis service and a temporary rule database. Each test writes
 * rule rows, scripts the monitor and setting replies, runs the rules, and then checks the requests
 * sent, the settings put through options_.settings.put, the log lines and the returned error. The
 * fixture's responder picks a monitor reply by the module.purpose of the posted body, so a rule's
 * Monitor column chooses its reply. Tests that loop over cases drop the global engine and delete
 * the database file at the end of each case, so the next Rules call opens a fresh one. A last test
 * checks the delivered rules against the delivered profiles.
 */
#include "common/tuning/rule_tuning.h"
#include "common/tuning/vrex_tuning.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/file.h"
#include "common/base/temp_dir_testing.h"
#include "common/base/text.h"
#include "common/config/settings_testing.h"
#include "common/expr/matcher.h"
#include "common/http/test_server.h"
#include "common/log/log_capture_testing.h"
#include "common/sqlstore/database_testing.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::tuning {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One rule_tuned row for class web. The field defaults to "f"; it is sent in the monitor query but
// plays no part in which reply the responder picks.
struct Rule {
  std::string name;
  std::string expression;
  std::string action;
  std::string opposite;
  std::string monitor;
  std::string field = "f";
};

// Class "web" with one profile, a fake analysis service answering "monitor"
// per module.purpose and "setting" with one reply, and the settings applied
// recorded in order.
class RuleTuningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile that the class's rules load through options_.load; its sysctl values are the
    // ones the opposite actions in these tests name.
    dir_.Write("profiles/web/http.conf", "[main]\n[sysctl]\nnet.core.somaxconn = 4096\nvm.swappiness = 10\n");
    dir_.Write("orveld.cnf", "[system]\n");
    options_.load.root = dir_ / "profiles";
    options_.load.config_file = dir_ / "orveld.cnf";
    // Stands in for the daemon's setting call. Each put is recorded as "key=value" and answered
    // OK, so applied_ lists, in order, what the actions set without touching the system.
    options_.settings.put = [this](const profile::ConfigPutBody& b) -> Result<profile::RespPut> {
      applied_.push_back(b.Key + "=" + b.Value);
      return profile::RespPut{"OK", ""};
    };
    // The support query to /v1/setting gets setting_. Any other request is a monitor query keyed
    // by its body: {"module":"cpu","purpose":"util",...} picks monitor_["cpu.util"]. An unknown
    // key or an unparsable body gets 200 with "{}".
    server_.SetResponder([this](const http::testing::Recorded& r) -> std::pair<int, std::string> {
      if (r.path == "/v1/setting") return setting_;
      auto body = Json::parse(r.body, nullptr, false);
      const std::string key = body.is_object() ? body.value("module", "") + "." + body.value("purpose", "") : "";
      auto it = monitor_.find(key);
      return it != monitor_.end() ? it->second : std::pair(200, std::string("{}"));
    });
    // Points the REST services at the fake server, so GetURL("monitor") in RuleBody::Post resolves
    // to it; MonitorUrl builds the same URL for comparing errors.
    settings_.PointAt(server_.port());
    log_.Start();
  }
  // Storing no engine closes the test database, so the next test opens its own;
  // DatabaseErrorsAreReturned uses the same call to make the query fail.
  void TearDown() override { sqlstore::globalEngine.Store(nullptr); }

  void Rules(const std::vector<Rule>& rules) {
    // Every rule row is for class web, with ids 1, 2, ... in the given order; the logged "rule: N"
    // texts depend on this numbering.
    std::string sql = "INSERT INTO class_profile VALUES ('web', 'web-http', 0), ('db', 'web-http', 0);\n";
    int id = 0;
    for (const Rule& r : rules) {
      sql += fmt::format("INSERT INTO rule_tuned VALUES ({}, '{}', 'web', '{}', '{}', '{}', '{}', '{}');\n", ++id,
                         r.name, Quote(r.expression), r.action, r.opposite, r.monitor, r.field);
    }
    ASSERT_EQ(sqlstore::testing::OpenTestDatabase(dir_ / "orveld.db", sqlstore::testing::Rows::kNone, sql), "");
  }

  // Doubles each single quote so an expression fits in an SQL string literal; for example, object
  // = 'libfoo' is written as object = ''libfoo''.
  static std::string Quote(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }

  // Every request as "METHOD resource body".
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    // substr(4) drops the "/v1/" prefix, so a request to "/v1/monitor" reads as "POST monitor
    // {body}".
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.path.substr(4) + " " + r.body);
    return out;
  }

  std::string MonitorUrl() const { return "http://127.0.0.1:" + server_.port() + "/v1/monitor"; }

  testutil::TempDir dir_{"rule-tuning"};
  RuleOptions options_;
  std::vector<std::string> applied_;
  http::testing::TestServer server_;
  config::testing::ScopedSettings settings_;
  std::map<std::string, std::pair<int, std::string>> monitor_;
  std::pair<int, std::string> setting_{200, R"({"status":"OK","value":"yes"})"};
  log::LogCapture log_;
};

TEST_F(RuleTuningTest, AClassWithoutRulesSucceeds) {
  Rules({});
  ASSERT_TRUE(RuleTuned("web", options_));
  EXPECT_TRUE(log_.Logged("no rules to tuned"));
  EXPECT_THAT(Requests(), IsEmpty());
  EXPECT_THAT(applied_, IsEmpty());
}

TEST_F(RuleTuningTest, DatabaseErrorsAreReturned) {
  // With no engine stored, GetRuleTuneds fails and RuleTuned returns that error unchanged, before
  // any query.
  sqlstore::globalEngine.Store(nullptr);
  auto r = RuleTuned("web", options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is not open");
}

TEST_F(RuleTuningTest, MonitorMustBeModuleDotPurpose) {
  // "cpu", "cpu.util.x" and "" do not split into exactly two parts on '.', so rules 1–3 are logged
  // and skipped without a query. Rule 4's field text, with its ';' and "--", is sent exactly as
  // stored.
  Rules({{"r", "util > 1", "vm.swappiness=1", "vm.swappiness=10", "cpu", "util"},
         {"r", "util > 1", "vm.swappiness=2", "vm.swappiness=10", "cpu.util.x", "util"},
         {"r", "util > 1", "vm.swappiness=3", "vm.swappiness=10", "", "util"},
         {"r", "util > 1", "vm.swappiness=4", "vm.swappiness=10", "cpu.util", "util;--interval=1"}});
  // Rule 4's reply has util 5, and 5 > 1 matches, so its action vm.swappiness=4 is the only
  // setting applied.
  monitor_["cpu.util"] = {200, R"({"util":5})"};
  ASSERT_TRUE(RuleTuned("web", options_));
  for (int id : {1, 2, 3}) EXPECT_TRUE(log_.Logged(fmt::format("profile: web, rule: {}, Monitor is not correct", id)));
  EXPECT_FALSE(log_.Logged("rule: 4, Monitor"));
  EXPECT_THAT(Requests(), ElementsAre(R"(POST monitor {"module":"cpu","purpose":"util","field":"util;--interval=1"})"));
  EXPECT_THAT(applied_, ElementsAre("vm.swappiness=4"));
}

TEST_F(RuleTuningTest, OrdinaryRulesApplyActionOrOppositeAndGoOnAfterMatchErrors) {
  struct Case {
    std::string expression;
    std::string reply;
    std::vector<std::string> applied;
    std::string logged;
  };
  // For example, "util > 90" on util 95.5 matches and applies the Action (somaxconn=65535), while
  // util 50 fails the AND and applies the opposite (4096). A missing key, a null reply (Post turns
  // it into an empty object), a text compared with a number, or a syntax error applies nothing and
  // is only logged. The reply is logged with its keys in sorted order.
  const std::vector<Case> cases = {
      {"util > 90", R"({"util":95.5,"idle":1})", {"net.core.somaxconn=65535"}, "response from server:map[idle:1 util:95.5]"},
      {"util > 90 AND idle < 5", R"({"util":50,"idle":1})", {"net.core.somaxconn=4096"}, "response from server:"},
      {"util > 90", R"({"Util":95})", {}, "profile: web, rule: 1, match error: key util is not in the record"},
      {"util > 90", "null", {}, "profile: web, rule: 1, match error: key util is not in the record"},
      {"util > 90", R"({"util":"busy"})", {}, "profile: web, rule: 1, match error: cannot compare util (text)"},
      {"util >", R"({"util":95})", {}, "profile: web, rule: 1, match error: syntax error at 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression + " on " + c.reply);
    applied_.clear();
    log_.Clear();
    // A second rule shows the loop going on.
    Rules({{"first", c.expression, "net.core.somaxconn=65535", "net.core.somaxconn=4096", "cpu.stat"},
           {"second", "ok = 1", "vm.swappiness=1", "vm.swappiness=10", "mem.stat"}});
    monitor_["cpu.stat"] = {200, c.reply};
    monitor_["mem.stat"] = {200, R"({"ok":1})"};
    // The second rule's vm.swappiness=1 follows in every case, because a match error only skips
    // its own rule.
    ASSERT_TRUE(RuleTuned("web", options_));
    auto want = c.applied;
    want.push_back("vm.swappiness=1");
    EXPECT_EQ(applied_, want);
    EXPECT_TRUE(log_.Logged(c.logged)) << ::testing::PrintToString(log_.Lines());
    sqlstore::globalEngine.Store(nullptr);
    std::filesystem::remove(dir_ / "orveld.db");
  }
}

TEST_F(RuleTuningTest, AFailedMonitorQueryEndsTheRules) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // start of
  };
  // A non-200 status fails with the URL message and logs the status. A 200 whose body is not JSON,
  // or is JSON but not an object, fails in Post's parse or decode. Only the start of each error is
  // compared.
  const std::vector<Case> cases = {
      {500, R"({"util":1})", "get monitor data failed, url: " + MonitorUrl()},
      {404, "", "get monitor data failed, url: " + MonitorUrl()},
      {200, "<html>", "json: parse error"},
      {200, "[1,2]", "json: cannot unmarshal array into value of type map"},
      {200, R"("text")", "json: cannot unmarshal string into value of type map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    applied_.clear();
    log_.Clear();
    server_.SetResponder(nullptr);
    Rules({{"first", "ok = 1", "vm.swappiness=1", "vm.swappiness=10", "cpu.stat"},
           {"failing", "util > 1", "vm.swappiness=2", "vm.swappiness=10", "mem.stat"},
           {"after", "ok = 1", "vm.swappiness=3", "vm.swappiness=10", "net.stat"}});
    server_.SetResponder([&](const http::testing::Recorded& r) -> std::pair<int, std::string> {
      if (r.body.find("mem") != std::string::npos) return {c.status, c.body};
      return {200, R"({"ok":1})"};
    });
    // Counts only this case's requests. Two queries (first and failing) show that the third rule
    // was never queried, and only the first rule's action was applied.
    const std::size_t before = server_.Requests().size();
    auto r = RuleTuned("web", options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(server_.Requests().size() - before, 2u) << "the rule after the failure ran";
    EXPECT_THAT(applied_, ElementsAre("vm.swappiness=1"));
    if (c.status != 200) {
      EXPECT_TRUE(log_.Logged(fmt::format("URL: {}, response code: {}", MonitorUrl(), c.status)));
    }
    sqlstore::globalEngine.Store(nullptr);
    std::filesystem::remove(dir_ / "orveld.db");
  }
}

TEST_F(RuleTuningTest, AnEvaluatedVrexRuleIsTheLast) {
  const std::string events = R"({"events":[{"overhead":"30%","object":"libfoo.so.1","symbol":"f"}]})";
  struct Case {
    std::pair<int, std::string> setting;
    std::string vrex_expression;
    std::vector<std::string> applied;
    bool b_runs;
    std::string logged;
  };
  // The vrex rule is evaluated only when the support reply's value is exactly "yes". Its action
  // applies when an event's short object name libfoo matches the expression and its opposite
  // applies otherwise, and either way rule B never runs. "Yes", "no", "", a missing value, a 500
  // or a non-JSON reply skip the vrex rule, so B runs and applies swappiness=3.
  const std::vector<Case> cases = {
      {{200, R"({"value":"yes"})"}, "object = 'libfoo'", {"vm.swappiness=1", "net.core.somaxconn=65535"}, false,
       "expression object = 'libfoo' matches"},
      {{200, R"({"value":"yes"})"}, "object = 'libbar'", {"vm.swappiness=1", "net.core.somaxconn=4096"}, false,
       "expression: object = 'libbar'"},
      {{200, R"({"value":"Yes"})"}, "object = 'libfoo'", {"vm.swappiness=1", "vm.swappiness=3"}, true,
       "current system is not support vrex"},
      {{200, R"({"value":"no"})"}, "object = 'libfoo'", {"vm.swappiness=1", "vm.swappiness=3"}, true,
       "current system is not support vrex"},
      {{200, R"({"value":""})"}, "object = 'libfoo'", {"vm.swappiness=1", "vm.swappiness=3"}, true,
       "current system is not support vrex"},
      {{200, "{}"}, "object = 'libfoo'", {"vm.swappiness=1", "vm.swappiness=3"}, true,
       "current system is not support vrex"},
      {{500, "down"}, "object = 'libfoo'", {"vm.swappiness=1", "vm.swappiness=3"}, true, "get support_vrex failed"},
      {{200, "<html>"}, "object = 'libfoo'", {"vm.swappiness=1", "vm.swappiness=3"}, true, "get support_vrex failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.second + " " + c.vrex_expression);
    applied_.clear();
    log_.Clear();
    setting_ = c.setting;
    Rules({{"A", "ok = 1", "vm.swappiness=1", "vm.swappiness=10", "a.stat"},
           {"vrex", c.vrex_expression, "net.core.somaxconn=65535", "net.core.somaxconn=4096", "perf.event"},
           {"B", "ok = 1", "vm.swappiness=3", "vm.swappiness=10", "b.stat"}});
    monitor_["a.stat"] = monitor_["b.stat"] = {200, R"({"ok":1})"};
    monitor_["perf.event"] = {200, events};
    const std::size_t before = server_.Requests().size();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(RuleTuned("web", options_));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(applied_, c.applied);
    EXPECT_TRUE(log_.Logged(c.logged)) << ::testing::PrintToString(log_.Lines());
    std::vector<std::string> queried;
    auto all = Requests();
    // find(' ', 5) finds the space after the resource name, so each entry keeps its method and
    // resource ("POST monitor", "GET setting") without the body.
    for (std::size_t i = before; i < all.size(); ++i) queried.push_back(all[i].substr(0, all[i].find(' ', 5)));
    std::vector<std::string> want = {"POST monitor", "POST monitor", "GET setting"};
    if (c.b_runs) want.push_back("POST monitor");
    EXPECT_EQ(queried, want);
    // The third request of each case is the support query, which asks for key vrex_support of
    // section bios.
    EXPECT_EQ(all[before + 2].substr(all[before + 2].find(' ', 5) + 1), R"({"section":"bios","key":"vrex_support"})");
    EXPECT_EQ(out, c.setting.first == 200 ? "" : "500\ndown <nil>\n");
    sqlstore::globalEngine.Store(nullptr);
    std::filesystem::remove(dir_ / "orveld.db");
  }
}

// Once the call that runs the rules is given up, no rule queries or applies
// anything more, and the rules end with an error.
TEST_F(RuleTuningTest, AGivenUpCallAppliesNothingMore) {
  // When during_query is false, gone turns true in the first put, so the check before rule 2's
  // query fails: one query. When it is true, the responder sets gone when rule 2's query arrives,
  // so the query runs but the check before its action fails: two queries. Both cases end with
  // "rule 2 not run".
  struct Case {
    const char* what;
    const char* second_name;
    bool during_query;  // given up while the second rule's query runs, else after the first action
    std::size_t queries;
    std::vector<std::string> applied;
  };
  const std::vector<Case> cases = {
      {"after the first rule's action", "second", false, 1, {"vm.swappiness=1"}},
      {"during the second rule's query", "second", true, 2, {"vm.swappiness=1"}},
      {"during a vrex rule's query", "vrex", true, 2, {"vm.swappiness=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    applied_.clear();
    // Set by the fake service's thread, read by the rules' thread.
    std::atomic<bool> gone = false;
    // RuleTuned calls this before each rule's query and again before applying an action. It is
    // read on the rules' thread while the responder may set gone, which is why gone is atomic.
    options_.cancelled = [&gone] { return gone.load(); };
    options_.settings.put = [&](const profile::ConfigPutBody& b) -> Result<profile::RespPut> {
      applied_.push_back(b.Key + "=" + b.Value);
      if (!c.during_query) gone = true;
      return profile::RespPut{"OK", ""};
    };
    Rules({{"first", "ok = 1", "vm.swappiness=1", "vm.swappiness=10", "cpu.stat"},
           {c.second_name, "ok = 1", "vm.swappiness=2", "vm.swappiness=10", "mem.stat"},
           {"third", "ok = 1", "vm.swappiness=3", "vm.swappiness=10", "net.stat"}});
    server_.SetResponder([&](const http::testing::Recorded& r) -> std::pair<int, std::string> {
      if (c.during_query && r.body.find("mem") != std::string::npos) gone = true;
      if (r.path == "/v1/setting") return {200, R"({"value":"yes"})"};
      return {200, R"({"ok":1})"};
    });
    const std::size_t before = server_.Requests().size();
    auto r = RuleTuned("web", options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rule 2 not run: the call was cancelled or its deadline passed");
    const auto all = Requests();
    std::size_t queries = 0;
    for (std::size_t i = before; i < all.size(); ++i) queries += all[i].starts_with("POST monitor") ? 1 : 0;
    EXPECT_EQ(queries, c.queries);
    EXPECT_EQ(applied_, c.applied);
    sqlstore::globalEngine.Store(nullptr);
    std::filesystem::remove(dir_ / "orveld.db");
  }
}

TEST_F(RuleTuningTest, OnlyTheExactNameVrexIsTheAcceleratorRule) {
  // The name comparison is case-sensitive, so both rows run as ordinary rules and no setting query
  // is made. With reply ok=1, "ok = 1" applies swappiness=1 and "ok = 2" applies the opposite, 10.
  Rules({{"Vrex", "ok = 1", "vm.swappiness=1", "vm.swappiness=10", "perf.event"},
         {"VREX", "ok = 2", "vm.swappiness=2", "vm.swappiness=10", "perf.event"}});
  monitor_["perf.event"] = {200, R"({"ok":1})"};
  ASSERT_TRUE(RuleTuned("web", options_));
  EXPECT_THAT(applied_, ElementsAre("vm.swappiness=1", "vm.swappiness=10"));
  for (const auto& r : Requests()) EXPECT_THAT(r, StartsWith("POST monitor"));
}

TEST_F(RuleTuningTest, VrexMatchesTheShortObjectNameOfSomeEvent) {
  struct Case {
    std::string reply;
    std::string expression;
    bool want;
    std::vector<std::string> logged;
  };
  // VrexTuned looks at each top-level value of the reply that is an array and decodes its elements
  // as events. It matches the expression on each event's short object name and returns true once
  // any event matches. Nested objects and scalar values are not searched. An element that fails to
  // decode is logged and skipped, and an expression error is logged per event and counts as no
  // match.
  const std::vector<Case> cases = {
      {R"({"hot":[{"overhead":"1%","object":"libbar.so","symbol":"g"},{"overhead":"9%","object":"libfoo.so.1","symbol":"f"}]})",
       "object = 'libfoo'", true,
       {"expression: object = 'libfoo'", "OverHead: 1%, Object: libbar.so, Symbol: g",
        "OverHead: 9%, Object: libfoo.so.1, Symbol: f", "expression object = 'libfoo' matches"}},
      {R"({"hot":[{"object":"zip-two.ko"}]})", "object IN ('zip', 'gzip')", true, {}},
      {R"({"hot":[{"object":"libbar.so"}],"cold":[{"object":"libbaz.so"}]})", "object = 'libfoo'", false, {}},
      {R"({"hot":[]})", "object = 'libfoo'", false, {}},
      {R"({"a":1,"b":"libfoo","c":{"object":"libfoo"}})", "object = 'libfoo'", false, {}},
      // An element that cannot be decoded is passed over.
      {R"({"hot":[{"overhead":1.5,"object":"libfoo.so.1","symbol":"f"},7,{"object":"libfoo-2.so"}]})",
       "object = 'libfoo'", true,
       {"map map[object:libfoo.so.1 overhead:1.5 symbol:f] convert to struct err json: cannot unmarshal number into "
        "field Event.overhead of type string",
        "map 7 convert to struct err json: cannot unmarshal number into value of type Event",
        "expression object = 'libfoo' matches"}},
      // A missing object is an empty name; null elements decode to nothing.
      {R"({"hot":[null,{"symbol":"s"}]})", "object = ''", true, {"OverHead: , Object: , Symbol: "}},
      // Errors of the expression are logged per event.
      {R"({"hot":[{"object":"a"},{"object":"b"}]})", "object >", false, {"match error: syntax error at 9"}},
      {R"({"hot":[{"object":"a"}]})", "symbol = 'f'", false, {"match error: key symbol is not in the record"}},
      {R"({"hot":[{"object":"a"}]})", "object > 1", false, {"match error: cannot compare object (text)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply + " " + c.expression);
    log_.Clear();
    EXPECT_EQ(VrexTuned(Json::parse(c.reply), c.expression), c.want);
    for (const auto& text : c.logged) EXPECT_TRUE(log_.Logged(text)) << text << "\n" << ::testing::PrintToString(log_.Lines());
  }
}

TEST(RuleTuning, ShortObjectNames) {
  // The short name is the text before the first '.' or '-', whichever comes first: "x.y-z" gives
  // "x" and "zip-two.ko" gives "zip". A leading separator gives "", and a name with neither
  // separator is kept whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"libfoo.so.1", "libfoo"}, {"zip-two.ko", "zip"}, {"", ""},           {"vmlinux", "vmlinux"},
      {"a-b-c", "a"},            {".hidden", ""},       {"x.y-z", "x"},     {"-lead", ""},
  };
  for (const auto& [object, want] : cases) EXPECT_EQ(getObjectName(object), want) << object;
}

// The delivered rules: each expression parses and evaluates over the fields
// its query asks for, and each setting it names is one of its class's
// profile, the opposite action putting back the profile's own value.
TEST(DeliveredRules, ParseAndSetKeysOfTheirClassProfile) {
  testutil::TempDir dir("delivered-rules");
  // Opens a database holding the delivered rows; the profiles and the config file come from the
  // source tree's data directory.
  ASSERT_EQ(sqlstore::testing::OpenTestDatabase(dir / "orveld.db", sqlstore::testing::Rows::kDelivered), "");
  profile::LoadOptions load;
  load.root = std::string(ORVELD_SOURCE_DIR) + "/data/profiles";
  load.config_file = std::string(ORVELD_SOURCE_DIR) + "/data/orveld.cnf";

  std::set<std::string> classes_with_rules;
  sqlstore::GetClass all;
  ASSERT_TRUE(sqlstore::GetClasses(all));
  ASSERT_FALSE(all.Result.empty());
  for (const auto& cls : all.Result) {
    sqlstore::GetRuleTuned query{cls.Class, {}};
    ASSERT_TRUE(sqlstore::GetRuleTuneds(query));
    // No delivered class has more than two rules.
    EXPECT_LE(query.Result.size(), 2u) << cls.Class;
    auto [p, loaded] = profile::LoadFromWorkloadType(cls.Class, load);
    for (const auto& rule : query.Result) {
      SCOPED_TRACE(cls.Class + " rule " + rule.Name);
      classes_with_rules.insert(cls.Class);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(Split(rule.Monitor, '.').size(), 2u);

      auto e = expr::Expression::Parse(rule.Expression);
      ASSERT_TRUE(e) << e.error().message();
      Json reply = Json::object();
      // Each field named in the rule's comma-separated Field gets the value 0. Evaluation
      // therefore fails if the expression reads a key its query does not ask for, or does not
      // parse.
      for (const auto& f : Split(rule.Field, ',')) reply[f] = 0;
      auto r = e->Evaluate(expr::JsonRecord(reply));
      EXPECT_TRUE(r) << r.error().message();

      std::map<std::string, std::string> settings;
      // Collects the keys of all the profile's sections; because emplace keeps the first value, a
      // key found in two sections keeps the value from the earlier section.
      for (const auto& section : p.config->sections())
        for (const auto& key : section.keys()) settings.emplace(key.name, key.value);
      // Each "key=value" of the Action must differ from the profile's value, or it would change
      // nothing. Each one of the opposite action must equal it, so the opposite action restores
      // the profile.
      for (const std::string* list : {&rule.Action, &rule.OppositeAction}) {
        for (const auto& pair : Split(*list, ',')) {
          auto parts = Split(pair, '=');
          ASSERT_EQ(parts.size(), 2u) << pair;
          EXPECT_TRUE(settings.contains(parts[0])) << parts[0] << " is not in " << p.name;
          if (list == &rule.OppositeAction) {
            EXPECT_EQ(settings[parts[0]], parts[1]) << pair;
          } else {
            EXPECT_NE(settings[parts[0]], parts[1]) << pair << " changes nothing";
          }
        }
      }
    }
  }
  // Each class gets into classes_with_rules only through one of its rules, so equal sizes mean
  // every delivered class has at least one rule.
  EXPECT_EQ(classes_with_rules.size(), all.Result.size()) << "a delivered class has no rule";
  sqlstore::globalEngine.Store(nullptr);
}

}  // namespace
}  // namespace orveld::tuning
