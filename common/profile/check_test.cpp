/*
 * Runs Check and ActiveTuned against a local HTTP server serving the settings resource, then
 * compares, in order, both the progress records produced and the requests the server received.
 * Records are drained from the channel on a background thread. Profiles are parsed from ini text
 * with a default inputs section holding disk = sda. Checker runs use a private list of tracing
 * checkers passed through SettingOptions.
 */
#include "common/profile/check.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/config/settings_testing.h"
#include "common/http/test_server.h"
#include "common/registry/checker_testing.h"

namespace orveld::profile {
namespace {

using progress::AckChannel;

// One progress record as plain strings, so whole sequences compare with EXPECT_EQ.
struct Ack {
  std::string name, status, description;
  bool operator==(const Ack&) const = default;
};

// Lets gtest print mismatching records readably.
std::ostream& operator<<(std::ostream& os, const Ack& a) {
  return os << "{" << a.name << ", " << a.status << ", " << a.description << "}";
}

// Receives every record put into a hand-over channel until Stop.
class Collector {
 public:
  // The thread starts in the initialiser list; thread_ is declared after ch_ and acks_, so both
  // exist before its body runs.
  Collector() : thread_([this] {
    ch_.ForEach([this](::profile::AckCheck a) { acks_.push_back({a.name(), a.status(), a.description()}); });
  }) {}
  // Joins the thread even when a test ends before calling Stop; the joinable check keeps a second
  // Stop from joining again.
  ~Collector() { Stop(); }
  AckChannel* ch() { return &ch_; }
  // acks_ is read only after the join, so no lock is needed: the finished collector thread was its
  // only writer.
  std::vector<Ack> Stop() {
    ch_.Close();
    if (thread_.joinable()) thread_.join();
    return acks_;
  }

