/*
 * Tests activation against World, a set of ActivationEnv callbacks that keep the history, item
 * table and analysis service in memory and log each call as text, so a test can compare the exact
 * order of calls. ActivateTest gives each test a fresh backup root inside a new temporary
 * directory, and Records drains an AckChannel on its own thread so that reported records can be
 * compared after Stop. The tests cover the escaping round trip, rollback order and where it stops,
 * backup refusals and the text they record, grouping and resolution of applied settings, waiting
 * for and giving up on the activation lock, and a switch between two profiles through an SQLite
 * store and an HTTP service.
 */
#include "common/profile/activate.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/config/settings_testing.h"
#include "common/http/test_server.h"

namespace orveld::profile {
namespace {

namespace fs = std::filesystem;
using progress::AckChannel;

// An in-memory history, item table, analysis service and scheduler that
// record what activation does with them.
struct World {
  // The history that get_logs returns; in the rollback tests the later element, entry 5, is
  // restored before entry 3.
  std::vector<sqlstore::ProfileLog> logs;
  // insert_log hands out IDs from this counter, so the first recorded entry is always 10, as the
  // tip case expects with "delete 10".
  std::int64_t next_id = 10;
  std::vector<std::string> calls;  // "resume [s] v", "backup [s] k=v", "delete N", "inactive"
  std::map<std::string, std::string> items;     // setting -> group
  // A missing config gets status "OK" with the value "old:" plus the config, so "vm.a=1" is stored
  // as "old%3Avm.a%3D1" once escaped.
  std::map<std::string, std::string> backup_reply;  // config -> status ("ERR": request fails)
  std::map<std::string, std::string> resume_reply;  // value -> status ("ERR": request fails)
  // Looked up before backup_reply, so a section listed here is refused whatever its config's reply
  // would be.
  std::set<std::string> unsupported;  // sections the service refuses to back up, as the stand-in does
  std::string insert_error;           // non-empty: the history row cannot be written
  std::vector<std::string> applied_groups;
  std::map<std::string, ini::Document> applied;
  bool apply_called = false;
  std::string root;

  // The callbacks capture this, so the World must outlive each env built here and every call made
  // with it.
  ActivationEnv Env() {
    ActivationEnv env;
    env.get_logs = [this]() -> Result<std::vector<sqlstore::ProfileLog>> { return logs; };
    env.insert_log = [this](const sqlstore::ProfileLog& r) -> Result<> {
      // The error is returned before the push, so a failed insert leaves logs unchanged.
      if (!insert_error.empty()) return Err(insert_error);
      logs.push_back(r);
      // The row's ID is replaced by the counter, so any ID the code under test sets is ignored.
      logs.back().ID = next_id++;
      return {};
    };
    env.delete_log = [this](std::int64_t id) -> Result<> {
      calls.push_back("delete " + std::to_string(id));
      // Removes every row with that ID; an unknown ID removes nothing and still succeeds.
      std::erase_if(logs, [&](const auto& r) { return r.ID == id; });
      return {};
    };
    env.active_profile = [this](std::string_view c) -> Result<> {
      calls.push_back("active " + std::string(c));
      return {};
    };
    env.inactive_profile = [this]() -> Result<> {
      calls.push_back("inactive");
      return {};
    };
    env.property_item = [this](std::string_view k) -> Result<std::string> {
      auto it = items.find(std::string(k));
      // A key the table does not know fails; ItemSort then puts the setting in "OTHERS".
      if (it == items.end()) return Err("property is not exist");
      return it->second;
    };
    env.backup = [this](const models::Profile& b) -> Result<models::RespBody> {
      calls.push_back("backup [" + b.Section + "] " + b.Config);
      // Checks that Backup created the backup directory before it asks for any value to be saved
      // into it.
      EXPECT_TRUE(fs::is_directory(b.Path)) << b.Path;
      if (unsupported.contains(b.Section)) return models::RespBody{"FAILED", "section " + b.Section + " is not supported"};
      auto it = backup_reply.find(b.Config);
      std::string status = it == backup_reply.end() ? "OK" : it->second;
      if (status == "ERR") return Err("backup request failed");
      return models::RespBody{status, "old:" + b.Config};
    };
    env.resume = [this](const models::Profile& b) -> Result<models::RespBody> {
      calls.push_back("resume [" + b.Section + "] " + b.Config);
      auto it = resume_reply.find(b.Config);
      // The default status is lowercase "ok", which the tests treat as a restored key.
      std::string status = it == resume_reply.end() ? "ok" : it->second;
      if (status == "ERR") return Err("connection refused");
      return models::RespBody{status, ""};
    };
    env.apply = [this](AckChannel*, const std::vector<std::string>& groups,
                       const std::map<std::string, ini::Document>& docs) -> Result<> {
      // Only the last apply call is kept; each call overwrites the groups and documents.
      apply_called = true;
      applied_groups = groups;
      applied = docs;
      return {};
    };
    // A fixed clock, so the backup directory's time stamp can be rebuilt in the test with the same
    // format.
    env.now = [] { return std::chrono::system_clock::from_time_t(1700000000); };
    // root ends in "/backup/" and does not exist until Backup creates it.
    env.backup_root = root;
    // A fixed scripts directory, so "../x" resolves to "/opt/x" and is refused as outside
    // "/opt/scripts".
    env.scripts_dir = "/opt/scripts";
    return env;
  }
};

class ActivateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the temporary directory is created; the backup root below it is left for Backup to
    // create, so tests can check whether it did.
    char tmpl[] = "/tmp/orveld-activate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    w_.root = std::string(tmpl) + "/backup/";
  }
  // root ends with "/", so the first parent_path only drops the slash and the second reaches the
  // temporary directory; removing it also removes the "keep" directory and database some tests
  // create there.
  void TearDown() override { fs::remove_all(fs::path(w_.root).parent_path().parent_path()); }

