/*
 * Tests of the profile service's requests against FakeServices, which answers each REST resource
 * with a configured status and body and records every request it receives. The fixture points the
 * settings at the fake, captures logs at debug level and opens a fresh test database on each Rows
 * call, so a case can reset the collection table. Server builds a ProfileServer from INI text,
 * with its data and transfer directories kept inside a temporary tree. The cases check the exact
 * bodies sent, the error texts, the data file's lifetime and modes, and the waiting on
 * data_file_mu, including giving up once the call's scope reports cancellation.
 */
#include "modules/server/profile/engine.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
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
#include "modules/server/profile/engine_testing.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Entries;
using testing::FakeServices;

// Both services answered by one fake; a private database whose collection
// table holds `rows` (SQL value lists) and a private data and transfer tree.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.PointAt(fake_.port());
    log::SetLevel(log::Level::Debug);
    logs_.Start();
    // A single default row gives tests that do not set their own rows one monitor.
    Rows("(1, 'cpu', 'CPU', 'STAT', 'usr;sys')");
  }
  void TearDown() override {
    log::ResetForTesting();
    // Clearing the global engine keeps a later test from reusing this test's database.
    sqlstore::globalEngine.Store(nullptr);
  }

  void Rows(const std::string& values) {
    std::string sql = "DELETE FROM collection;";
    // An empty list leaves the collection table empty.
    if (!values.empty()) sql += "INSERT INTO collection (id, name, module, purpose, metrics) VALUES " + values + ";";
    // Each call opens a new numbered database file rather than changing the previous one; an
    // ASSERT here returns only from this helper.
    ASSERT_EQ(sqlstore::testing::OpenTestDatabase(dir_ / ("db-" + std::to_string(++databases_)),
                                                  sqlstore::testing::Rows::kDelivered, sql), "");
  }

  std::unique_ptr<ProfileServer> Server(const std::string& cnf) {
    auto doc = ini::Document::Parse(cnf);
    EXPECT_TRUE(doc) << doc.error().message();
    // A parse failure is reported, and an empty document is used so the test can still go on.
    auto s = std::make_unique<ProfileServer>(doc ? std::move(*doc) : ini::Document());
    // Both trees lie inside the temporary directory, so nothing is written outside it.
    s->data_dir = dir_ / "run";
    s->transfer_root = dir_ / "etc";
    return s;
  }

  // The JSON body of the only request sent to `resource`.
  nlohmann::json OnlyBody(const std::string& resource) {
    auto seen = fake_.Requests(resource);
    EXPECT_EQ(seen.size(), 1u) << resource;
    // A null value on a wrong count makes the caller's comparisons fail instead of reading past
    // the list.
    if (seen.size() != 1) return nullptr;
    return nlohmann::json::parse(seen[0].body);
  }

  int databases_ = 0;
  // Holds the databases, data files and transfer copies of one test.
  testutil::TempDir dir_{"engine-test"};
  FakeServices fake_;
  config::testing::ScopedSettings settings_;
  log::LogCapture logs_;
};

