/*
 * Tests the profile handlers, ToStatus and HandleSchedule against a temporary profiles root, a
 * configuration file and a SQLite database, with the log captured. HandlerTest builds that tree
 * for each test. Derived fixtures add profile files, history rows written through
 * InsertProfileLog, raw SQL, or fakes in HandlerEnv for checkers, settings posts, backup restore,
 * activation and the scheduler. Collector stands in for the client stream: it stores each message
 * under a mutex, so a test can read the messages or wait for them from another thread. Most tests
 * compare the ordered texts a handler sent, its error message, and the rows and files it left
 * behind.
 */
#include "common/log/log_capture_testing.h"
#include "modules/server/profile/handlers.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/format.h"
#include "common/log/log.h"
#include "common/models/profile.h"
#include "common/profile/activate.h"
#include "common/registry/checker.h"
#include "common/registry/checker_testing.h"
#include "common/schedule/scheduler_testing.h"
#include "common/sqlstore/database_testing.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profilesvc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects what a handler sends, in order; tests may wait for items.
template <class Msg>
class Collector {
 public:
  // The sink's lambda captures this, so a Collector must stay where it was built; copying or
  // moving it would leave the sink writing to the old object.
  Collector()
      : sink([this](const Msg& m) {
          std::lock_guard lock(mu_);
          items_.push_back(m);
          cv_.notify_all();
          // Returning true reports every message as delivered to the handler.
          return true;
        }) {}

  std::vector<Msg> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits at most ten seconds and returns false on timeout, so a handler that never sends fails
  // the test instead of hanging it.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
  }

  StreamSink<Msg> sink;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> items_;
};

// Turns each ack into name|status|description; a success with no description becomes "a|SUCCESS|".
std::vector<std::string> AckTexts(const std::vector<::profile::AckCheck>& acks) {
  std::vector<std::string> out;
  for (const auto& a : acks) out.push_back(a.name() + "|" + a.status() + "|" + a.description());
  return out;
}

// A private profiles root, configuration file and database, plus the log.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "handler_test_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    env_.profiles_root = dir_ + "/profiles";
    // Loading profiles uses the same root that listing and info read, so a file added with Put is
    // visible to every handler.
    env_.load.root = env_.profiles_root;
    env_.load.config_file = dir_ + "/orveld.cnf";
    // A zero settle keeps HandleProfile from sleeping, except in the test that sets its own value.
    env_.settle = std::chrono::milliseconds(0);
    fs::create_directories(env_.profiles_root);
    // The disk value sda is what {disk} expands to in the CheckActiveProfile test.
    Write(env_.load.config_file, "[system]\ndisk = sda\n");

    db_ = dir_ + "/orveld.db";
    // The delivered rows include the class web standing for web-http, which the ListWorkload and
    // CheckActiveProfile cases rely on.
    ASSERT_EQ(sqlstore::testing::OpenTestDatabase(db_, sqlstore::testing::Rows::kDelivered), "");

    log::SetLevel(log::Level::Debug);
    logs_.Start();
  }
  void TearDown() override {
    log::ResetForTesting();
    // Clearing the global engine keeps the next test from using this test's database; several
    // tests do the same mid-test to get "database is not open".
    sqlstore::globalEngine.Store(nullptr);
    fs::remove_all(dir_);
  }

  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line runs.
    std::ofstream(path) << text;
  }
  void Put(const std::string& rel, const std::string& text = "") { Write(env_.profiles_root + "/" + rel, text); }

  // Opens a separate connection to the same database file, so the rows it changes or the tables it
  // drops are what sqlstore sees next; a failed statement reports SQLite's own message.
  void Sql(const std::string& statements) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }
  void History(std::int64_t id, const std::string& profile_id, const std::string& context = "",
               const std::string& backup = "") {
    ASSERT_TRUE(sqlstore::InsertProfileLog({id, profile_id, context, backup, std::chrono::system_clock::now()}));
  }

  bool Logged(const std::string& text) { return logs_.Logged(text); }
  std::vector<std::string> LogLines() { return logs_.Lines(); }

  std::string dir_;
  std::string db_;
  HandlerEnv env_;
  log::LogCapture logs_;
};

// ---- ListWorkload -----------------------------------------------------------

