/*
 * Tests the analysis handler against fake HTTP services for collection, transfer, classification
 * and monitoring, all served on one loopback port, with a temporary database, profiles tree, pipe
 * directory and data directory. Each test calls HandleAnalysis directly, or through the gRPC
 * adapter in the last test. It then checks the records a Sent sink captured, the requests the fake
 * saw, and the activations the fake history writer recorded. Tests also check that the pipe
 * directory, the try-lock and the data-file mutex are left free. Hooks in the fake collector and
 * the env's cancelled callback let a test hold a collection, run calls side by side, or give a
 * call up partway.
 */
#include "modules/server/profile/handlers.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/file.h"
#include "common/base/temp_dir_testing.h"
#include "common/config/settings_testing.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/log/log_capture_testing.h"
#include "common/models/profile.h"
#include "common/profile/activate.h"
#include "common/sqlstore/database_testing.h"
#include "common/sqlstore/sqlstore.h"
#include "modules/server/profile/engine_testing.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {
namespace {

namespace fs = std::filesystem;
using testing::Entries;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The analysis service's collector and the engine's transfer and
// classification resources (all on one port), plus the monitor resource that
// rule tuning asks. The collector writes the configured lines into the pipe
// the request names before it answers, as the real service does.
class FakeServices {
 public:
  // Each Set starts from these defaults. With the defaults, a collection succeeds, classification
  // answers the "web" class that SetUp inserts, and any rule that asks the monitor fails, because
  // monitor_status is 500.
  struct Config {
    // When false, the collector writes nothing into the pipe, so a test's OnCollect hook can write
    // into it instead.
    bool open_pipe = true;
    std::vector<std::string> pipe_writes;  // written as they are
    // A status other than 200 also ends the collection's in-flight count in Collect, because no
    // classification request is expected after it.
    int collector_status = 200;
    int classification_status = 200;
    std::string workload = "web";
    // Compared in the log against the class_apps limit "cpu:2" that SetUp inserts.
    std::string limit = "cpu:4";
    int monitor_status = 500;
  };

  // Binds before listening and spins until the server runs. This way port() is valid and no
  // request from a test can arrive before the listener is up.
  FakeServices() {
    server_.Post("/v1/collector", [this](const httplib::Request& req, httplib::Response& res) { Collect(req, res); });
    server_.Post("/v1/transfer", [this](const httplib::Request& req, httplib::Response& res) {
      Note("transfer");
      {
        std::lock_guard lock(mu_);
        auto file = req.files.find("file");
        // Records the content of the multipart part named "file" for Uploads. Without that part it
        // records "<no file>", so a missing file still shows up as an upload.
        uploads_.push_back(file == req.files.end() ? "<no file>" : file->second.content);
      }
      // Answers with a quoted path that does not exist, as a plain-text body ending in a line
      // feed.
      res.set_content("\"/nonexistent/orveld-test/saved.csv\"\n", "text/plain");
    });
    server_.Post("/v1/classification", [this](const httplib::Request& req, httplib::Response& res) {
      Note("classification");
      // Copies the configuration before taking mu_, because config() locks the same non-recursive
      // mutex and would deadlock inside the guard.
      Config c = config();
      std::lock_guard lock(mu_);
      // Pairs with the increment in Collect. A successful collection counts as in flight from its
      // collector request until its classification arrives, which is what MostInFlight measures.
      --in_flight_;
      res.status = c.classification_status;
      classify_bodies_.push_back(req.body);
      // Even with an error status, the body is recorded and a result with the configured workload
      // type and limit is returned.
      res.set_content(
          nlohmann::json{{"workload_type", c.workload}, {"resource_limit", c.limit}, {"percentage", 0.5}}.dump(),
          "application/json");
    });
    // GET and POST share one handler. With the default status of 500 and a FAILED body, any rule
    // that reaches the monitor fails.
    auto monitor = [this](const httplib::Request&, httplib::Response& res) {
      Note("monitor");
      res.status = config().monitor_status;
      res.set_content("{\"status\":\"FAILED\",\"value\":\"monitor down\"}", "application/json");
    };
    server_.Get("/v1/monitor", monitor);
    server_.Post("/v1/monitor", monitor);
    // Port 0 binding lets the system pick a free port, so parallel test processes do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServices() {
    // Stopping first makes listen_after_bind return, so the join that follows can finish.
    server_.stop();
    thread_.join();
  }