TEST_F(EngineTest, PlaceholdersTakeSystemThenServerValues) {
  struct Case {
    const char* name;
    std::string metrics;
    std::string cnf;
    std::string want;  // the field sent, or the error text
    bool fails = false;
  };
  // Each case lists its metrics text, its INI text and the field expected in the posted body, or
  // the error text when fails is set.
  const std::vector<Case> cases = {
      {"text without braces", "--interval=1;usr;sys", "", "--interval=1;usr;sys"},
      {"system wins over server", "--nic={network}", "[server]\nnetwork = s0\n[system]\nnetwork = eth0\n",
       "--nic=eth0"},
      {"server when system lacks it", "--port={port}", "[system]\nnetwork = eth0\n[server]\nport = 9\n",
       "--port=9"},
      {"repeated name replaced everywhere", "{network}:{network};{network}", "[system]\nnetwork = e1\n",
       "e1:e1;e1"},
      {"empty system value still wins", "x{network}x", "[system]\nnetwork =\n[server]\nnetwork = s0\n", "xx"},
      {"empty braces and an open brace stay", "a{}b{c", "", "a{}b{c"},
      {"a value holding braces is not read again", "{a}{b}", "[system]\na = {b}\nb = x\n", "{b}x"},
      {"missing from both sections", "--nic={nic};{network}", "[system]\nnetwork = e1\n",
       "nic is not exist in the system or server section", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The metrics text goes into the SQL literally, so the case texts hold no single quote.
    Rows("(1, 'net', 'NET', 'STAT', '" + c.metrics + "')");
    fake_.Reply("collector", 200, R"({"path": "/run/orveld/test.csv"})");
    // Counted before the call, so a failing case that still posted would show up in the count.
    const size_t before = fake_.Requests().size();
    auto r = Server(c.cnf)->collection("", "/run/orveld/test.csv");
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(fake_.Requests().size(), before) << "nothing is posted";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto seen = fake_.Requests("collector");
    ASSERT_EQ(seen.size(), before + 1);
    auto body = nlohmann::json::parse(seen.back().body);
    EXPECT_EQ(body["monitors"][0]["field"], c.want);
  }
}

TEST_F(EngineTest, SampleNumComesFromServerSectionOrIsTwenty) {
  // An empty value, a non-number, trailing text and a doubled sign all fall back to 20; a leading
  // plus is accepted; the system section is not read for this key.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"[system]\nnetwork = e\n", 20},     {"[server]\nsample_num =\n", 20}, {"[server]\nsample_num = abc\n", 20},
      {"[server]\nsample_num = 5x\n", 20}, {"[server]\nsample_num = 5\n", 5},
      {"[system]\nsample_num = 7\n", 20},   {"[server]\nsample_num = +5\n", 5},
      {"[server]\nsample_num = +-5\n", 20},  // one sign only
  };
  fake_.Reply("collector", 200, "{}");
  for (const auto& [cnf, want] : cases) {
    SCOPED_TRACE(cnf);
    ASSERT_TRUE(Server(cnf)->collection("", "/run/orveld/test.csv"));
    EXPECT_EQ(nlohmann::json::parse(fake_.Requests("collector").back().body)["sample_num"], want);
  }
}

TEST_F(EngineTest, CollectionBodyHasEveryKeyAndIsLogged) {
  // No rows leads to an empty monitors array.
  Rows("");
  fake_.Reply("collector", 200, R"({"path": "/data/test.csv", "data": {"util": [1, 2], "name": "x"}})");
  auto server = Server("");
  const std::string file = dir_ / "run/test-a1B2c3.csv";
  auto r = server->collection("", file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, "/data/test.csv");
  EXPECT_EQ(r->Data["util"][1], 2);
  EXPECT_EQ(r->Data["name"], "x");

  // The exact bytes are compared, so key order and the empty strings are checked too.
  EXPECT_EQ(fake_.Requests("collector").at(0).body,
            R"({"monitors":[],"sample_num":20,"pipe":"","file":")" + file + R"(","data_type":""})");
  // An empty pipe leaves two spaces, and an empty data type leaves a space before the closing
  // brace.
  EXPECT_TRUE(logs_.Logged("tuning collector body is {[] 20  " + file + " }"));

  Rows("(1, 'cpu', 'CPU', 'STAT', 'usr;sys'), (2, 'mem', 'MEM', 'STAT', 'util')");
  logs_.Clear();
  ASSERT_TRUE(server->collection("/run/pipe-1", file));
  // ordered_json keeps the keys in the order they were sent, so the dump also checks module,
  // purpose and field order.
  auto body = nlohmann::ordered_json::parse(fake_.Requests("collector").back().body);
  EXPECT_EQ(body["pipe"], "/run/pipe-1");
  EXPECT_EQ(body["monitors"].dump(),
            R"([{"module":"CPU","purpose":"STAT","field":"usr;sys"},{"module":"MEM","purpose":"STAT","field":"util"}])");
  EXPECT_TRUE(logs_.Logged("tuning collector body is {[{CPU STAT usr;sys} {MEM STAT util}] 20 /run/pipe-1 " + file +
                           " }"));
}