class HandlerListWorkload : public HandlerTest {
 protected:
  // The files cover each listing rule: a root .conf whose name is empty, nested .conf files, .conf
  // files under include at the top and nested, files without .conf, and a .conf.bak.
  void SetUp() override {
    HandlerTest::SetUp();
    Put(".conf");
    Put("db/oltp.conf");
    Put("include/base.conf");
    Put("notes.txt");
    Put("web/http.conf");
    Put("web/include/extra.conf");
    Put("web/readme");
    Put("web-http.conf.bak");
  }
  // Each item becomes name=active; the listing must leave workloadtype empty.
  std::vector<std::string> List() {
    Collector<::profile::ListMessage> out;
    auto r = HandleListWorkload({}, out.sink, env_);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> lines;
    for (const auto& m : out.Items()) {
      EXPECT_EQ(m.workloadtype(), "");
      lines.push_back(m.profilenames() + "=" + m.active());
    }
    return lines;
  }
};

TEST_F(HandlerListWorkload, MarksTheProfileOfTheNewestActivation) {
  struct Case {
    const char* what;
    std::string profile_id;  // empty: no history row
    std::string extra_sql;
    std::vector<std::string> want;
  } cases[] = {
      {"no history: only the nameless root file matches the empty name", "", "",
       {"=true", "db-oltp=false", "web-http=false"}},
      {"a class stands for its profile list", "web", "", {"=false", "db-oltp=false", "web-http=true"}},
      {"a class of two profiles matches no single file", "mix",
       "INSERT INTO class_profile VALUES ('mix', 'web-http,db-oltp', 0);",
       {"=false", "db-oltp=false", "web-http=false"}},
      {"a recorded name without a class row is compared as it is", "db-oltp", "",
       {"=false", "db-oltp=true", "web-http=false"}},
      {"comparison is exact", "DB-oltp", "", {"=false", "db-oltp=false", "web-http=false"}},
  };
  // Each case clears profile_log and may add a class row, so only the row inserted here decides
  // the active name: "web" resolves through its class to web-http, while "mix" resolves to
  // "web-http,db-oltp", which no single file name equals.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM profile_log;" + c.extra_sql);
    // With no row the active name stays empty, and it matches the root ".conf" file, whose name is
    // empty.
    if (!c.profile_id.empty()) History(0, c.profile_id);
    EXPECT_EQ(List(), c.want);
  }
  EXPECT_TRUE(Logged("Begin to inquire all workloads"));
}

TEST_F(HandlerListWorkload, FirstHistoryRowWins) {
  // Two rows are inserted; the one GetProfileLogs returns first, db-oltp, decides the active name.
  History(0, "db-oltp");
  History(0, "web");
  EXPECT_EQ(List(), (std::vector<std::string>{"=false", "db-oltp=true", "web-http=false"}));
  EXPECT_TRUE(Logged("active name is db-oltp"));
}