  // Creates a directory below root for use as an entry's backup path, so a test can see whether
  // restoring removed it.
  std::string MakeDir(const std::string& name) {
    fs::create_directories(w_.root + name);
    return w_.root + name;
  }

  World w_;
};

// The profile is named "web", with inputs disk=sda and nic=eth0 that fill the {disk} and {nic}
// placeholders.
Profile MakeProfile(const std::string& text) {
  auto doc = ini::Document::Parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  Profile p = Profile::Create("web", "web", std::make_shared<ini::Document>(std::move(*doc)));
  auto in = ini::Document::Parse("[system]\ndisk = sda\nnic = eth0\n");
  p.inputs = SystemSection(*in);
  return p;
}

// PlanActivation then Backup, as activation does them.
Result<ActivationPlan> PlanAndBackup(Profile& p, const ActivationEnv& env) {
  auto plan = PlanActivation(p, env);
  if (!plan) return plan;
  if (auto ok = Backup(p, *plan, env); !ok) return Err(ok.error());
  return plan;
}

// PlanActivation then Active.
Result<> PlanAndApply(Profile& p, AckChannel* ch, const ActivationEnv& env) {
  auto plan = PlanActivation(p, env);
  if (!plan) return Err(plan.error());
  return Active(p, *plan, ch, env);
}