TEST_F(EngineTest, JsonRequestFailures) {
  struct Case {
    const char* name;
    const char* resource;
    int status;
    std::string reply;
    std::string want;
  };
  // An empty `want` means that any decoding error starting with "json: " is accepted.
  const std::vector<Case> cases = {
      {"collector refuses", "collector", 500, R"({"path": "x"})", "collect data failed"},
      {"collector reply is not JSON", "collector", 200, "nope", ""},
      {"collector data is not an object", "collector", 200, R"({"data": [1]})",
       "json: cannot unmarshal array into field RespCollectorPost.data of type object"},
      {"classification not found, body unread", "classification", 404, "not JSON", "online learning failed"},
      {"classification reply of the wrong type", "classification", 200, R"({"workload_type": 3})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reply(c.resource, c.status, c.reply);
    // A call that unexpectedly succeeds yields a text no case expects.
    auto error = [](const auto& r) { return r ? std::string("<no error>") : r.error().message(); };
    const std::string got = std::string(c.resource) == "collector" ? error(CollectorPost{}.Post())
                                                                    : error(ClassifyPostBody{"/d", "", ""}.Post());
    if (c.want.empty()) {
      EXPECT_THAT(got, StartsWith("json: "));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }

  // The services are gone: the transport error comes back unchanged.
  config::testing::ScopedSettings gone;
  gone.PointAt("1");
  auto r = CollectorPost{}.Post();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Post \"http://127.0.0.1:1/v1/collector\": "));
}

TEST_F(EngineTest, ClassificationBodyLeavesOutEmptyModelKeys) {
  fake_.Reply("classification", 200, R"({"workload_type": "web", "resource_limit": "cpu", "percentage": 0.5})");
  auto r = ClassifyPostBody{"/d.csv", "", ""}.Post();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->WorkloadType, "web");
  EXPECT_EQ(r->ResourceLimit, "cpu");
  EXPECT_FLOAT_EQ(r->Percentage, 0.5f);
  ASSERT_TRUE(ClassifyPostBody("/d.csv", "/m", "knn").Post());
  auto seen = fake_.Requests("classification");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"data":"/d.csv"})");
  EXPECT_EQ(seen[1].body, R"({"data":"/d.csv","modelpath":"/m","model":"knn"})");
}

TEST_F(EngineTest, UploadSendsTheFileAndItsSavePath) {
  const std::string file = dir_.Write("data/test.csv", std::string("a,b\n1,\0\n", 8));
  // The transfer reply is a JSON string followed by a newline.
  fake_.Reply("transfer", 200, "\"/srv/saved/test.csv\"\n");
  auto r = Post("classification", "file", file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "/srv/saved/test.csv");

  auto seen = fake_.Requests("transfer");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].content_type, StartsWith("multipart/form-data; boundary="));
  auto part = seen[0].form.find("file");
  ASSERT_NE(part, seen[0].form.end());
  EXPECT_EQ(part->second.filename, "test.csv");
  EXPECT_EQ(part->second.content_type, "application/octet-stream");
  // The NUL byte, given by an explicit length, checks that the file is sent byte for byte.
  EXPECT_EQ(part->second.content, std::string("a,b\n1,\0\n", 8));
  EXPECT_EQ(FakeServices::Field(seen[0], "service"), "classification");
  // Post was called without a root, so the save path is under /etc/orveld.
  EXPECT_EQ(FakeServices::Field(seen[0], "savepath"), "/etc/orveld/classification/test.csv");
  EXPECT_EQ(SavePath("training", "/x/y/data-2024.tar.gz", "/r"), "/r/training/data-2024.tar.gz");

  // The reply is decoded as the JSON string it is.
  fake_.Reply("transfer", 200, R"("/srv/saved/caf\u00e9 \"1\".csv")" "\n");
  r = Post("classification", "file", file);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "/srv/saved/caf\xC3\xA9 \"1\".csv");
}