TEST_F(HandlerListWorkload, DatabaseErrorsEndTheCallBeforeAnyItem) {
  History(0, "web");
  // A history row is needed so that ResolveActiveName runs; dropping class_profile then makes its
  // query fail before any item is sent.
  Sql("DROP TABLE class_profile;");
  Collector<::profile::ListMessage> out;
  auto r = HandleListWorkload({}, out.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("inquery workload type table faild "));
  EXPECT_THAT(r.error().message(), HasSubstr("class_profile"));
  EXPECT_THAT(out.Items(), IsEmpty());

  // Without an engine, GetProfileLogs itself fails, earlier than the class query.
  sqlstore::globalEngine.Store(nullptr);
  r = HandleListWorkload({}, out.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is not open");
  EXPECT_THAT(out.Items(), IsEmpty());
}

TEST_F(HandlerListWorkload, MissingRootListsNothing) {
  // A missing root only ends the walk, so the call succeeds and lists nothing.
  env_.profiles_root = dir_ + "/absent";
  EXPECT_THAT(List(), IsEmpty());
}

// ---- InfoProfile ------------------------------------------------------------

class HandlerInfoProfile : public HandlerTest {};

// web/a.conf and web-a.conf both map to the name web-a and are sent in walk order; unlike listing,
// lookup also finds files under include and the non-.conf notes.txt.
TEST_F(HandlerInfoProfile, SendsEveryFileOfTheNameInWalkOrder) {
  Put("web/a.conf", "[main]\nx = 1\n");
  Put("web-a.conf", "second");
  Put("include/base.conf", "base");
  Put("empty.conf");
  Put("notes.txt", "no extension rule here");

  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"web-a", {"\n*** web-a:\n[main]\nx = 1\n", "\n*** web-a:\nsecond"}},
      {"include-base", {"\n*** include-base:\nbase"}},
      {"empty", {"\n*** empty:\n"}},
      {"notes", {"\n*** notes:\nno extension rule here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector<::profile::ProfileInfo> out;
    ::profile::ProfileInfo req;
    req.set_name(c.name);
    // Content in the request is ignored, and every reply leaves content empty.
    req.set_content("ignored");
    auto r = HandleInfoProfile(req, out.sink, env_);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> texts;
    for (const auto& m : out.Items()) {
      EXPECT_EQ(m.content(), "");
      texts.push_back(m.name());
    }
    EXPECT_EQ(texts, c.want);
  }
}

TEST_F(HandlerInfoProfile, Errors) {
  Put("web/a.conf", "first");
  // The dangling symlink is a second web-a match that cannot be read, so the readable web/a.conf
  // is sent and the call then fails.
  fs::create_symlink(dir_ + "/nowhere", env_.profiles_root + "/web-a.conf");
  ::profile::ProfileInfo req;
  req.set_name("web-a");
  {
    SCOPED_TRACE("a matching file that cannot be read ends the call after the earlier ones");
    Collector<::profile::ProfileInfo> out;
    auto r = HandleInfoProfile(req, out.sink, env_);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("web-a.conf"));
    ASSERT_EQ(out.Items().size(), 1u);
    EXPECT_EQ(out.Items()[0].name(), "\n*** web-a:\nfirst");
  }
  for (std::string root : {env_.profiles_root, dir_ + "/absent"}) {
    SCOPED_TRACE(root);
    env_.profiles_root = root;
    // "web a" matches nothing, whether the root exists or not, and gives the same logged error.
    req.set_name("web a");
    Collector<::profile::ProfileInfo> out;
    auto r = HandleInfoProfile(req, out.sink, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "profile web a is not exist");
    EXPECT_TRUE(Logged("profile web a is not exist"));
    EXPECT_THAT(out.Items(), IsEmpty());
  }
}

// Names and texts from the profile tree reach a client as valid UTF-8: a
// client's decoder refuses a string field that is not, and loses the stream.
TEST_F(HandlerInfoProfile, BytesThatAreNotUtf8GoOutAsU_FFFD) {
  // 0xE9 alone and 0xFF are not valid UTF-8; both the listed name and the info text must carry EF
  // BF BD (U+FFFD) in their place.
  Put("caf\xE9.conf", "[sysctl]\nk = \xFF\n");
  Collector<::profile::ListMessage> listed;
  ASSERT_TRUE(HandleListWorkload({}, listed.sink, env_));
  std::vector<std::string> names;
  for (const auto& m : listed.Items()) names.push_back(m.profilenames());
  EXPECT_THAT(names, ::testing::Contains("caf\xEF\xBF\xBD"));

  Collector<::profile::ProfileInfo> out;
  ::profile::ProfileInfo req;
  req.set_name("caf\xE9");
  ASSERT_TRUE(HandleInfoProfile(req, out.sink, env_));
  ASSERT_EQ(out.Items().size(), 1u);
  EXPECT_EQ(out.Items()[0].name(), "\n*** caf\xEF\xBF\xBD:\n[sysctl]\nk = \xEF\xBF\xBD\n");
  ::profile::ProfileInfo parsed;
  // Parsing the serialized reply succeeds only if every string field is valid UTF-8.
  EXPECT_TRUE(parsed.ParseFromString(out.Items()[0].SerializeAsString()));
}