// Every record put into a channel, as "name|status|description".
class Records {
 public:
  // The thread is started last in the initializer; ch_ and seen_ are declared before thread_, so
  // both exist before the thread uses them.
  Records()
      : thread_([this] {
          ch_.ForEach([this](progress::AckCheck a) {
            seen_.push_back(a.name() + "|" + a.status() + "|" + a.description());
          });
        }) {}
  ~Records() { Stop(); }
  AckChannel* ch() { return &ch_; }
  // Closing the channel ends ForEach so the join returns; seen_ is read only after the join, never
  // while the thread still writes it.
  std::vector<std::string> Stop() {
    ch_.Close();
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  AckChannel ch_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// One "section:key=value" per loaded setting, in text order.
std::vector<std::string> RestoredKeys(const HistoryProfile& h) {
  std::vector<std::string> out;
  for (const auto& s : h.settings) out.push_back(s.section + ":" + s.key + "=" + s.value);
  return out;
}

std::string Section(const ini::Document& doc, const std::string& name) {
  const ini::Section* s = doc.Find(name);
  if (s == nullptr) return "<none>";
  std::string out;
  for (const ini::Key& k : s->keys()) out += k.name + "=" + k.value + ";";
  return out;
}

TEST(ActivateEscape, BackupTextGivesBackExactlyWhatWasSaved) {
  const std::vector<std::string> tricky = {
      "plain",      "1 2 3",  "a\nb",        "line\r\n", "x ; comment", "x # comment", "#x",
      ";x",         "[sec]",  " lead",       "trail ",   "\"quoted\"",  "a=b:c",       "100%",
      "%41 stays",  "",       "\t tab",      "]",
  };
  // The section name itself holds "]" and a line end, so headers are escaped too.
  std::string text = "[" + EscapeBackupField("odd]\nname") + "]\n";
  for (size_t i = 0; i < tricky.size(); ++i) {
    // Each key embeds its value, so keys carry the same awkward bytes, including the empty value.
    text += EscapeBackupField("key" + std::to_string(i) + tricky[i]) + "=" + EscapeBackupField(tricky[i]) + "\n";
  }
  HistoryProfile h;
  ASSERT_TRUE(h.Load(text)) << text;
  ASSERT_EQ(h.settings.size(), tricky.size()) << text;
  for (size_t i = 0; i < tricky.size(); ++i) {
    EXPECT_EQ(h.settings[i].section, "odd]\nname");
    EXPECT_EQ(h.settings[i].key, "key" + std::to_string(i) + tricky[i]);
    EXPECT_EQ(h.settings[i].value, tricky[i]);
  }
  // Ordinary values stay readable in the stored text.
  EXPECT_EQ(EscapeBackupField("vm.swappiness"), "vm.swappiness");
  EXPECT_EQ(EscapeBackupField("4096 87380 6291456"), "4096 87380 6291456");
}

TEST_F(ActivateTest, RollbackRestoresNewestFirstAndClearsMarks) {
  const std::string d3 = MakeDir("web_3"), d5 = MakeDir("db_5");
  w_.logs = {{3, "web", "[sysctl]\nk1=a\n", d3, {}},
             {5, "db", "[sysctl]\nk1=1\nk2=2\nk3=3\n[sysfs]\ns=x\n", d5, {}}};
  auto n = Rollback(nullptr, RollbackEnd::kWholeHistory, w_.Env());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // Each entry last recorded first: the text lists its settings as applied.
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"resume [sysfs] x", "resume [sysctl] 3", "resume [sysctl] 2",
                                                "resume [sysctl] 1", "delete 5", "resume [sysctl] a", "delete 3",
                                                "inactive"}));
  EXPECT_FALSE(fs::exists(d3));
  EXPECT_FALSE(fs::exists(d5));

  w_.calls.clear();
  // An empty history yields 0 and makes no call at all, not even clearing the active marks.
  n = Rollback(nullptr, RollbackEnd::kWholeHistory, w_.Env());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(w_.calls.empty());
}

TEST_F(ActivateTest, FailedRestoreKeepsTheEntryAndStopsActivation) {
  const std::string d3 = MakeDir("web_3"), d5 = MakeDir("db_5");
  w_.logs = {{3, "web", "[sysctl]\nk=a\n", d3, {}}, {5, "db", "[sysctl]\nk1=1\nk2=2\n", d5, {}}};
  // Failing by error ("ERR") and by a non-OK status ("failed") must stop activation the same way.
  for (std::string failure : {"ERR", "failed"}) {
    SCOPED_TRACE(failure);
    w_.calls.clear();
    // Only value "2" fails; entry 5 is newest, so k2 then k1 are tried, giving "1 of 2", and entry
    // 3 is never reached.
    w_.resume_reply = {{"2", failure}};
    Profile p = MakeProfile("[sysctl]\nk = 9\n");
    auto r = RollbackActive(p, nullptr, w_.Env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "restore profile id 5 failed: 1 of 2 settings were not restored");
    // Every key was tried, nothing was deleted, backed up or applied.
    EXPECT_EQ(w_.calls, (std::vector<std::string>{"resume [sysctl] 2", "resume [sysctl] 1"}));
    EXPECT_EQ(w_.logs.size(), 2u);
    EXPECT_TRUE(fs::exists(d5));
    EXPECT_FALSE(w_.apply_called);
  }
}