TEST_F(EngineTest, UploadFailures) {
  const std::string file = dir_.Write("test.csv", "a\n");
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string reply;
    std::string want;
  };
  // The cases cover a file that cannot be opened, one that cannot be read, a refusal, and replies
  // that are not a non-empty JSON string.
  const std::vector<Case> cases = {
      {"missing file", dir_ / "none.csv", 200, "\"/p\"\n", "Path Error"},
      {"a directory cannot be copied", dir_.path(), 200, "\"/p\"\n", "copy error"},
      {"status other than 200", file, 500, "\"internal error\"\n",
       "upload failed: status 500: \"internal error\"\n"},
      {"empty reply", file, 200, "", "upload failed: reply \"\" holds no path"},
      {"reply of two bytes", file, 200, "\"\n", "upload failed: reply \"\"\n\" holds no path"},
      {"a JSON object is no path", file, 200, "{\"path\": \"/x\"}\n",
       "upload failed: reply \"{\"path\": \"/x\"}\n\" holds no path"},
      {"a number is no path", file, 200, "42\n", "upload failed: reply \"42\n\" holds no path"},
      {"an empty JSON string", file, 200, "\"\"\n", "upload failed: reply \"\"\"\n\" holds no path"},
      {"a string that does not end", file, 200, "\"/x\n", "upload failed: reply \"\"/x\n\" holds no path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reply("transfer", c.status, c.reply);
    auto r = Post("classification", "file", c.path);
    // On an unexpected success the saved path is printed.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), c.want);
  }
  config::testing::ScopedSettings gone;
  gone.PointAt("1");
  auto r = Post("classification", "file", file);
  ASSERT_FALSE(r);
  // A failed connection leaves only the generic transport text.
  EXPECT_EQ(r.error().message(), "do request error");
}

TEST_F(EngineTest, ClassifyRemovesOnlyTheCopyItAskedFor) {
  const std::string data = dir_.Write("run/test.csv", "a\n");
  auto server = Server("");
  const std::string own_copy = SavePath("classification", data, server->transfer_root);
  const std::string elsewhere = dir_ / "keep/precious.db";
  struct Case {
    const char* name;
    std::string reply_path;
    int status;
  };
  // Both outcomes of the classification are paired with a reply that names the asked-for copy and
  // with one that names another file.
  const std::vector<Case> cases = {
      {"reply names the asked-for copy", own_copy, 200},
      {"reply names another file", elsewhere, 200},
      {"classification fails", own_copy, 500},
      {"classification fails, reply names another file", elsewhere, 500},
  };
  fake_.Reply("classification", 200, R"({"workload_type": "web", "resource_limit": "io"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is written again in each round because every classify call removes it.
    dir_.Write(fs::relative(own_copy, dir_.path()).string(), "copy");
    dir_.Write("keep/precious.db", "keep");
    fake_.Reply("transfer", 200, "\"" + c.reply_path + "\"\n");
    fake_.Reply("classification", c.status, R"({"workload_type": "web", "resource_limit": "io"})");
    const size_t before = fake_.Requests("classification").size();

    auto r = server->classify(data, "knn");
    if (c.status == 200) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, "web");
      EXPECT_EQ(r->second, "io");
      EXPECT_TRUE(logs_.Logged("workload: web, cluster result resource limit: io"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "online learning failed");
    }
    // The asked-for copy goes whatever the outcome.
    EXPECT_FALSE(fs::exists(own_copy));
    // A path that comes only from the reply is never removed.
    EXPECT_TRUE(fs::exists(elsewhere));
    // The engine is asked about the file where it says it stored it.
    auto seen = fake_.Requests("classification");
    ASSERT_EQ(seen.size(), before + 1);
    // The data key carries the reply's path, and the models directory is always sent.
    EXPECT_EQ(nlohmann::json::parse(seen.back().body),
              nlohmann::json({{"data", c.reply_path}, {"modelpath", kModelsDir}, {"model", "knn"}}));
  }
}