// A call's error reaches the client whole when it is short, and cut to fit
// the status header (which clients cap at 8 KiB) when it quotes a huge name.
TEST(ToStatus, TheMessageFitsTheStatusHeader) {
  EXPECT_EQ(ToStatus(Err("input:a b is invalid")).error_message(), "input:a b is invalid");
  EXPECT_EQ(ToStatus(Err("input:a b is invalid")).error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(ToStatus({}).ok());
  // The message is 6 + 1048576 + 11 = 1048593 bytes, which is the count in the suffix; 32 extra
  // bytes leave room for that suffix beyond the 2048 limit.
  const grpc::Status huge = ToStatus(Err("input:" + std::string(1 << 20, '\xFF') + " is invalid"));
  EXPECT_LE(huge.error_message().size(), 2048u + 32);
  EXPECT_EQ(huge.error_message(), ValidUtf8(huge.error_message()));
  EXPECT_THAT(huge.error_message(), ::testing::StartsWith("input:\xEF\xBF\xBD"));
  EXPECT_THAT(huge.error_message(), ::testing::EndsWith("... (1048593 bytes)"));
}

TEST_F(HandlerInfoProfile, AHugeNameGetsTheRealErrorWithTheNameCut) {
  // The error quotes kQuoteLimit bytes of the name followed by the full byte count, 1 << 20 =
  // 1048576.
  const std::string cut = std::string(kQuoteLimit, 'h') + "... (1048576 bytes)";
  Collector<::profile::ProfileInfo> out;
  ::profile::ProfileInfo req;
  req.set_name(std::string(1 << 20, 'h'));
  auto r = HandleInfoProfile(req, out.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "profile " + cut + " is not exist");
  EXPECT_TRUE(Logged("profile " + cut + " is not exist"));
}

// ---- CheckInitProfile -------------------------------------------------------

using registry::testing::InitOnlyChecker;
using FakeChecker = registry::testing::TracingChecker;

class HandlerCheckInitProfile : public HandlerTest {
 protected:
  // list_ owns the checker; the raw pointer lets the test set flags on it and stays valid for as
  // long as the fixture lives.
  FakeChecker* Add(const std::string& name) {
    auto c = std::make_unique<FakeChecker>(name, trace_);
    FakeChecker* raw = c.get();
    list_.Register(name, std::move(c));
    return raw;
  }
  Result<> Run(Collector<::profile::AckCheck>& out) {
    env_.checkers = &list_;
    return HandleCheckInitProfile({}, out.sink, env_);
  }

  std::vector<std::string> trace_;
  registry::CheckerList list_;
};

// The trace shows that every checker is initialised in registration order, including the init-only
// one and the disabled one, before any check; neither of those two is ever checked.
TEST_F(HandlerCheckInitProfile, InitialisesAllThenChecksTheEnabledOnes) {
  Add("a");
  list_.Register("plain", std::make_unique<InitOnlyChecker>("plain", trace_));
  Add("mem")->disabled = true;
  Add("b")->check_error = "no file";
  Add("c");

  Collector<::profile::AckCheck> out;
  ASSERT_TRUE(Run(out));
  EXPECT_THAT(trace_, ElementsAre("init a", "init plain", "init mem", "init b", "init c", "check a", "check b",
                                  "check c"));
  EXPECT_THAT(AckTexts(out.Items()), ElementsAre("a|SUCCESS|", "b|SUCCESS|", "c|SUCCESS|"));
  EXPECT_TRUE(Logged("initializing checker service: plain"));
  EXPECT_TRUE(Logged("service b running failed, reason: no file"));
}

// b's init error stops the run before c is initialised and before any check, so nothing is sent.
TEST_F(HandlerCheckInitProfile, FailedInitStopsEverything) {
  Add("a");
  Add("b")->init_error = "boom";
  Add("c");
  Collector<::profile::AckCheck> out;
  auto r = Run(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service init failed: boom");
  EXPECT_THAT(trace_, ElementsAre("init a", "init b"));
  EXPECT_THAT(out.Items(), IsEmpty());
}

TEST_F(HandlerCheckInitProfile, EmptyListSendsNothing) {
  Collector<::profile::AckCheck> out;
  EXPECT_TRUE(Run(out));
  EXPECT_THAT(out.Items(), IsEmpty());
}

// ---- CheckActiveProfile -----------------------------------------------------

class HandlerCheckActiveProfile : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The fake post records each setting as section/key=value and answers OK, standing in for the
    // settings service.
    env_.settings.post = [this](const profile::ConfigPutBody& b) -> Result<profile::RespPut> {
      posted_.push_back(b.Section + "/" + b.Key + "=" + b.Value);
      return profile::RespPut{"OK", ""};
    };
  }
  std::vector<std::string> posted_;
};