TEST_F(ActivateTest, RestoreReportsEachKeyAndGuardsTheBackupPath) {
  const std::string outside = fs::path(w_.root).parent_path().parent_path().string() + "/keep";
  fs::create_directories(outside);
  const std::string inside = MakeDir("x");
  struct Case {
    std::string context, path;
    bool removed;
  };
  // Three paths must survive: one outside the root, one climbing out through "..", and the root
  // itself; the entry is deleted in each case.
  const std::vector<Case> cases = {
      {"[sysctl]\nk=1\n", outside, false},
      {"[sysctl]\nk=1\n", w_.root + "x/../../keep", false},
      {"[sysctl]\nk=1\n", w_.root, false},
      {"not ini [", inside, true},  // unreadable text: nothing restored, still deleted
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    w_.calls.clear();
    ASSERT_TRUE(RestoreHistoryEntry({7, "web", tc.context, tc.path, {}}, nullptr, w_.Env()));
    EXPECT_EQ(w_.calls.back(), "delete 7");
    EXPECT_EQ(fs::exists(tc.path), !tc.removed);
  }
  // The backup root itself is never removed.
  EXPECT_TRUE(fs::exists(w_.root));

  // Records of a restore with a listener.
  AckChannel ch;
  std::vector<std::string> seen;
  std::thread t([&] {
    ch.ForEach([&](::profile::AckCheck a) {
      seen.push_back(a.name() + "|" + a.status() + "|" + a.description());
    });
  });
  // "2" gets an error reply, "3" a non-OK status and "1" the default success, giving one record of
  // each kind.
  w_.resume_reply = {{"2", "ERR"}, {"3", "busy"}};
  HistoryProfile h;
  ASSERT_TRUE(h.Load("[sysctl]\na=1\nb=2\nc=3\n"));
  EXPECT_FALSE(h.Resume(&ch, w_.Env()));
  ch.Close();
  t.join();
  // Records arrive in restore order, c before a, the reverse of the text.
  EXPECT_EQ(seen, (std::vector<std::string>{"c|FAILED|failed: BUSY",
                                            "b|FAILED|key: b, resume failed: connection refused",
                                            "a|SUCCESS|value: 1"}));
}

TEST_F(ActivateTest, BackupRecordsWhatWillBeReplaced) {
  // Configs are matched after resolution: "kernel.x=sda" is {disk} filled in; "ERR" and "FAILED"
  // both refuse.
  w_.backup_reply = {{"kernel.x=sda", "FAILED"}, {"f1=1", "ERR"}, {"f2=2", "FAILED"},
                     {"odd=1", "ok"}};
  w_.unsupported = {"schedule", "tip", "check", "bios"};
  Profile p = MakeProfile(
      "[main]\ninclude = base\n[sysctl]\nkernel.x = {disk}\nvm.a = 1\n[bios]\nb = 1\n[tip]\nt = cpu\n"
      "[check]\ncheck_environment = on\n[gone]\nf1 = 1\nf2 = 2\n[script]\nrun.sh = on\n../x = 1\n"
      "[schedule]\n1234 = numaaware\n");
  auto plan = PlanAndBackup(p, w_.Env());
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> refused;
  for (const auto& s : plan->settings) {
    if (!s.refused.empty()) refused.push_back(s.section + " " + s.written);
  }
  // kernel.x and f2 are refused by status, f1 by request error, and ../x by the scripts directory
  // check.
  EXPECT_EQ(refused, (std::vector<std::string>{"sysctl kernel.x", "gone f1", "gone f2", "script ../x"}));
  // Sections that hold no settings are never sent for backup, so never refused.
  for (const std::string& c : w_.calls) EXPECT_THAT(c, ::testing::Not(::testing::HasSubstr("[schedule]")));
  ASSERT_EQ(w_.logs.size(), 1u);
  const auto& row = w_.logs[0];
  EXPECT_EQ(row.ProfileID, "web");
  char stamp[32];
  const std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  // The directory name is the profile name, "_" and the local time in this format.
  std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
  EXPECT_EQ(row.BackupPath, w_.root + "web_" + stamp);
  EXPECT_TRUE(fs::is_directory(row.BackupPath));
  // umask can only be read by setting it, so the old mask is put back at once; the directory is
  // expected at 0750 less the mask.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(row.BackupPath).permissions() & fs::perms::all, fs::perms(0750 & ~mask));
  // Only settings whose backup succeeded are recorded; [gone] keeps its header although both keys
  // were refused, and the sections that hold no setting do not appear.
  EXPECT_EQ(row.Context,
            "[sysctl]\nvm.a=old%3Avm.a%3D1\n[gone]\n[script]\n/opt/scripts/run.sh=old%3A/opt/scripts/run.sh%3Don\n");
  HistoryProfile h;
  ASSERT_TRUE(h.Load(row.Context));
  EXPECT_EQ(RestoredKeys(h), (std::vector<std::string>{"sysctl:vm.a=old:vm.a=1",
                                                       "script:/opt/scripts/run.sh=old:/opt/scripts/run.sh=on"}));
}