TEST_F(EngineTest, ClassifyReportsAFailedUpload) {
  auto r = Server("")->classify(dir_ / "none.csv", "");
  ASSERT_FALSE(r);
  // The upload fails at open, so nothing reaches the fake, and the failure is logged.
  EXPECT_EQ(r.error().message(), "Path Error");
  EXPECT_TRUE(logs_.Logged("Failed transfer file to server: Path Error"));
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(EngineTest, GetworkloadCollectsThenClassifies) {
  const std::string data = dir_.Write("run/test.csv", "a\n");
  // The collector reports an existing file, which is then uploaded.
  fake_.Reply("collector", 200, R"({"path": ")" + data + R"("})");
  fake_.Reply("transfer", 200, "\"/srv/test.csv\"\n");
  struct Case {
    std::string workload;
    std::string want;  // result or error
    bool ok;
  };
  for (const Case& c : {Case{"database", "database", true}, Case{"", "workload is empty", false}}) {
    SCOPED_TRACE(c.want);
    fake_.Reply("classification", 200, R"({"workload_type": ")" + c.workload + R"(", "resource_limit": ""})");
    auto r = Server("")->Getworkload();
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
    // Classification is asked about the transfer reply's path.
    EXPECT_EQ(nlohmann::json::parse(fake_.Requests("classification").back().body)["data"], "/srv/test.csv");
    // Getworkload passes an empty model, so the key is left out.
    EXPECT_EQ(nlohmann::json::parse(fake_.Requests("classification").back().body).count("model"), 0u);
  }
  // A refused collection stops the chain before the upload.
  fake_.Reply("collector", 500, "");
  auto r = Server("")->Getworkload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "collect data failed");
}

TEST_F(EngineTest, GetworkloadWaitsForTheDataFile) {
  const std::string data = dir_.Write("run/test.csv", "a\n");
  fake_.Reply("collector", 200, R"({"path": ")" + data + R"("})");
  fake_.Reply("transfer", 200, "\"/srv/test.csv\"\n");
  fake_.Reply("classification", 200, R"({"workload_type": "web"})");
  auto server = Server("");

  // While the test holds the mutex, Getworkload cannot take its data turn.
  std::unique_lock held(server->data_file_mu);
  auto detection = std::async(std::launch::async, [&] { return server->Getworkload(); });
  EXPECT_EQ(detection.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Waiting happens before any request is sent.
  EXPECT_TRUE(fake_.Requests().empty()) << "no collection while another caller holds the data file";
  // Releasing the lock lets the waiting call go on and finish.
  held.unlock();
  auto r = detection.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "web");
}