  // Given as text because the settings are pointed at it by port string.
  std::string port() const { return std::to_string(port_); }
  using Edit = std::function<void(Config&)>;
  // The default configuration changed by `edit`.
  void Set(const Edit& edit) {
    // Starts from a fresh Config, so edits never accumulate between cases. A null edit, as in the
    // failure cases that pass {}, restores the defaults.
    Config c;
    if (edit) edit(c);
    std::lock_guard lock(mu_);
    config_ = std::move(c);
  }
  Config config() {
    std::lock_guard lock(mu_);
    // Returns a copy, so a handler works from one consistent snapshot even if a test calls Set
    // meanwhile.
    return config_;
  }
  // Called in the collector before it answers, for tests that hold it there.
  void OnCollect(std::function<void(const std::string& pipe)> hook) {
    std::lock_guard lock(mu_);
    on_collect_ = std::move(hook);
  }
  // Called in the collector with the collection's number (from 1) once it
  // has written the data file, before it answers.
  void OnWritten(std::function<void(int n)> hook) {
    std::lock_guard lock(mu_);
    on_written_ = std::move(hook);
  }
  // The content of each uploaded file, in upload order.
  std::vector<std::string> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // Waits up to 10 s until `n` collections have written their data files
  // (or found they could not) and answered.
  bool WaitCollected(int n) {
    std::unique_lock lock(mu_);
    // Returns false on timeout, so a caller can assert on it instead of hanging.
    return collected_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return collected_ >= n; });
  }
  // What the collector writes into the data file of its n-th collection.
  static std::string Data(int n) { return fmt::format("cpu.usr,cpu.sys\n{},{}\n", n, n); }
  // Names of the resources hit, in arrival order: "collector", "transfer", "classification" or
  // "monitor".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Bodies are parsed without exceptions, in request order, so index 0 is the first collection of
  // the test.
  std::vector<nlohmann::json> CollectorBodies() {
    std::lock_guard lock(mu_);
    return collector_bodies_;
  }
  std::vector<std::string> ClassifyBodies() {
    std::lock_guard lock(mu_);
    return classify_bodies_;
  }
  // The most collections that were running or waiting for their
  // classification at one time.
  int MostInFlight() {
    std::lock_guard lock(mu_);
    return most_in_flight_;
  }

 private:
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }

  // Order of steps: record the body and number the collection, count it in flight, and copy the
  // hooks under mu_. Then write the pipe, call the collect hook, write the data file and call the
  // written hook. The collection is counted as collected when the function returns.
  void Collect(const httplib::Request& req, httplib::Response& res) {
    Note("collector");
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    const Config c = config();
    // Hooks are copied and called outside mu_. A hook that blocks, like StuckCollector's,
    // therefore never stalls the other handlers or the test's accessors.
    std::function<void(const std::string&)> hook;
    std::function<void(int)> written;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      collector_bodies_.push_back(body);
      // Numbering starts from 1 and counts every collector request of the fixture's lifetime, not
      // of one case.
      n = static_cast<int>(collector_bodies_.size());
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
      hook = on_collect_;
      written = on_written_;
    }
    const std::string pipe = body.value("pipe", "");
    // The pipe is written only when configured and when the request named one. Writing happens
    // before the hook, so the hook sees lines already sent.
    if (c.open_pipe && !pipe.empty()) WritePipe(pipe, c.pipe_writes);
    if (hook) hook(pipe);
    // As the analysis service opens it: created when missing, truncated.
    const std::string file = body.value("file", "");
    // A temporary ofstream writes and closes the file at once. An empty path fails to open and
    // writes nothing.
    std::ofstream(file) << Data(n);
    if (written) written(n);
    // Counting in a destructor makes every return path add to collected_ and wake WaitCollected.
    // This happens after the response is set, whatever the status.
    struct Collected {
      FakeServices& fake;
      ~Collected() {
        {
          std::lock_guard lock(fake.mu_);
          ++fake.collected_;
        }
        fake.collected_cv_.notify_all();
      }
    } collected{*this};
    res.status = c.collector_status;
    // A failed collection gets no classification, so its in-flight count ends here. On success,
    // the classification handler ends it.
    if (c.collector_status != 200) {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    // Answers with the data file's path and an empty data object.
    res.set_content(nlohmann::json{{"path", file}, {"data", nlohmann::json::object()}}.dump(), "application/json");
  }

  // Writes into the named pipe as a writer that goes on when the reader has
  // gone (EPIPE instead of SIGPIPE); gives up when no reader opens it.
  static void WritePipe(const std::string& path, const std::vector<std::string>& writes) {
    int fd = -1;
    // A write-only non-blocking open of a FIFO fails while no reader has it open. Retrying 500
    // times at 10 ms waits about 5 s for the handler's reader before giving up.
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // With SIGPIPE blocked in this thread, a write after the reader closed fails with EPIPE
    // instead of ending the test process.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    for (const std::string& w : writes) {
      for (size_t done = 0; done < w.size();) {
        ssize_t n = ::write(fd, w.data() + done, w.size() - done);
        // A failed write ends only the current string. Later strings are still tried, and they
        // fail the same way.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::close(fd);
    // A zero timeout makes sigtimedwait poll. The loop takes any SIGPIPE left pending, so it is
    // not delivered when the old mask comes back.
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards every mutable field below, including config_ and both hooks.
  std::mutex mu_;
  Config config_;
  std::function<void(const std::string&)> on_collect_;
  std::function<void(int)> on_written_;
  std::condition_variable collected_cv_;
  int collected_ = 0;
  std::vector<std::string> uploads_;
  std::vector<std::string> calls_;
  std::vector<nlohmann::json> collector_bodies_;
  std::vector<std::string> classify_bodies_;
  // Raised by a collector request and lowered by its classification, or by its own failure status.
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

// What a call sent, in order, as "name|status" texts.
class Sent {
 public:
  // The sink calls watch before taking the lock, so a watcher can act on the sending thread, for
  // example to mark the call given up. It then stores the record and returns true for every
  // record.
  Sent()
      : sink([this](const ::profile::AckCheck& m) {
          if (watch) watch(m);
          std::lock_guard lock(mu_);
          items_.push_back(m);
          return true;
        }) {}
  // Sees each record before it is kept, on the sending thread.
  std::function<void(const ::profile::AckCheck&)> watch;
  std::vector<::profile::AckCheck> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Joins name, status and any description with "|". For example, "sampling", "INFO" and "" give
  // "sampling|INFO", while "net.core.somaxconn", "SUCCESS" and "applied" give
  // "net.core.somaxconn|SUCCESS|applied".
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& a : Items())
      out.push_back(a.name() + "|" + a.status() + (a.description().empty() ? "" : "|" + a.description()));
    return out;
  }
  AckSink sink;

 private:
  std::mutex mu_;
  std::vector<::profile::AckCheck> items_;
};