TEST_F(ActivateTest, BackupWithoutSettingsOrDirectory) {
  // Only [main]: no directory, no entry.
  Profile only_main = MakeProfile("[main]\ninclude = x\n");
  ASSERT_TRUE(PlanAndBackup(only_main, w_.Env()));
  EXPECT_TRUE(w_.logs.empty());
  // With nothing to back up not even the root directory is created.
  EXPECT_FALSE(fs::exists(w_.root));

  // [main] and [tip]: an entry with an empty text whose rollback sends nothing.
  Profile tip = MakeProfile("[main]\n[tip]\nt = cpu\n");
  ASSERT_TRUE(PlanAndBackup(tip, w_.Env()));
  ASSERT_EQ(w_.logs.size(), 1u);
  EXPECT_EQ(w_.logs[0].Context, "");
  const std::string dir = w_.logs[0].BackupPath;
  ASSERT_TRUE(Rollback(nullptr, RollbackEnd::kWholeHistory, w_.Env()));
  // An empty text restores nothing, so rollback only deletes entry 10 and clears the marks.
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"delete 10", "inactive"}));
  EXPECT_FALSE(fs::exists(dir));

  // A backup root that cannot hold directories: nothing is applied, since
  // nothing could be restored.
  fs::remove_all(w_.root);
  // A regular file where the "backup" directory should be makes creating the backup directory
  // fail.
  fs::create_directories(fs::path(w_.root).parent_path().parent_path());
  { std::ofstream(fs::path(w_.root).parent_path().string()) << "file"; }
  Profile p = MakeProfile("[sysctl]\nvm.a = 1\n");
  auto r = RollbackActive(p, nullptr, w_.Env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create backup path");
  EXPECT_TRUE(w_.logs.empty());
  EXPECT_FALSE(w_.apply_called);
  fs::remove(fs::path(w_.root).parent_path());
}

TEST_F(ActivateTest, UnrecordedBackupLeavesNothingBehind) {
  // A full or read-only disk under the database: no history row, so the
  // backup could never be restored or removed, and nothing is applied.
  w_.insert_error = "database or disk is full";
  Profile p = MakeProfile("[sysctl]\nvm.a = 1\n");
  auto r = RollbackActive(p, nullptr, w_.Env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database or disk is full");
  // The value was requested before the insert failed; afterwards the root holds no directory.
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"backup [sysctl] vm.a=1"}));
  EXPECT_FALSE(w_.apply_called);
  ASSERT_TRUE(fs::is_directory(w_.root));
  EXPECT_TRUE(fs::is_empty(w_.root));
}

TEST_F(ActivateTest, ActiveGroupsAndResolvesSettings) {
  // The table is keyed by names as written, "{nic}.rx" unresolved.
  w_.items = {{"vm.a", "memory"}, {"kernel.b", "cpu"}, {"{nic}.rx", "network"}, {"run.sh", "cpu"}};
  // Backup configs carry the resolved name, so "{disk}.gone" is matched as "sda.gone".
  w_.backup_reply = {{"vm.gone=1", "FAILED"}, {"sda.gone=1", "ERR"}};
  Profile p = MakeProfile(
      "[main]\ninclude = x\n[sysctl]\nvm.a = {disk}\nkernel.b = 2\nunknown = 3\nvm.gone = 1\n"
      "[tip]\nhint = cpu\n[ethtool]\n{nic}.rx = 1\nafter = 2\n[script]\n run.sh = on\n../x = 1\n"
      "[sysfs]\n{disk}.gone = 1\n");
  Records records;
  ASSERT_TRUE(RollbackActive(p, records.ch(), w_.Env()));
  // Whatever is left out says so under its name, as the profile writes it.
  EXPECT_EQ(records.Stop(),
            (std::vector<std::string>{
                "vm.gone|FAILED|not applied, its backup failed: old:vm.gone=1",
                "../x|FAILED|script path /opt/x is outside /opt/scripts",
                "{disk}.gone|FAILED|not applied, its backup failed: backup request failed"}));
  // "OTHERS" sorts first because uppercase letters have lower byte values than lowercase ones.
  EXPECT_EQ(w_.applied_groups, (std::vector<std::string>{"OTHERS", "cpu", "memory", "network"}));
  EXPECT_EQ(Section(w_.applied["memory"], "sysctl"), "vm.a=sda;");
  EXPECT_EQ(Section(w_.applied["cpu"], "sysctl"), "kernel.b=2;");
  EXPECT_EQ(Section(w_.applied["cpu"], "tip"), "hint=cpu;");
  // The script path is made absolute against the scripts directory, and the blank before run.sh is
  // gone.
  EXPECT_EQ(Section(w_.applied["cpu"], "script"), "/opt/scripts/run.sh=on;");
  // The key whose backup failed is left out, the escaping script path too,
  // and so is a section they leave without keys.
  EXPECT_EQ(Section(w_.applied["OTHERS"], "sysctl"), "unknown=3;");
  EXPECT_EQ(Section(w_.applied["OTHERS"], "script"), "<none>");
  EXPECT_EQ(Section(w_.applied["OTHERS"], "sysfs"), "<none>");
  EXPECT_EQ(Section(w_.applied["OTHERS"], "ethtool"), "after=2;");
  EXPECT_EQ(Section(w_.applied["network"], "ethtool"), "eth0.rx=1;");
  // The profile's own settings stay as written.
  EXPECT_EQ(Section(*p.config, "sysctl"), "vm.a={disk};kernel.b=2;unknown=3;vm.gone=1;");

  // A placeholder whose input is missing ends activation before anything is applied.
  w_.apply_called = false;
  // No "nope" input exists, so PlanActivation fails on the placeholder.
  Profile bad = MakeProfile("[tip]\nx = cpu\n[ethtool]\n{nope} = 1\n");
  auto r = RollbackActive(bad, nullptr, w_.Env());
  ASSERT_FALSE(r);
  EXPECT_FALSE(w_.apply_called);
}