// The workload detection of a call that was given up (its REST scope says so)
// stops waiting for another call's collection and collects nothing.
TEST_F(EngineTest, GetworkloadWaitsForTheDataFileOnlyWhileTheCallLives) {
  auto server = Server("");
  std::atomic<bool> gone{false};
  std::future<Result<std::string>> detection;  // joined after `held` is released
  // Declared after `detection`, so it is destroyed first: an assertion that returns early unlocks
  // the mutex before the future's destructor waits for its thread.
  std::unique_lock held(server->data_file_mu);
  detection = std::async(std::launch::async, [&] {
    // The scope belongs to the worker thread, where TakeDataTurn asks CallScope whether the call
    // is cancelled.
    http::CallScope call([&gone] { return gone.load(); });
    return server->Getworkload();
  });
  EXPECT_EQ(detection.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gone = true;
  // The two-second bound turns a wait that never ends into a failure instead of a hang.
  ASSERT_EQ(detection.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto r = detection.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "gave up waiting for another call's collection to finish: the call was cancelled or its deadline passed");
  // A call that gave up made no data file and sent no request.
  EXPECT_TRUE(fake_.Requests().empty());
}

// Each collection writes a data file of its own: made empty with mode 0600 in
// a private directory of mode 0700, unique among calls, and gone with its
// directory after the call, however it ended. A writer that comes late finds
// no directory to create the file in.
TEST_F(EngineTest, EachCollectionHasADataFileOfItsOwn) {
  struct Seen {
    std::string file;
    bool empty_file = false;
    mode_t file_mode = 0;
    mode_t dir_mode = 0;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // Records the data file as it stands while the collector request is being served; the mutex
  // guards `seen` against the fake's serving thread.
  fake_.OnRequest([&](const FakeServices::Seen& request) {
    if (request.path != "/v1/collector") return;
    Seen s;
    s.file = nlohmann::json::parse(request.body).value("file", "");
    struct stat st {};
    // lstat means a symlink in the file's place is not taken for a regular file.
    if (::lstat(s.file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      s.empty_file = st.st_size == 0;
      s.file_mode = st.st_mode & 07777;
    }
    if (::lstat(fs::path(s.file).parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      s.dir_mode = st.st_mode & 07777;
    }
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  const std::string data = dir_.Write("elsewhere/test.csv", "a\n");
  fake_.Reply("transfer", 200, "\"/srv/test.csv\"\n");
  struct Case {
    const char* what;
    int collector;
    int classification;
  };
  auto server = Server("");
  // The call succeeds, fails at collection, or fails at classification; the data directory must be
  // empty after each.
  for (const Case& c : {Case{"classified", 200, 200}, Case{"collection fails", 500, 200},
                        Case{"classification fails", 200, 500}}) {
    SCOPED_TRACE(c.what);
    fake_.Reply("collector", c.collector, R"({"path": ")" + data + R"("})");
    fake_.Reply("classification", c.classification, R"({"workload_type": "web"})");
    EXPECT_EQ(server->Getworkload().has_value(), c.collector == 200 && c.classification == 200);
    EXPECT_THAT(Entries(server->data_dir), ::testing::IsEmpty());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].file);
    const fs::path file(seen[i].file);
    // The file's directory sits directly under data_dir.
    EXPECT_EQ(file.parent_path().parent_path(), fs::path(server->data_dir));
    EXPECT_THAT(file.parent_path().filename().string(), StartsWith(std::string(kDataDirPrefix)));
    EXPECT_TRUE(seen[i].empty_file);
    EXPECT_EQ(seen[i].file_mode, 0600u);
    EXPECT_EQ(seen[i].dir_mode, 0700u);
    for (size_t j = 0; j < i; ++j) {
      // Distinct names also keep the copies uploaded under SavePath apart.
      EXPECT_NE(file.filename(), fs::path(seen[j].file).filename()) << "the uploaded copies would share a name";
    }
    // A collection that opens its file only now cannot create it.
    EXPECT_FALSE(std::ofstream(seen[i].file)) << "the late writer created the file";
  }
  EXPECT_THAT(Entries(server->data_dir), ::testing::IsEmpty());
}

// A writer that creates its file in the private directory while the call's
// clean-up runs has it removed with the directory.
TEST_F(EngineTest, DataFileTakesALateFileWithIt) {
  const std::string parent = dir_ / "late";
  auto file = DataFile::Make(parent);
  ASSERT_TRUE(file) << file.error().message();
  const std::string dir = fs::path(file->path()).parent_path();
  ::unlink(file->path().c_str());
  std::ofstream(dir + "/another.csv") << "x\n";
  std::ofstream(file->path()) << "late\n";
  { DataFile gone = std::move(*file); }
  // The destructor removes the directory with both late files, leaving nothing in the parent.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_THAT(Entries(parent), ::testing::IsEmpty());
}

TEST(FillPlaceholders, LooksUpEachNameOnceInOrder) {
  std::vector<std::string> asked;
  auto r = FillPlaceholders("{b}-{a}-{b}-{x}", [&](std::string_view name) -> Result<std::optional<std::string>> {
    asked.emplace_back(name);
    if (name == "x") return std::nullopt;
    return std::string(name) + "1";
  });
  ASSERT_TRUE(r);
  // The text is filled in one pass: b and a are looked up once and reused, and x has no value and
  // stays as written.
  EXPECT_EQ(*r, "b1-a1-b1-{x}");
  EXPECT_EQ(asked, (std::vector<std::string>{"b", "a", "x"}));

  // A name left as it is is asked for at each place, so each can be reported.
  asked.clear();
  r = FillPlaceholders("{x}{b}{x}", [&](std::string_view name) -> Result<std::optional<std::string>> {
    asked.emplace_back(name);
    if (name == "x") return std::nullopt;
    return std::string("v");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{x}v{x}");
  // Names that are left as they are get asked again at each place, while b is asked only once.
  EXPECT_EQ(asked, (std::vector<std::string>{"x", "b", "x"}));
}

}  // namespace
}  // namespace orveld::profilesvc