// The step texts are records with an empty status and no description, which is why each one ends
// in "|".
const std::string kStep1 = "1. Analysis system runtime information: CPU Memory IO and Network...|";
const std::string kStep2 = "\n 2. Current System Workload Characterization is nginx,httpd|";
const std::string kStep3 = "\n 3. Build the best resource model...|";
const std::string kStep4 = "\n 4. Match profile: web-http,db-oltp|";
const std::string kStep5 = "\n 5. bengin to set static profile|";
const std::string kStep6 = "\n 6. bengin to set dynamic profile|";
const std::string kDone = "Completed optimization, please restart application!|";
// The error message a full analysis ends with while the server's try-lock is held elsewhere.
const std::string kBusy = "dynamic optimizer search or analysis has been in running";

// Holds every collection of the fake service until Release, as an analysis
// service that was stopped in its collection would; released at the end.
class StuckCollector {
 public:
  // The hook runs on the fake server's handler thread. It marks that a collection arrived, then
  // blocks that request until Release. released_ is never reset, so every later collection passes
  // straight through.
  explicit StuckCollector(FakeServices& fake) : fake_(fake) {
    fake_.OnCollect([this](const std::string&) {
      std::unique_lock lock(m_);
      collecting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
  }
  // Releasing comes before the hook is removed. A collection already blocked holds its own copy of
  // the hook and would otherwise never return.
  ~StuckCollector() {
    Release();
    fake_.OnCollect(nullptr);
  }
  // Whether a collection reached the service within 10 s.
  bool WaitCollecting() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return collecting_; });
  }
  void Release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  FakeServices& fake_;
  std::mutex m_;
  std::condition_variable cv_;
  bool collecting_ = false;
  bool released_ = false;
};

// A private database, profiles tree, pipe directory and data directory, the
// fake services, and an activation that records instead of applying.
class HandlerAnalysis : public ::testing::Test {
 protected:
  // The database holds a cpu collection row and three classes. "web" maps to two profiles and
  // "idle" is flagged 1, which the already-active test relies on. "noapps" has no class_apps row,
  // so only web and idle have applications.
  void SetUp() override {
    settings_.PointAt(fake_.port());
    db_ = tmp_ / "orveld.db";
    ASSERT_EQ(sqlstore::testing::OpenTestDatabase(
                  db_, sqlstore::testing::Rows::kNone,
                  "INSERT INTO collection (id, name, module, purpose, metrics) VALUES (1, 'cpu', 'CPU', 'STAT', 'usr;sys');"
                  "INSERT INTO class_profile VALUES ('web', 'web-http,db-oltp', 0), ('idle', 'idle', 1), "
                  "  ('noapps', 'web-http', 0);"
                  "INSERT INTO class_apps VALUES ('web', 'nginx,httpd', 'cpu:2', 0), ('idle', 'none', '', 0);"),
              "");

    server_.data_dir = tmp_ / "data";
    server_.transfer_root = tmp_ / "etc";
    fs::create_directories(server_.data_dir);
    env_.pipe_dir = tmp_ / "pipes";
    fs::create_directories(env_.pipe_dir);
    env_.load.root = tmp_ / "profiles";
    // The two profile files give the two sysctl keys that appear as applied records in the full
    // analysis.
    env_.load.config_file = tmp_.Write("orveld.cnf", "[system]\ndisk = sda\n");
    tmp_.Write("profiles/web/http.conf", "[sysctl]\nnet.core.somaxconn = 1024\n");
    tmp_.Write("profiles/db/oltp.conf", "[sysctl]\nvm.swappiness = 10\n");

    // The activation's hooks record instead of changing the system: no earlier logs, and a history
    // insert that stores the profile id or fails with history_error_. Property lookups echo their
    // key, backup always answers OK, and apply sends one SUCCESS record per group.
    auto& a = env_.activation;
    a.backup_root = tmp_ / "backup";
    a.get_logs = [] { return Result<std::vector<sqlstore::ProfileLog>>(std::vector<sqlstore::ProfileLog>{}); };
    a.insert_log = [this](const sqlstore::ProfileLog& row) -> Result<> {
      std::lock_guard lock(mu_);
      // Returns the error when a case sets history_error_. Otherwise it stores the profile id,
      // guarded by mu_ because calls can run on other threads.
      if (!history_error_.empty()) return Err(history_error_);
      recorded_.push_back(row.ProfileID);
      return {};
    };
    a.property_item = [](std::string_view key) -> Result<std::string> { return std::string(key); };
    a.backup = [](const models::Profile&) -> Result<models::RespBody> { return models::RespBody{"OK", ""}; };
    a.apply = [](progress::AckChannel* ch, const std::vector<std::string>& groups,
                 const std::map<std::string, ini::Document>&) -> Result<> {
      for (const auto& g : groups) progress::Send(ch, g, "SUCCESS", "applied");
      return {};
    };

    // The debug level lets the info lines that the tests look for reach the capture.
    log::SetLevel(log::Level::Debug);
    logs_.Start();
  }
  void TearDown() override {
    // Resets logging and clears the global engine, so the next test opens its own database.
    log::ResetForTesting();
    sqlstore::globalEngine.Store(nullptr);
  }