// Two rows are inserted; only the first row's class, web (web-http), is checked, and {disk}
// expands to sda from the configuration file.
TEST_F(HandlerCheckActiveProfile, ChecksTheProfilesOfTheFirstRowsClass) {
  Put("web/http.conf", "[sysctl]\nvm.swappiness = 10\n[disk]\nscheduler = {disk}\n");
  Put("db/oltp.conf", "[sysctl]\nkernel.shmmax = 1\n");
  History(0, "web");
  History(0, "db-oltp");
  Collector<::profile::AckCheck> out;
  auto r = HandleCheckActiveProfile({}, out.sink, env_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(posted_, ElementsAre("sysctl/vm.swappiness=10", "disk/scheduler=sda"));
  EXPECT_THAT(AckTexts(out.Items()),
              ElementsAre("vm.swappiness|SUCCESS|value: 10", "scheduler|SUCCESS|value: sda"));
  EXPECT_TRUE(Logged("active name is web-http"));
}

TEST_F(HandlerCheckActiveProfile, RecordedProfileListIsCheckedUntilAnError) {
  Put("web/http.conf", "[sysctl]\nvm.swappiness = 10\n");
  Put("db/oltp.conf", "[sysctl]\nkernel.shmmax = {nokey}\n");
  // A recorded list is checked profile by profile; db-oltp's {nokey} has no input, so the call
  // fails after web-http's record has been sent.
  History(0, "web-http,db-oltp");
  Collector<::profile::AckCheck> out;
  auto r = HandleCheckActiveProfile({}, out.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nokey is not exist int the inputs section");
  // The records made before the error still reach the client.
  EXPECT_THAT(AckTexts(out.Items()), ElementsAre("vm.swappiness|SUCCESS|value: 10"));
}

TEST_F(HandlerCheckActiveProfile, Errors) {
  struct Case {
    const char* what;
    std::string profile_id;  // "-": no history row
    std::string want;
  } cases[] = {
      {"no history", "-", "no active profile or more than 1 active profile"},
      {"empty profile id", "", "no active profile or more than 1 active profile"},
      {"profile that cannot be loaded", "nope", "load profile nope Faild"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM profile_log;");
    // "-" stands for no row and "" for a row with an empty id; both lead to the same error.
    if (c.profile_id != "-") History(0, c.profile_id);
    Collector<::profile::AckCheck> out;
    ::testing::internal::CaptureStdout();
    auto r = HandleCheckActiveProfile({}, out.sink, env_);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_THAT(out.Items(), IsEmpty());
    EXPECT_THAT(posted_, IsEmpty());
  }
  auto lines = LogLines();
  // The load failure is logged with the profile as a separate field, profile=nope, next to the
  // message.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Load profile nope Faild") != std::string::npos && l.find("profile=nope") != std::string::npos;
  }));

  // With the database closed, the history query fails first.
  sqlstore::globalEngine.Store(nullptr);
  Collector<::profile::AckCheck> out;
  auto r = HandleCheckActiveProfile({}, out.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is not open");
}

// ---- ProfileRollback --------------------------------------------------------

class HandlerProfileRollback : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    backup_root_ = dir_ + "/backup";
    env_.activation.backup_root = backup_root_;
    // The fake restore records each Section:Config it is asked to restore and fails for the
    // configs listed in failing_.
    env_.activation.resume = [this](const models::Profile& p) -> Result<models::RespBody> {
      resumed_.push_back(p.Section + ":" + p.Config);
      if (failing_.contains(p.Config)) return Err("connection refused");
      return models::RespBody{"OK", ""};
    };
  }
  // The backup directory holds a file, so the test can tell whether rollback removed the
  // directory.
  std::string Backup(const std::string& name) {
    std::string path = backup_root_ + "/" + name;
    fs::create_directories(path);
    Write(path + "/saved", "x");
    return path;
  }
  std::vector<std::int64_t> Ids() {
    auto logs = sqlstore::GetProfileLogs();
    EXPECT_TRUE(logs);
    std::vector<std::int64_t> ids;
    for (const auto& l : logs.value_or(std::vector<sqlstore::ProfileLog>{})) ids.push_back(l.ID);
    return ids;
  }
  std::vector<std::string> ActiveClasses() {
    sqlstore::GetClass q;
    q.Active = true;
    EXPECT_TRUE(sqlstore::GetClasses(q));
    std::vector<std::string> out;
    for (const auto& c : q.Result) out.push_back(c.Class);
    return out;
  }

  std::string backup_root_;
  std::vector<std::string> resumed_;
  std::set<std::string> failing_;  // restore requests that fail
};