 private:
  AckChannel ch_;
  std::vector<Ack> acks_;
  std::thread thread_;
};

// Parse failures are reported through EXPECT_TRUE. The default inputs give {disk} the value sda.
Profile MakeProfile(const std::string& text, const std::string& inputs = "[system]\ndisk = sda\n") {
  auto doc = ini::Document::Parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  Profile p = Profile::Create("test", "test", std::make_shared<ini::Document>(std::move(*doc)));
  auto in = ini::Document::Parse(inputs);
  p.inputs = SystemSection(*in);
  return p;
}

// One request as the server saw it, with its method, so POST and PUT can be told apart.
struct Sent {
  std::string method, section, key, value;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.method << " [" << s.section << "] " << s.key << "=" << s.value;
}

// The analysis service's settings resource: records every request and
// answers with the status set for the key ("OK" when none is set); a status
// of "HTTP500" makes it answer 500.
class FakeSettings {
 public:
  FakeSettings() {
    // Both routes share this handler. The lock guards sent_ and status_, which the server thread
    // writes while the test thread reads. Every answer carries value "v", which Check reports as
    // the real value.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      std::lock_guard lock(mu_);
      Sent s{req.method, body["section"], body["key"], body["value"]};
      sent_.push_back(s);
      const auto it = status_.find(s.key);
      const std::string status = it == status_.end() ? "OK" : it->second;
      if (status == "HTTP500") {
        res.status = 500;
        return;
      }
      res.set_content(nlohmann::json{{"status", status}, {"value", "v"}}.dump(), "application/json");
    };
    server_.Post("/v1/setting", handle);
    server_.Put("/v1/setting", handle);
    // Binds a free local port, then waits until the server runs, so the first request cannot
    // arrive before it listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Makes the default post and put, which read config::Current().Rest, reach this server.
    settings_.PointAt(std::to_string(port_));
  }
  ~FakeSettings() {
    // stop ends listen_after_bind, so the join returns.
    server_.stop();
    thread_.join();
  }
  void SetStatus(const std::string& key, const std::string& status) {
    std::lock_guard lock(mu_);
    status_[key] = status;
  }
  std::vector<Sent> Sent_() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  config::testing::ScopedSettings settings_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> status_;
  std::vector<Sent> sent_;
};

// [main] and [tip] are skipped and {disk}-1 becomes sda-1. Status words match in any case, and
// HTTP500 gives the transport error. " run.sh " is trimmed by the parser and posted under
// /opt/scripts, while ../../etc/evil resolves outside it and is never sent.
TEST(ProfileCheck, ReportsEveryKeyAgainstTheSettingsService) {
  FakeSettings svc;
  svc.SetStatus("ok.key", "ok");
  svc.SetStatus("unknown.key", "Unknown");
  svc.SetStatus("bad.key", "mismatch");
  svc.SetStatus("down.key", "HTTP500");
  Profile p = MakeProfile(
      "[main]\ninclude = x\n[tip]\nt = cpu\n"
      "[sysctl]\nok.key = {disk}-1\nunknown.key = 2\nbad.key = 3\ndown.key = 4\n"
      "[script]\n run.sh  = on\n../../etc/evil = 1\n");
  SettingOptions opts;
  opts.scripts_dir = "/opt/scripts";
  Collector c;
  ASSERT_TRUE(Check(p, c.ch(), opts));
  EXPECT_EQ(c.Stop(), (std::vector<Ack>{
                          {"ok.key", "SUCCESS", "value: sda-1"},
                          {"unknown.key", "WARNING", "expect value: 2, real value: v"},
                          {"bad.key", "FAILED", "expect value: 3, real value: v"},
                          {"down.key", "FAILED", "connect to configurator service failed"},
                          {"run.sh", "SUCCESS", "value: on"},
                          {"../../etc/evil", "FAILED",
                           "script path /etc/evil is outside /opt/scripts"},
                      }));
  EXPECT_EQ(svc.Sent_(), (std::vector<Sent>{
                             {"POST", "sysctl", "ok.key", "sda-1"},
                             {"POST", "sysctl", "unknown.key", "2"},
                             {"POST", "sysctl", "bad.key", "3"},
                             {"POST", "sysctl", "down.key", "4"},
                             {"POST", "script", "/opt/scripts/run.sh", "on"},
                         }));
}

// a is posted, then b fails on {nope} before its request, so c is never reached: one record and
// one request.
TEST(ProfileCheck, PlaceholderErrorEndsTheWalk) {
  FakeSettings svc;
  Profile p = MakeProfile("[sysctl]\na = 1\nb = {nope}\nc = 3\n");
  Collector c;
  auto r = Check(p, c.ch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nope is not exist int the inputs section");
  EXPECT_EQ(c.Stop().size(), 1u);
  EXPECT_EQ(svc.Sent_().size(), 1u);

  // A script key's placeholder is still resolved, though the name as written is sent.
  Profile s = MakeProfile("[script]\n{missing}.sh = 1\n");
  EXPECT_FALSE(Check(s, nullptr));
  Profile ok = MakeProfile("[script]\n{disk}.sh = 1\n");
  ASSERT_TRUE(Check(ok, nullptr));
  // The key sent keeps {disk} unreplaced, joined to the default scripts directory.
  EXPECT_EQ(svc.Sent_().back().key, std::string(kScriptsDir) + "/{disk}.sh");
}

TEST(ProfileCheck, CheckSectionRunsTheFlaggedCheckers) {
  FakeSettings svc;
  struct Case {
    std::string env;
    std::string failing_init;
    std::vector<std::string> calls;
    bool ok;
    size_t sent;
  };
  // With exactly "on", all four inits run and only mem_topo, the flagged one, is checked; its
  // check error does not fail Check. "On" runs nothing. A failing mem_topo init stops both the
  // inits and the walk before [sysfs], so only [sysctl] a is sent.
  const std::vector<Case> cases = {
      {"on", "", {"init cpu", "init mem_topo", "init net", "init disk", "check mem_topo"}, true, 2},
      {"On", "", {}, true, 2},
      {"on", "mem_topo", {"init cpu", "init mem_topo"}, false, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env + "/" + tc.failing_init);
    std::vector<std::string> calls;
    registry::CheckerList list;
    for (std::string name : {"cpu", "mem_topo", "net", "disk"}) {
      auto checker = std::make_unique<registry::testing::TracingChecker>(name, calls, name == "mem_topo");
      if (name == tc.failing_init) checker->init_error = "boom";
      checker->check_error = "check failed";
      list.Register(name, std::move(checker));
    }
    Profile p = MakeProfile("[sysctl]\na = 1\n[check]\ncheck_environment = " + tc.env +
                            "\n[sysfs]\nb = 2\n");
    SettingOptions opts;
    opts.checkers = &list;
    // The server outlives every case, so requests are counted from this mark.
    const size_t before = svc.Sent_().size();
    auto r = Check(p, nullptr, opts);
    EXPECT_EQ(r.has_value(), tc.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(), "service init failed: boom");
    }
    EXPECT_EQ(calls, tc.calls);
    EXPECT_EQ(svc.Sent_().size() - before, tc.sent);
  }
}

TEST(ProfileCheck, ActiveTunedSendsOnlyNamedSettings) {
  FakeSettings svc;
  // "warning" becomes SUGGEST; other words, upper-cased, fail with the status as the real value.
  svc.SetStatus("b.key", "warning");
  svc.SetStatus("c.key", "nope");
  svc.SetStatus("d.key", "HTTP500");
  Profile p = MakeProfile(
      "[main]\na = 0\n[sysctl]\na = {disk}\nb.key = 5\nc.key = 6\nd.key = 7\nuntouched = 1\n"
      "[bios]\na = 9\n[check]\ncheck_environment = on\n[script]\n x.sh = 1\n");
  Collector c;
  // Parsed params are a=4 (the later pair wins), b.key=50, c.key=60, d.key=70,
  // check_environment=off and x.sh=2. "b" and "c=2=3" are dropped, and " untouched" matches no
  // key. [main] is skipped, so a is put in both [sysctl] and [bios], while the records show the
  // profile's values, such as {disk}.
  ASSERT_TRUE(ActiveTuned(p, c.ch(),
                          "a=1,b,c=2=3,a=4, untouched=2,b.key=50,c.key=60,d.key=70,"
                          "check_environment=off,x.sh=2"));
  EXPECT_EQ(c.Stop(), (std::vector<Ack>{
                          {"a", "SUCCESS", "value: {disk}"},
                          {"b.key", "SUGGEST", "expext value: 5, real value: WARNING"},
                          {"c.key", "FAILED", "expext value: 6, real value: NOPE"},
                          {"d.key", "FAILED", "connect to configurator service failed"},
                          {"a", "SUCCESS", "value: 9"},
                          {"check_environment", "SUCCESS", "value: on"},
                          {"x.sh", "SUCCESS", "value: 1"},
                      }));
  EXPECT_EQ(svc.Sent_(), (std::vector<Sent>{
                             {"PUT", "sysctl", "a", "4"},
                             {"PUT", "sysctl", "b.key", "50"},
                             {"PUT", "sysctl", "c.key", "60"},
                             {"PUT", "sysctl", "d.key", "70"},
                             {"PUT", "bios", "a", "4"},
                             {"PUT", "check", "check_environment", "off"},
                             {"PUT", "script", std::string(kScriptsDir) + "/x.sh", "2"},
                         }));
}

TEST(ProfileCheck, ActiveTunedScriptKeys) {
  FakeSettings svc;
  Profile p = MakeProfile("[script]\n x.sh = 1\n../y.sh = 1\n");
  SettingOptions opts;
  opts.scripts_dir = "/opt/s";
  Collector c;
  // "../y.sh=3" names the raw key, but its path /opt/y.sh lies outside /opt/s, so no request is
  // made.
  ASSERT_TRUE(ActiveTuned(p, c.ch(), " x.sh = 2,../y.sh=3", opts));
  // The blank-padded piece is no pair of "x.sh"; only the escaping name is met.
  EXPECT_EQ(c.Stop(), (std::vector<Ack>{{"../y.sh", "FAILED", "script path /opt/y.sh is outside /opt/s"}}));
  EXPECT_TRUE(svc.Sent_().empty());
}

}  // namespace
}  // namespace orveld::profile