// Settings where applying one resets another, as writing ip_forward resets
// the interfaces' accept_redirects.
class ResettingSystem {
 public:
  std::map<std::string, std::string> values = {{"net.ipv4.ip_forward", "0"},
                                               {"net.ipv4.conf.all.accept_redirects", "0"},
                                               {"kernel.a", "1"},
                                               {"/sys/x", "2"}};
  std::vector<std::string> restored;

  void Write(const std::string& key, const std::string& value) {
    values[key] = value;
    // Writing ip_forward resets accept_redirects to 1, so restoring accept_redirects before
    // ip_forward would leave it at 1.
    if (key == "net.ipv4.ip_forward") values["net.ipv4.conf.all.accept_redirects"] = "1";
  }
  void Attach(ActivationEnv& env) {
    env.backup = [this](const models::Profile& b) -> Result<models::RespBody> {
      const std::string key = b.Config.substr(0, b.Config.find('='));
      // The reply "key=current value" is exactly what a later resume writes back.
      return models::RespBody{"OK", key + "=" + values[key]};
    };
    env.resume = [this](const models::Profile& b) -> Result<models::RespBody> {
      const auto eq = b.Config.find('=');
      restored.push_back(b.Section + ":" + b.Config.substr(0, eq));
      Write(b.Config.substr(0, eq), b.Config.substr(eq + 1));
      return models::RespBody{"OK", ""};
    };
    env.apply = [this](AckChannel*, const std::vector<std::string>& groups,
                       const std::map<std::string, ini::Document>& docs) -> Result<> {
      // Writes groups in the order given, then sections and keys in document order, as the
      // scheduler applies them.
      for (const std::string& g : groups) {
        for (const ini::Section& s : docs.at(g).sections()) {
          for (const ini::Key& k : s.keys()) Write(k.name, k.value);
        }
      }
      return {};
    };
  }
};

TEST_F(ActivateTest, RollbackUndoesTheSettingsInTheReverseOfTheirApplication) {
  // Byte order of the groups (cpu, memory, network, routing) applies ip_forward last, after
  // accept_redirects.
  w_.items = {{"kernel.a", "cpu"}, {"/sys/x", "memory"}, {"net.ipv4.conf.all.accept_redirects", "network"},
              {"net.ipv4.ip_forward", "routing"}};
  ResettingSystem sys;
  const auto before = sys.values;
  ActivationEnv env = w_.Env();
  sys.Attach(env);

  Profile p = MakeProfile(
      "[sysctl]\nnet.ipv4.ip_forward = 1\nkernel.a = 5\nnet.ipv4.conf.all.accept_redirects = 0\n"
      "[sysfs]\n/sys/x = 7\n");
  ASSERT_TRUE(RollbackActive(p, nullptr, env));
  EXPECT_EQ(sys.values["net.ipv4.ip_forward"], "1");
  ASSERT_EQ(w_.logs.size(), 1u);
  // Recorded as applied: groups in byte order, a section repeated where the
  // order comes back to it.
  EXPECT_EQ(w_.logs[0].Context,
            "[sysctl]\nkernel.a=kernel.a%3D1\n[sysfs]\n/sys/x=/sys/x%3D2\n"
            "[sysctl]\nnet.ipv4.conf.all.accept_redirects=net.ipv4.conf.all.accept_redirects%3D0\n"
            "net.ipv4.ip_forward=net.ipv4.ip_forward%3D0\n");

  // Restoring ip_forward first resets accept_redirects to 1, then its own record puts it back to
  // 0, so every value ends as before.
  ASSERT_TRUE(Rollback(nullptr, RollbackEnd::kWholeHistory, env));
  EXPECT_EQ(sys.restored, (std::vector<std::string>{"sysctl:net.ipv4.ip_forward",
                                                    "sysctl:net.ipv4.conf.all.accept_redirects", "sysfs:/sys/x",
                                                    "sysctl:kernel.a"}));
  EXPECT_EQ(sys.values, before);
}