TEST_F(HandlerProfileRollback, RestoresNewestFirstAndClearsTheActiveClass) {
  profile::HistoryProfile broken;
  // The context "[broken\n" does not load, so entry 5 has an unreadable context and a backup that
  // does not exist, yet the expected results show it is still consumed.
  ASSERT_FALSE(broken.Load("[broken\n"));
  const std::string b3 = Backup("b3");
  const std::string b7 = Backup("b7");
  History(3, "web", "[sysctl]\na = a=3\n", b3);
  History(7, "database", "[sysctl]\na = a=7\nb = b=7\n", b7);
  History(5, "hpc", "[broken\n", backup_root_ + "/b5-gone");
  // Marking hpc active lets the test see the rollback clear the active class.
  ASSERT_TRUE(sqlstore::ActiveProfile("hpc"));

  Collector<::profile::AckCheck> out;
  auto r = HandleProfileRollback({}, out.sink, env_);
  ASSERT_TRUE(r) << r.error().message();
  // Entries are restored by descending id (7, then 3), and within an entry the later key comes
  // first: b=7 before a=7.
  EXPECT_THAT(resumed_, ElementsAre("sysctl:b=7", "sysctl:a=7", "sysctl:a=3"));
  EXPECT_THAT(AckTexts(out.Items()),
              ElementsAre("b|SUCCESS|value: b=7", "a|SUCCESS|value: a=7", "a|SUCCESS|value: a=3"));
  EXPECT_THAT(Ids(), IsEmpty());
  EXPECT_FALSE(fs::exists(b3));
  EXPECT_FALSE(fs::exists(b7));
  EXPECT_THAT(ActiveClasses(), IsEmpty());

  auto lines = LogLines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    // 29 is the length of "begin to restore profile id: ", and taking one character works only
    // because these ids have one digit.
    if (auto at = l.find("begin to restore profile id: "); at != std::string::npos) order.push_back(l.substr(at + 29, 1));
  }
  EXPECT_THAT(order, ElementsAre("7", "5", "3"));
}

// Entry 2 holds a profile list, so rollback stops after restoring it: entry 1 and its backup
// remain, and hpc stays active.
TEST_F(HandlerProfileRollback, ProfileListEntryEndsTheRollbackAfterItself) {
  const std::string b1 = Backup("b1");
  const std::string b2 = Backup("b2");
  History(1, "web", "[sysctl]\na = a=1\n", b1);
  History(2, "web-http,db-oltp", "[sysctl]\na = a=2\n", b2);
  ASSERT_TRUE(sqlstore::ActiveProfile("hpc"));

  Collector<::profile::AckCheck> out;
  ASSERT_TRUE(HandleProfileRollback({}, out.sink, env_));
  EXPECT_THAT(resumed_, ElementsAre("sysctl:a=2"));
  EXPECT_THAT(Ids(), ElementsAre(1));
  EXPECT_FALSE(fs::exists(b2));
  EXPECT_TRUE(fs::exists(b1));
  EXPECT_THAT(ActiveClasses(), ElementsAre("hpc"));
}