  // Runs statements on a separate SQLite connection. If the handler's engine is already loaded, it
  // then reloads it, so schema changes such as a renamed table are seen by the next call.
  void Sql(const std::string& statements) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
    if (sqlstore::globalEngine.Load()) {
      ASSERT_TRUE(sqlstore::Reload(db_));
    }
  }

  static ::profile::AnalysisMessage Req(bool characterization, const std::string& model = "") {
    ::profile::AnalysisMessage req;
    req.set_name("ignored");
    req.set_model(model);
    req.set_characterization(characterization);
    return req;
  }
  Result<> Run(bool characterization, Sent& out, const std::string& model = "") {
    return HandleAnalysis(server_, Req(characterization, model), out.sink, env_);
  }
  // Every test expects this to be empty after a call, meaning the call's named pipe was removed
  // whether the call ended well or not.
  std::vector<std::string> Pipes() {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(env_.pipe_dir)) left.push_back(e.path().string());
    return left;
  }
  std::vector<std::string> Recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }
  // A line matches when it contains both "level=<level>" and the text.
  bool Logged(const std::string& level, const std::string& text) {
    for (const auto& l : logs_.Lines()) {
      if (l.find("level=" + level) != std::string::npos && l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  config::testing::ScopedSettings settings_;
  FakeServices fake_;
  testutil::TempDir tmp_{"analysis-test"};
  std::string db_;
  ProfileServer server_{ini::Document()};
  HandlerEnv env_;
  log::LogCapture logs_;
  std::mutex mu_;
  std::vector<std::string> recorded_;  // profile ids of the history entries made
  std::string history_error_;  // the activation's history entry cannot be written
};

// The cases differ only in their rule rows. Both take the same path through the activation and end
// with the given tail.
TEST_F(HandlerAnalysis, FullAnalysisRunsEveryStepInOrder) {
  struct Case {
    const char* what;
    std::string rules_sql;
    std::vector<std::string> tail;  // after the activation's records
  } cases[] = {
      {"no rule rows: completion directly after the activation", "", {kDone}},
      {"a rule whose monitor is not module.purpose is passed over",
       "INSERT INTO rule_tuned (id, name, class, expression, action, opposite_action, monitor, field) VALUES "
       "(1, 'r', 'web', 'x > 1', 'a', 'b', 'nodot', 'f');",
       {kStep6, kDone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the rules left by the previous case before inserting this case's rows.
    Sql("DELETE FROM rule_tuned;" + c.rules_sql);
    {
      std::lock_guard lock(mu_);
      recorded_.clear();
    }
    // The second write ends in CR LF, and the expected "sampling mem|INFO" shows the carriage
    // return dropped.
    fake_.Set([](auto& c) { c.pipe_writes = {"sampling cpu\n", "sampling mem\r\n"}; });
    Sent out;
    // The model name is checked further down in the classification request's body.
    auto r = Run(false, out, "kmeans");
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> want = {kStep1, "sampling cpu|INFO", "sampling mem|INFO", kStep2, kStep3, kStep4, kStep5,
                                     // Both profiles of the class were loaded together.
                                     "net.core.somaxconn|SUCCESS|applied", "vm.swappiness|SUCCESS|applied"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(out.Texts(), want);
    // The activation is recorded under the class's name.
    EXPECT_THAT(Recorded(), ElementsAre("web"));
    EXPECT_THAT(Pipes(), IsEmpty());
    EXPECT_FALSE(server_.lock.IsLocked());
  }
  // Checked on the first collection of the loop, whose pipe was made inside the configured pipe
  // directory.
  auto bodies = fake_.CollectorBodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_THAT(bodies[0].value("pipe", ""), StartsWith(env_.pipe_dir + "/"));
  auto classify = fake_.ClassifyBodies();
  ASSERT_FALSE(classify.empty());
  EXPECT_EQ(nlohmann::json::parse(classify[0]).value("model", ""), "kmeans");
  EXPECT_TRUE(Logged("info", "workload web support app: nginx,httpd"));
  // The class's own limit from class_apps is logged beside the limit the fake classification
  // returned.
  EXPECT_TRUE(Logged("info", "workload web resource limit: cpu:2, cluster result resource limit: cpu:4"));
  EXPECT_TRUE(Logged("info", "the resource model of the profile type is web-http,db-oltp"));
  EXPECT_TRUE(Logged("info", "bengin to set static profile"));
  EXPECT_TRUE(Logged("info", "no rules to tuned"));
  EXPECT_TRUE(Logged("info", "begin to dynamic tuning depending on rules"));
}

TEST_F(HandlerAnalysis, TryLockDecidesWhoRuns) {
  ASSERT_TRUE(server_.lock.TryLock());  // as a tuning conversation holds it

  // A full analysis gives up at once and touches nothing.
  Sent busy;
  // The call fails before sending any record or making any request to the fake.
  auto r = Run(false, busy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kBusy);
  EXPECT_THAT(busy.Items(), IsEmpty());
  EXPECT_THAT(fake_.Calls(), IsEmpty());

  // The characterisation runs beside it to step 2, activates nothing, and
  // leaves the other holder's lock alone.
  fake_.Set([](auto& c) { c.pipe_writes = {"sampling\n"}; });
  Sent characterised;
  r = Run(true, characterised);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(characterised.Texts(), ElementsAre(kStep1, "sampling|INFO", kStep2));
  EXPECT_THAT(Recorded(), IsEmpty());
  EXPECT_TRUE(server_.lock.IsLocked());
  EXPECT_THAT(Pipes(), IsEmpty());

  // Once the lock is freed, a full analysis succeeds and releases the lock it took.
  server_.lock.Unlock();
  Sent full;
  ASSERT_TRUE(Run(false, full));
  EXPECT_FALSE(server_.lock.IsLocked());
}

TEST_F(HandlerAnalysis, ClassAlreadyActiveEndsAfterThePipeLines) {
  // "idle" is the class flagged 1 in SetUp. The call succeeds and sends only step 1 and the pipe
  // lines: no step 2, no activation.
  fake_.Set([](auto& c) {
    c.pipe_writes = {"sampling\n"};
    c.workload = "idle";
  });
  Sent out;
  auto r = Run(false, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(out.Texts(), ElementsAre(kStep1, "sampling|INFO"));
  EXPECT_THAT(Recorded(), IsEmpty());
  EXPECT_TRUE(Logged("info", "analysis result idle is the same with current active workload type"));
  EXPECT_FALSE(server_.lock.IsLocked());
}

// Each case breaks one step through the fake, a hidden table or a failing history insert. It then
// checks the error, the records sent up to the failure, the log, and that pipe and lock are free.
TEST_F(HandlerAnalysis, FailuresEndTheCallAndCleanUp) {
  struct Case {
    const char* what;
    FakeServices::Edit fake;
    std::string hide;  // a table that cannot be read during the call
    std::string history_error;
    std::string error;  // a prefix when want_prefix
    bool want_prefix;
    std::vector<std::string> sent;
    std::string log_level;
    std::string log_text;
  } cases[] = {
      {"collection fails after the pipe lines",
       [](auto& c) {
         c.pipe_writes = {"sampling\n"};
         c.collector_status = 500;
       },
       "",
       "",
       "collect data failed",
       false,
       {kStep1, "sampling|INFO", "collect data failed|"},
       "error",
       "collection system data error: collect data failed"},
      {"collection fails before the service opened the pipe",
       [](auto& c) {
         c.open_pipe = false;
         c.collector_status = 500;
       },
       "",
       "",
       "collect data failed",
       false,
       {kStep1, "collect data failed|"},
       "error",
       "collection system data error: collect data failed"},
      {"classification refused",
       [](auto& c) { c.classification_status = 404; },
       "",
       "",
       "online learning failed",
       false,
       {kStep1, "online learning failed|"},
       "",
       ""},
      {"empty workload type",
       [](auto& c) { c.workload = ""; },
       "",
       "",
       "workload is empty",
       false,
       {kStep1, "workload is empty|"},
       "",
       ""},
      {"no class row",
       [](auto& c) { c.workload = "ghost"; },
       "",
       "",
       "ghost is not exist in the table",
       false,
       {kStep1},
       "error",
       "ghost is not exist in the table"},
      {"class table unreadable",
       {},
       "class_profile",
       "",
       "inquery workload type table failed ",
       true,
       {kStep1},
       "error",
       "inquery workload type table failed "},
      {"no applications row",
       [](auto& c) { c.workload = "noapps"; },
       "",
       "",
       "class noapps is not exist in the tables",
       false,
       {kStep1},
       "",
       ""},
      {"applications table unreadable",
       {},
       "class_apps",
       "",
       "no such table",
       true,
       {kStep1},
       "error",
       "inquery support app depend on class error: "},
      {"activation fails before the rules",
       {},
       "",
       "history is full",
       "history is full",
       false,
       {kStep1, kStep2, kStep3, kStep4, kStep5},
       "",
       ""},
      {"rules unreadable",
       {},
       "rule_tuned",
       "",
       "no such table",
       true,
       {kStep1, kStep2, kStep3, kStep4, kStep5, "net.core.somaxconn|SUCCESS|applied", "vm.swappiness|SUCCESS|applied"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Renaming a table makes it unreadable for this case only. It is renamed back at the end of
    // the loop.
    if (!c.hide.empty()) Sql("ALTER TABLE " + c.hide + " RENAME TO hidden;");
    fake_.Set(c.fake);
    {
      std::lock_guard lock(mu_);
      history_error_ = c.history_error;
    }
    logs_.Clear();
    Sent out;
    // The 5 s bound also covers the case where the service never opens the pipe, so reading it
    // must not wait for a writer.
    const auto start = std::chrono::steady_clock::now();
    auto r = Run(false, out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    if (c.want_prefix) {
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(out.Texts(), c.sent);
    if (!c.log_text.empty()) {
      EXPECT_TRUE(Logged(c.log_level, c.log_text));
    }
    // The collection error line is logged exactly in the two cases whose log text starts with
    // "collection", and in no other case.
    EXPECT_EQ(Logged("error", "collection system data error"), c.log_text.starts_with("collection"));
    EXPECT_THAT(Pipes(), IsEmpty());
    EXPECT_FALSE(server_.lock.IsLocked());
    if (!c.hide.empty()) Sql("ALTER TABLE hidden RENAME TO " + c.hide + ";");
  }
}

TEST_F(HandlerAnalysis, RuleFailureEndsTheCallAfterStepSix) {
  // The monitor "CPU.STAT" matches the module.purpose of the cpu collection row. This rule is run
  // against the monitor, which fails with the default status of 500.
  Sql("INSERT INTO rule_tuned (id, name, class, expression, action, opposite_action, monitor, field) VALUES "
      "(1, 'r', 'web', 'x > 1', 'a', 'b', 'CPU.STAT', 'usr');");
  fake_.Set([](auto& c) { c.monitor_status = 500; });
  Sent out;
  auto r = Run(false, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("get monitor data failed"));
  auto texts = out.Texts();
  ASSERT_FALSE(texts.empty());
  // Step 6 is the last record: the failing rule sends nothing after it.
  EXPECT_EQ(texts.back(), kStep6);
  EXPECT_THAT(fake_.Calls(), ::testing::Contains("monitor"));
  EXPECT_THAT(Pipes(), IsEmpty());
  EXPECT_FALSE(server_.lock.IsLocked());
}

TEST_F(HandlerAnalysis, PipeLinesAsTheServiceWroteThem) {
  // Lines up to 65535 bytes are passed on. A line of 65536 bytes, with or without a line feed,
  // stops the reading but not the call.
  const std::string longest(65535, 'a');
  const std::string too_long(65536, 'b');
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> lines;  // the records between step 1 and step 2
  } cases[] = {
      {"a line of 65535 bytes is sent, and what follows it",
       {longest + "\n", "next\n"},
       {longest + "|INFO", "next|INFO"}},
      {"a line of 65535 bytes without a line feed at the end is sent", {"x\n", longest}, {"x|INFO", longest + "|INFO"}},
      {"a line of 65536 bytes ends the reading; the call goes on",
       {"first\n", too_long + "\n", "after\n"},
       {"first|INFO"}},
      {"65536 bytes without any line feed end the reading", {too_long}, {}},
      {"carriage return before the line feed is dropped, others stay",
       {"a\r\n", "b\rc\n", "\r\n"},
       {"a|INFO", "b\rc|INFO", "|INFO"}},
      {"empty lines are sent; a last line without line feed counts",
       {"\n", "\n", "tail"},
       {"|INFO", "|INFO", "tail|INFO"}},
      {"bytes that are not UTF-8 become U+FFFD; valid text stays",
       {"caf\xC3\xA9 \xFF\xFE ok\n", "cut \xE2\x82\n", "\xED\xA0\x80\n", "\xF0\x9F\x98\x80\n"},
       {"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok|INFO", "cut \xEF\xBF\xBD\xEF\xBF\xBD|INFO",
        "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|INFO", "\xF0\x9F\x98\x80|INFO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Set([&](auto& f) { f.pipe_writes = c.writes; });
    Sent out;
    // A characterisation call ends after step 2, so only the pipe lines sit between the two step
    // records.
    auto r = Run(true, out);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> want = {kStep1};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.push_back(kStep2);
    EXPECT_EQ(out.Texts(), want);
    // Every record survives the trip through the wire format, as a client
    // parses it.
    for (const auto& item : out.Items()) {
      ::profile::AckCheck parsed;
      EXPECT_TRUE(parsed.ParseFromString(item.SerializeAsString()));
    }
    EXPECT_THAT(Pipes(), IsEmpty());
  }
}

TEST_F(HandlerAnalysis, CallsSideBySideKeepTheirOwnLinesAndData) {
  // Each collection writes its own pipe's name into its pipe.
  fake_.OnCollect([](const std::string& pipe) {
    int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line = pipe + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // Only the hook writes into the pipe, so each call's single pipe line is its own pipe's path.
  fake_.Set([](auto& c) { c.open_pipe = false; });
  constexpr int kCalls = 4;
  std::vector<Sent> outs(kCalls);
  std::vector<Result<>> results(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    // Each thread writes only its own slots of results and outs, so no lock is needed.
    calls.emplace_back([&, i] { results[i] = Run(true, outs[i]); });
  }
  for (auto& t : calls) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().message();
    auto texts = outs[i].Texts();
    // Exactly three records per call: step 1, the one pipe line and step 2, with no line from
    // another call's pipe.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], kStep1);
    EXPECT_THAT(texts[1], StartsWith(env_.pipe_dir + "/"));
    EXPECT_EQ(texts[2], kStep2);
    // Distinct paths show that every call got its own pipe.
    for (int j = 0; j < i; ++j) EXPECT_NE(outs[j].Texts()[1], texts[1]);
  }
  // No collection started while another's data file was not yet classified.
  EXPECT_EQ(fake_.MostInFlight(), 1);
  EXPECT_THAT(Pipes(), IsEmpty());
}

TEST_F(HandlerAnalysis, SecondFullAnalysisIsRefusedWhileTheFirstRuns) {
  // The first call holds the try-lock while its collection is blocked. The second call therefore
  // meets the lock held.
  StuckCollector stuck(fake_);
  Sent first_out;
  Result<> first;
  std::thread t([&] { first = Run(false, first_out); });
  // Waiting until the collection has arrived guarantees the first call already holds the lock.
  ASSERT_TRUE(stuck.WaitCollecting());
  Sent second_out;
  auto second = Run(false, second_out);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kBusy);
  EXPECT_THAT(second_out.Items(), IsEmpty());
  // Releasing lets the first call finish, and it must end well and free the lock.
  stuck.Release();
  t.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(server_.lock.IsLocked());
}

// The text that given-up calls end with, appended to the step that was not taken.
const std::string kGivenUp = "the call was cancelled or its deadline passed";

// A call given up before a step that changes the system changes nothing more:
// no activation after the client left before it, no rule after it left
// before the rules; the lock, the data file and the pipe are free.
TEST_F(HandlerAnalysis, GivenUpCallChangesNothingMore) {
  // A rule that would reach the monitor, so any rule run after giving up would show as a "monitor"
  // call.
  Sql("INSERT INTO rule_tuned (id, name, class, expression, action, opposite_action, monitor, field) VALUES "
      "(1, 'r', 'web', 'x > 1', 'a', 'b', 'CPU.STAT', 'usr');");
  struct Case {
    const char* what;
    std::string last;  // the record after which the client leaves
    std::string error;
    std::vector<std::string> recorded;
  } cases[] = {
      {"after the third record", kStep3, "profile not activated: " + kGivenUp, {}},
      {"after the step 1 record", kStep1, "profile not activated: " + kGivenUp, {}},
      {"after the activation, before the rules", kStep6, "rule 1 not run: " + kGivenUp, {"web"}},
  };
  std::atomic<bool> gone{false};
  // The handler polls this callback, and the watcher below sets it.
  env_.cancelled = [&gone] { return gone.load(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      recorded_.clear();
    }
    gone = false;
    const size_t calls_before = fake_.Calls().size();
    Sent out;
    // Marks the call given up right after the case's record is sent. Any later cancellation check
    // then sees it.
    out.watch = [&](const ::profile::AckCheck& m) {
      if (m.name() + "|" + m.status() == c.last) gone = true;
    };
    auto r = Run(false, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(Recorded(), c.recorded);
    const auto calls = fake_.Calls();
    // Only calls made during this case are counted, because the fake keeps calls from earlier
    // cases.
    EXPECT_EQ(std::count(calls.begin() + calls_before, calls.end(), "monitor"), 0) << "a rule ran";
    EXPECT_NE(out.Texts().back(), kDone);
    EXPECT_THAT(Pipes(), IsEmpty());
    EXPECT_FALSE(server_.lock.IsLocked());
    // A successful try_lock shows that the handler released the data-file mutex. It is unlocked
    // again for the next case.
    EXPECT_TRUE(server_.data_file_mu.try_lock());
    server_.data_file_mu.unlock();
  }
}

// With the analysis service stuck in its collection, a call whose client has
// gone ends within about a second: its collector request is aborted (the
// adapter ties the call's REST requests to it, as here), the try-lock, the
// data file and the pipe are free while the service is still stuck, and
// nothing is activated when the service comes back.
TEST_F(HandlerAnalysis, GivenUpCallEndsWhileTheServiceIsStuck) {
  StuckCollector stuck(fake_);
  std::atomic<bool> gone{false};
  env_.cancelled = [&gone] { return gone.load(); };
  Sent out;
  std::promise<Result<>> ended;
  std::thread call([&] {
    // The scope ties the call's REST requests to the cancelled callback, so a blocked collector
    // request can be aborted.
    http::CallScope scope(env_.cancelled);
    ended.set_value(Run(false, out));
  });
  // Runs on every exit, including a failed ASSERT. It releases the collector and joins the thread,
  // so no joinable std::thread is destroyed and no handler stays blocked.
  struct Join {
    StuckCollector& stuck;
    std::thread& t;
    ~Join() {
      stuck.Release();
      t.join();
    }
  } join{stuck, call};
  ASSERT_TRUE(stuck.WaitCollecting());
  gone = true;
  auto result = ended.get_future();
  // The 3 s bound fails the test if the call waited for the stuck service instead of aborting its
  // request.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "the call waited for the stuck service";
  auto r = result.get();
  ASSERT_FALSE(r);
  // The error ends with the collector's resource followed by the given-up text.
  EXPECT_THAT(r.error().message(), ::testing::EndsWith("/v1/collector\": " + kGivenUp));
  EXPECT_FALSE(server_.lock.IsLocked());
  EXPECT_TRUE(server_.data_file_mu.try_lock());
  server_.data_file_mu.unlock();
  EXPECT_THAT(Pipes(), IsEmpty());

  // The service comes back: its abandoned collection writes its data file
  // and answers no one. Checked once it has, when it could have left its file
  // behind or led to an upload, a classification or an activation.
  stuck.Release();
  // Waits until the abandoned collection has written its file and answered. Only then are the
  // later checks meaningful.
  ASSERT_TRUE(fake_.WaitCollected(1));
  EXPECT_THAT(Entries(server_.data_dir), IsEmpty()) << "the abandoned collection left its data file";
  // Only the collector was reached: no transfer, classification or monitor request followed the
  // abandoned collection.
  EXPECT_THAT(fake_.Calls(), ElementsAre("collector"));
  EXPECT_THAT(Recorded(), IsEmpty());
}

// A collection whose call was given up and that goes on writing never reaches
// the data file of the call after it: here it writes just after the next
// call's collection wrote its own, before that one is uploaded. The next call
// uploads exactly its own data, and nothing of either is left.
TEST_F(HandlerAnalysis, GivenUpCollectionNeverWritesIntoTheNextCallsData) {
  std::mutex m;
  std::condition_variable cv;
  bool first_collecting = false;
  bool first_may_write = false;
  // Only the first collection blocks. Any later one finds first_collecting set and passes at once.
  // The 30 s limit keeps a broken run from hanging forever.
  fake_.OnCollect([&](const std::string&) {
    std::unique_lock lock(m);
    if (first_collecting) return;
    first_collecting = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return first_may_write; });
  });
  // When the next call's collection, number 2, has written its file, this lets the first
  // collection go on. It then waits for that collection to finish, all before the next call can
  // upload.
  fake_.OnWritten([&](int n) {
    if (n != 2) return;
    {
      std::lock_guard lock(m);
      first_may_write = true;
    }
    cv.notify_all();
    // Runs on the fake server's thread. A failure here is still reported to the test.
    EXPECT_TRUE(fake_.WaitCollected(1)) << "the first collection did not end";
  });
  // Runs on any exit. It lets a blocked first collection continue and removes both hooks before
  // the locals they capture go away.
  struct Unhook {
    FakeServices& fake;
    std::mutex& m;
    std::condition_variable& cv;
    bool& may_write;
    ~Unhook() {
      {
        std::lock_guard lock(m);
        may_write = true;
      }
      cv.notify_all();
      fake.OnCollect(nullptr);
      fake.OnWritten(nullptr);
    }
  } unhook{fake_, m, cv, first_may_write};

  std::atomic<bool> gone{false};
  // A copy of the env with its own cancelled callback. Giving up the first call then leaves the
  // next call, which uses env_, alive.
  HandlerEnv given_up = env_;
  given_up.cancelled = [&gone] { return gone.load(); };
  Sent first_out;
  auto first = std::async(std::launch::async, [&] {
    // The scope ties the first call's REST requests to its cancelled callback, so its blocked
    // collector request can be aborted.
    http::CallScope scope(given_up.cancelled);
    return HandleAnalysis(server_, Req(true), first_out.sink, given_up);
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return first_collecting; }));
  }
  // Gives up the first call while its collection is still blocked in the fake.
  gone = true;
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(first.get());

  Sent next_out;
  // Its collection is number 2, and its written hook makes the first collection write while this
  // call still has data to upload.
  auto next = HandleAnalysis(server_, Req(true), next_out.sink, env_);
  ASSERT_TRUE(next) << next.error().message();
  // Exactly one upload, with the data of collection 2, shows that the first collection's late
  // write never entered the next call's upload.
  EXPECT_THAT(fake_.Uploads(), ElementsAre(FakeServices::Data(2)));
  EXPECT_THAT(Entries(server_.data_dir), IsEmpty());
  EXPECT_THAT(Pipes(), IsEmpty());
}

// A call waiting for another call's collection into the data file waits only
// as long as it lives, and then collects nothing.
TEST_F(HandlerAnalysis, WaitForTheDataFileEndsWithTheCall) {
  std::atomic<bool> gone{false};
  env_.cancelled = [&gone] { return gone.load(); };
  Sent out;
  std::future<Result<>> waiting;  // joined after `held` is released
  // Holding the data-file mutex here makes the call wait as if another call's collection were
  // writing.
  std::unique_lock held(server_.data_file_mu);
  waiting = std::async(std::launch::async, [&] { return Run(true, out); });
  // After 200 ms the call must still be waiting, because the mutex is not released before it is
  // given up.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gone = true;
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // The call ends by giving up, not by getting the mutex, and sends no request to the fake.
  EXPECT_EQ(r.error().message(), "gave up waiting for another call's collection to finish: " + kGivenUp);
  EXPECT_THAT(fake_.Calls(), IsEmpty());
  EXPECT_THAT(Pipes(), IsEmpty());
}

TEST_F(HandlerAnalysis, PipeThatCannotBeMade) {
  // The directory does not exist, so the named pipe cannot be created there.
  env_.pipe_dir = tmp_ / "missing";
  Sent out;
  auto r = Run(false, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create named pipe failed");
  // The call fails after step 1, before any request to the fake, and the lock is released.
  EXPECT_THAT(out.Texts(), ElementsAre(kStep1));
  EXPECT_THAT(fake_.Calls(), IsEmpty());
  EXPECT_FALSE(server_.lock.IsLocked());
}

// The RPC method reaches the handler: a busy server refuses a client.
TEST(AnalysisAdapter, BusyServerRefusesTheCall) {
  testutil::TempDir tmp("analysis-adapter");
  ProfileServer service{ini::Document()};
  // A Unix socket inside the temporary directory lets the server and client meet without a network
  // port.
  const std::string address = "unix:" + tmp.Path("rpc.sock");
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  ASSERT_TRUE(service.RegisterServer(builder));
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = ::profile::ProfileMgr::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  // Holding the try-lock makes the call reaching the handler refuse at once.
  ASSERT_TRUE(service.lock.TryLock());
  grpc::ClientContext ctx;
  auto reader = stub->Analysis(&ctx, ::profile::AnalysisMessage());
  ::profile::AckCheck ack;
  // The stream ends without a single record, and Finish then carries the handler's error.
  EXPECT_FALSE(reader->Read(&ack));
  grpc::Status status = reader->Finish();
  // The handler's error reaches the client as UNKNOWN, with the busy text as its message.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), kBusy);
  server->Shutdown();
}

}  // namespace
}  // namespace orveld::profilesvc