TEST_F(ActivateTest, ScheduleSectionNeedsNoBackupAndIsApplied) {
  // The stand-in analysis service refuses to back up anything but settings.
  w_.unsupported = {"schedule", "tip", "check", "bios"};
  Profile p = MakeProfile("[schedule]\n1234 = numaaware\n[tip]\nuse numa = cpu\n[sysctl]\nvm.a = 1\n");
  Records records;
  ASSERT_TRUE(RollbackActive(p, records.ch(), w_.Env()));
  EXPECT_THAT(records.Stop(), ::testing::IsEmpty());
  EXPECT_EQ(w_.calls, (std::vector<std::string>{"backup [sysctl] vm.a=1"}));
  // With an empty item table [schedule] goes to "OTHERS", while the [tip] key's value puts it
  // under "cpu".
  EXPECT_EQ(Section(w_.applied["OTHERS"], "schedule"), "1234=numaaware;");
  EXPECT_EQ(Section(w_.applied["cpu"], "tip"), "use numa=cpu;");
  EXPECT_EQ(w_.logs.at(0).Context, "[sysctl]\nvm.a=old%3Avm.a%3D1\n");
}

TEST_F(ActivateTest, PlaceholderKeyMovesToTheEndOfItsSection) {
  // "{disk}.q" resolves to "sda.q", which the section already holds; in the second profile no such
  // key exists, so the resolved key moves to the end.
  Profile p = MakeProfile("[sysctl]\n{disk}.q = 1\nb = 2\nsda.q = 3\n");
  ASSERT_TRUE(PlanAndApply(p, nullptr, w_.Env()));
  // "{disk}.q" names an existing key: the current key keeps its name.
  EXPECT_EQ(Section(w_.applied["OTHERS"], "sysctl"), "{disk}.q=1;b=2;sda.q=3;");
  Profile q = MakeProfile("[sysctl]\n{disk}.q = 1\nb = 2\n");
  ASSERT_TRUE(PlanAndApply(q, nullptr, w_.Env()));
  EXPECT_EQ(Section(w_.applied["OTHERS"], "sysctl"), "b=2;sda.q=1;");
}