TEST_F(HandlerProfileRollback, EntryNotFullyRestoredStaysWithItsBackupAndTheCallSaysSo) {
  const std::string b3 = Backup("b3");
  const std::string b7 = Backup("b7");
  History(3, "web", "[sysctl]\na = a=3\n", b3);
  History(7, "database", "[sysctl]\na = a=7\nb = b=7\n", b7);
  ASSERT_TRUE(sqlstore::ActiveProfile("hpc"));
  // Failing b=7 leaves entry 7 partly restored; the error counts the one failure out of its two
  // settings.
  failing_ = {"b=7"};

  Collector<::profile::AckCheck> out;
  auto r = HandleProfileRollback({}, out.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restore profile id 7 failed: 1 of 2 settings were not restored");
  // Every key of the entry was tried and reported; nothing older was touched.
  EXPECT_THAT(resumed_, ElementsAre("sysctl:b=7", "sysctl:a=7"));
  EXPECT_THAT(AckTexts(out.Items()), ElementsAre("b|FAILED|key: b, resume failed: connection refused",
                                                 "a|SUCCESS|value: a=7"));
  EXPECT_THAT(Ids(), ElementsAre(3, 7));
  EXPECT_TRUE(fs::exists(b7));
  EXPECT_TRUE(fs::exists(b3));
  EXPECT_THAT(ActiveClasses(), ElementsAre("hpc"));

  // Once the service answers, the same call finishes the job.
  failing_.clear();
  resumed_.clear();
  Collector<::profile::AckCheck> again;
  ASSERT_TRUE(HandleProfileRollback({}, again.sink, env_));
  EXPECT_THAT(resumed_, ElementsAre("sysctl:b=7", "sysctl:a=7", "sysctl:a=3"));
  EXPECT_THAT(Ids(), IsEmpty());
  EXPECT_FALSE(fs::exists(b7));
}

TEST_F(HandlerProfileRollback, BackupPathOutsideTheBackupRootIsLeftAlone) {
  const std::string outside = dir_ + "/elsewhere";
  fs::create_directories(outside);
  History(1, "web", "", outside);
  // A path that leaves the backup root through ".." is treated like a path outside it: its row is
  // removed but nothing on disk is deleted.
  History(2, "web", "", backup_root_ + "/../elsewhere");
  Collector<::profile::AckCheck> out;
  ASSERT_TRUE(HandleProfileRollback({}, out.sink, env_));
  EXPECT_THAT(Ids(), IsEmpty());
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(HandlerProfileRollback, NothingToRollBackAndUnreadableHistory) {
  Collector<::profile::AckCheck> out;
  ASSERT_TRUE(HandleProfileRollback({}, out.sink, env_));
  // An empty history still sends one record, with an empty status and description.
  EXPECT_THAT(AckTexts(out.Items()), ElementsAre("no profile need to rollback||"));

  sqlstore::globalEngine.Store(nullptr);
  Collector<::profile::AckCheck> none;
  auto r = HandleProfileRollback({}, none.sink, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is not open");
  EXPECT_THAT(none.Items(), IsEmpty());
}

// ---- waiting for the activation lock ---------------------------------------

TEST_F(HandlerProfileRollback, CallsWaitingForAnActivationGiveUpWhenCancelled) {
  Put("web/http.conf", "[sysctl]\nvm.swappiness = 10\n");
  History(1, "web", "", "");
  using Call = std::function<Result<>(AckSink&, const HandlerEnv&)>;
  const std::vector<std::pair<std::string, Call>> calls = {
      {"ProfileRollback", [](AckSink& s, const HandlerEnv& e) { return HandleProfileRollback({}, s, e); }},
      {"Profile",
       [](AckSink& s, const HandlerEnv& e) {
         ::profile::ProfileInfo req;
         req.set_name("web-http");
         return HandleProfile(req, s, e);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The test holds the activation lock, so both calls block on it; cancellation has to end their
    // wait while the lock is still held.
    std::unique_lock held(profile::ActivationLock());
    std::atomic<bool> cancelled = false;
    std::atomic<bool> done = false;
    env_.cancelled = [&] { return cancelled.load(); };
    Collector<::profile::AckCheck> out;
    Result<> r;
    std::thread t([&] {
      r = call(out.sink, env_);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After 100 ms the call must still be blocked, which shows it is waiting on the lock.
    EXPECT_FALSE(done);
    cancelled = true;
    t.join();  // while the lock is still held
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "gave up waiting for another profile activation to finish: the call was cancelled or its deadline "
              "passed");
    EXPECT_THAT(out.Items(), IsEmpty());
    // Row 1 remains, so a call that gave up changed no history.
    EXPECT_THAT(Ids(), ElementsAre(1));
  }
}

// ---- Profile ----------------------------------------------------------------

class HandlerProfile : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    auto& a = env_.activation;
    a.backup_root = dir_ + "/backup";
    // The fakes report an empty history, accept inserts, map every item to the group memory,
    // accept backups, and send one SUCCESS record per group before failing only if apply_error is
    // set.
    a.get_logs = [] { return Result<std::vector<sqlstore::ProfileLog>>(std::vector<sqlstore::ProfileLog>{}); };
    a.insert_log = [](const sqlstore::ProfileLog&) -> Result<> { return {}; };
    a.property_item = [](std::string_view) -> Result<std::string> { return std::string("memory"); };
    a.backup = [](const models::Profile&) -> Result<models::RespBody> { return models::RespBody{"OK", ""}; };
    a.apply = [this](progress::AckChannel* ch, const std::vector<std::string>& groups,
                     const std::map<std::string, ini::Document>&) -> Result<> {
      for (const auto& g : groups) progress::Send(ch, g, "SUCCESS", "applied");
      if (!apply_error.empty()) return Err(apply_error);
      return {};
    };
  }
  ::profile::ProfileInfo Req(const std::string& name) {
    ::profile::ProfileInfo req;
    req.set_name(name);
    return req;
  }
  std::string apply_error;
};

TEST_F(HandlerProfile, InvalidNameIsRefusedBeforeAnythingIsSent) {
  Collector<::profile::AckCheck> out;
  ::testing::internal::CaptureStdout();
  // The slash makes the profile load fail, so the call prints its line (with two spaces after
  // Load) and returns before sending anything.
  auto r = HandleProfile(Req("x/y"), out.sink, env_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load profile x/y Faild");
  EXPECT_THAT(printed, HasSubstr("Failure Load  x/y\n"));
  EXPECT_THAT(out.Items(), IsEmpty());
}

TEST_F(HandlerProfile, AHugeNameGetsTheRealErrorWithTheNameCut) {
  Collector<::profile::AckCheck> out;
  ::testing::internal::CaptureStdout();
  auto r = HandleProfile(Req(std::string(1 << 20, 'h')), out.sink, env_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // The error clips the name to kQuoteLimit bytes, while the printed line uses the separate
  // kOutsideTextLimit.
  EXPECT_EQ(r.error().message(), "load profile " + std::string(kQuoteLimit, 'h') + "... (1048576 bytes) Faild");
  // The line on standard output quotes a bounded part of the name too.
  EXPECT_THAT(printed, HasSubstr("Failure Load  " + std::string(kOutsideTextLimit, 'h') + "... (1048576 bytes)\n"));
}

TEST_F(HandlerProfile, StreamsTheActivationThenWaits) {
  Put("web/http.conf", "[sysctl]\nvm.swappiness = 10\n");
  env_.settle = std::chrono::milliseconds(150);
  Collector<::profile::AckCheck> out;
  const auto start = std::chrono::steady_clock::now();
  auto r = HandleProfile(Req("web-http"), out.sink, env_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(AckTexts(out.Items()), ElementsAre("memory|SUCCESS|applied"));
  // The settle sleep follows the streamed records, so the call takes at least the 150 ms set
  // above.
  EXPECT_GE(took, std::chrono::milliseconds(150));
}

TEST_F(HandlerProfile, ActivationErrorEndsTheCallAtOnce) {
  // {nokey} fails the activation; the call must return well under five seconds, so the 30-second
  // settle is never waited.
  Put("web/http.conf", "[sysctl]\nvm.swappiness = {nokey}\n");
  env_.settle = std::chrono::seconds(30);
  Collector<::profile::AckCheck> out;
  const auto start = std::chrono::steady_clock::now();
  auto r = HandleProfile(Req("web-http"), out.sink, env_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nokey is not exist int the inputs section");
  EXPECT_THAT(out.Items(), IsEmpty());
}

// ---- Schedule ---------------------------------------------------------------

class IdlePlugin : public schedule::framework::Plugin {
 public:
  std::string Name() const override { return "alpha"; }
  void PickNodesforPids(schedule::framework::TaskList&) override {}
  void Postprocessing(schedule::framework::TaskList&) override {}
  void Preprocessing(schedule::framework::TaskList&) override {}
};

class HandlerSchedule : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The idle plugin places nothing, so the only run record is the Preprocessing one.
    ASSERT_TRUE(rig_.Init("alpha", [](schedule::framework::TopoTree*) {
      return std::make_unique<IdlePlugin>();
    }));
    env_.scheduler = rig_.scheduler.get();
  }
  void TearDown() override {
    // Stopping the manager before the base TearDown ends any run still in progress.
    rig_.manager->Stop();
    HandlerTest::TearDown();
  }
  ::profile::ScheduleMessage Req(const std::string& strategy, const std::string& type = "") {
    ::profile::ScheduleMessage req;
    req.set_app("1234");
    req.set_strategy(strategy);
    req.set_type(type);
    return req;
  }

  schedule::testing::SchedulerRig rig_;
};

TEST_F(HandlerSchedule, UnsupportedStrategyFailsTwice) {
  for (std::string type : {"", "cpu"}) {
    SCOPED_TRACE(type);
    Collector<::profile::AckCheck> out;
    auto r = HandleSchedule(Req("bogus", type), out.sink, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "strategy not support : bogus");
    // An unsupported strategy is reported twice, as a FAILED record and as the returned error,
    // whether the type is empty or "cpu".
    EXPECT_THAT(AckTexts(out.Items()), ElementsAre("strategy not support : bogus|FAILED|"));
  }
}

TEST_F(HandlerSchedule, RunRecordsThenClosingRecord) {
  Collector<::profile::AckCheck> out;
  Result<> r;
  std::thread call([&] { r = HandleSchedule(Req("alpha"), out.sink, env_); });
  ASSERT_TRUE(out.WaitFor(1));
  // The run goes on until something cancels it; nothing closes the stream before.
  EXPECT_EQ(out.Items().size(), 1u);
  rig_.manager->Stop();
  call.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(AckTexts(out.Items()), ElementsAre("Preprocessing|SUCCESS|", "schedule finished||"));
}

}  // namespace
}  // namespace orveld::profilesvc