TEST_F(ActivateTest, ActivationsDoNotInterleave) {
  // The test thread holds the lock, so RollbackActive on the other thread must wait before any
  // history call.
  std::unique_lock held(ActivationLock());
  std::atomic<bool> done = false;
  Profile p = MakeProfile("[sysctl]\nvm.a = 1\n");
  ActivationEnv env = w_.Env();
  std::thread t([&] {
    EXPECT_TRUE(RollbackActive(p, nullptr, env));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_TRUE(w_.calls.empty());
  held.unlock();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(w_.logs.size(), 1u);
}

TEST_F(ActivateTest, WaitForTheLockEndsWhenTheCallIsCancelled) {
  std::unique_lock held(ActivationLock());
  std::atomic<bool> cancelled = false;
  std::atomic<bool> done = false;
  Result<> result;
  Profile p = MakeProfile("[sysctl]\nvm.a = 1\n");
  ActivationEnv env = w_.Env();
  std::thread t([&] {
    // The cancel function is polled while waiting; flipping it ends the wait without the lock ever
    // being free.
    result = RollbackActive(p, nullptr, env, [&] { return cancelled.load(); });
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  cancelled = true;
  t.join();  // returns while the lock is still held
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "gave up waiting for another profile activation to finish: the call was cancelled or its deadline "
            "passed");
  EXPECT_TRUE(w_.calls.empty());
  EXPECT_FALSE(w_.apply_called);
}

// The analysis service's settings with its restore resource over HTTP: a
// restore puts a "key=value" pair back. Backups answer "key=<current value>"
// through Backup(), since the HTTP library here does not read GET bodies.
class FakeAnalysis {
 public:
  explicit FakeAnalysis(std::map<std::string, std::string> settings) : settings_(std::move(settings)) {
    // A restore sends a JSON body whose "config" is "key=value"; the pair is stored as the new
    // setting.
    server_.Put("/v1/profile", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      std::lock_guard lock(mu_);
      const std::string config = body["config"];
      requests_.push_back("PUT " + config);
      const auto eq = config.find('=');
      settings_[config.substr(0, eq)] = config.substr(eq + 1);
      res.set_content(R"({"status":"ok","value":""})", "application/json");
    });
    // Binds a free port, then serves on its own thread; the loop waits until the server accepts
    // requests.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Points the configured REST settings at this port so that restore requests from activation
    // reach this server.
    rest_settings_.PointAt(std::to_string(port_));
  }
  ~FakeAnalysis() { Stop(); }
  void Stop() {
    // Returns at once when already stopped, so the destructor can call it after an explicit Stop.
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  models::RespBody Backup(const models::Profile& b) {
    std::lock_guard lock(mu_);
    const std::string key = b.Config.substr(0, b.Config.find('='));
    // operator[] inserts an empty value for a key not yet known.
    return {"OK", key + "=" + settings_[key]};
  }
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    settings_[key] = value;
  }
  std::map<std::string, std::string> Settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }

 private:
  config::testing::ScopedSettings rest_settings_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> settings_;
  std::vector<std::string> requests_;
};

TEST_F(ActivateTest, SwitchingProfilesRestoresTheFirstOnesValues) {
  const std::string db = fs::path(w_.root).parent_path().parent_path().string() + "/orveld.db";
  // Creates the database from the project schema with the sqlite3 command-line tool before loading
  // it.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' < '" ORVELD_SOURCE_DIR "/data/schema.sql'").c_str()), 0);
  ASSERT_TRUE(sqlstore::Reload(db));
  struct CloseStore {
    // Clears the global store on every exit from the test, including a failed ASSERT.
    ~CloseStore() { sqlstore::globalEngine.Store(nullptr); }
  } close_store;

  // Holds a comment character, brackets, quotes, a line end and a trailing blank, so its restore
  // proves escaping through the real store.
  const std::string tricky = "x ;y\n[z] # \"q\" ";
  FakeAnalysis svc({{"vm.a", "10"}, {"kernel.msg", tricky}});
  ActivationEnv env;
  env.backup_root = w_.root;
  // Backup is answered directly, while restores go to the service over HTTP through the default
  // resume.
  env.backup = [&](const models::Profile& b) -> Result<models::RespBody> { return svc.Backup(b); };
  env.apply = [&](AckChannel*, const std::vector<std::string>&,
                  const std::map<std::string, ini::Document>& docs) -> Result<> {
    for (const auto& [group, doc] : docs) {
      if (const ini::Section* s = doc.Find("sysctl")) {
        for (const ini::Key& k : s->keys()) svc.Set(k.name, k.value);
      }
    }
    return {};
  };

  Profile web = MakeProfile("[sysctl]\nvm.a = 20\nkernel.msg = quiet\n");
  ASSERT_TRUE(RollbackActive(web, nullptr, env));
  EXPECT_EQ(svc.Settings(), (std::map<std::string, std::string>{{"vm.a", "20"}, {"kernel.msg", "quiet"}}));
  auto logs = sqlstore::GetProfileLogs();
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  const std::string web_dir = (*logs)[0].BackupPath;
  EXPECT_TRUE(fs::is_directory(web_dir));

  Profile other = MakeProfile("[sysctl]\nvm.a = 30\n");
  other.name = "db";
  // Switching restores the web entry first, bringing kernel.msg back, then deletes that entry and
  // its directory before backing up and applying db.
  ASSERT_TRUE(RollbackActive(other, nullptr, env));
  EXPECT_EQ(svc.Settings(), (std::map<std::string, std::string>{{"vm.a", "30"}, {"kernel.msg", tricky}}));
  logs = sqlstore::GetProfileLogs();
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].ProfileID, "db");
  EXPECT_FALSE(fs::exists(web_dir));

  // With the service gone the entry and its backup stay for a later try.
  svc.Stop();
  // With the service stopped the restore fails, so the db entry and its backup directory remain.
  EXPECT_FALSE(Rollback(nullptr, RollbackEnd::kWholeHistory, env));
  logs = sqlstore::GetProfileLogs();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->size(), 1u);
  EXPECT_TRUE(fs::is_directory((*logs)[0].BackupPath));
}

}  // namespace
}  // namespace orveld::profile
