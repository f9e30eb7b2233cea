/*
 * Drives HandleCollection and HandleTraining against a temporary database, profile library,
 * diskstats file and archive directory, with one fake standing in for both the analysis and
 * training services. CollectTest::SetUp builds that world, Flag gives a request that passes every
 * check, and Collect and Train clear records_ before each call so every assertion sees only that
 * call's records. The sink records each record's name and requires status and description to stay
 * empty. Refusal cases check both the error text and that nothing was sent or posted, which fixes
 * the order in which the handler validates.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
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
#include "common/utils/locality.h"
#include "modules/server/profile/engine.h"
#include "modules/server/profile/engine_testing.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::FakeServices;

// This peer's address is one of the host addresses given in SetUp, so it counts as local.
constexpr const char* kLocalPeer = "ipv4:10.203.0.1:40494";
// Same /24 as the host, but not one of its own addresses, so this peer is refused.
constexpr const char* kRemotePeer = "ipv4:10.203.0.2:40494";

// Uses the same format as the handler's file stamp, so a test can rebuild the expected file name
// from a time it read itself.
std::string Stamp(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form gives an empty list for a directory that does not exist instead of
  // throwing.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

// A private database, profile library, diskstats (holding sda) and archive
// directory; the TCP locality check runs for a host whose addresses are
// 127.0.0.1 and 10.203.0.1; both services are one fake.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the configured service address at the fake, so both the collector and the training
    // calls land there.
    settings_.PointAt(fake_.port());
    // Debug level is needed because the training failures are only logged with Debugf.
    log::SetLevel(log::Level::Debug);
    logs_.Start();
    env_.profiles_root = dir_ / "profiles";
    env_.proc_root = dir_ / "proc";
    env_.archive_dir = dir_ / "run/orveld";
    env_.is_local = [](std::string_view peer) {
      return utils::CheckRpcIsLocalAddr(peer, "tcp", [] {
        return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1/8", "10.203.0.1/24"});
      }, utils::CallerTrust(true));
    };
    // The tests expect this include line to become the label base-net-throughput in the posted
    // data_type.
    dir_.Write("profiles/web/http.conf", "[main]\ninclude = include-base, include-net-throughput\n");
    // A profile with no include line makes the handler label data "default", as the
    // default:default case shows.
    dir_.Write("profiles/default/balanced.conf", "[sysctl]\nvm.swappiness = 10\n");
    // Holds sda and its partition sda1; the missing-disk case asks for sdz.
    dir_.Write("proc/diskstats", "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n   8       1 sda1 1 2 3 4\n");
    fs::create_directories(dir_ / "out");
    // Replaces the collection rows: row 1 uses disk, network and interval, plus an unrecognised
    // {cpu} that must survive unchanged and {disk} twice; row 2 has no placeholders.
    ASSERT_EQ(sqlstore::testing::OpenTestDatabase(
                  dir_ / "orveld.db", sqlstore::testing::Rows::kDelivered,
                  "DELETE FROM collection; INSERT INTO collection (id, name, module, purpose, metrics) VALUES "
                  "(1, 'disk', 'STORAGE', 'STAT', '--disk={disk};--nic={network};--interval={interval};{cpu};{disk}'),"
                  "(2, 'cpu', 'CPU', 'STAT', 'usr;sys');"),
              "");
    // The reply names a path other than the one asked for, so a test can show that the handler
    // reports its own path.
    fake_.Reply("collector", 200, R"({"path": "/elsewhere.csv"})");
  }
  void TearDown() override {
    // Resets logging and drops the global database engine so the next test starts with neither.
    log::ResetForTesting();
    sqlstore::globalEngine.Store(nullptr);
  }

  ::profile::CollectFlag Flag() const {
    ::profile::CollectFlag f;
    // 60 / 5 gives the 12 samples the posting test expects.
    f.set_interval(5);
    f.set_duration(60);
    // The dot and underscore pass the character check, and the name is a single path element.
    f.set_workload("nginx_1.2");
    f.set_outputpath(dir_ / "out");
    f.set_block("sda");
    // The request relies on the host having an interface named lo.
    f.set_network("lo");
    f.set_type("web");
    return f;
  }

  Result<> Collect(const ::profile::CollectFlag& f, const char* peer = kLocalPeer) {
    records_.clear();
    return HandleCollection(peer, f, sink_, env_);
  }
  Result<> Train(const std::string& data_path, const char* peer = kLocalPeer) {
    ::profile::TrainMessage m;
    m.set_datapath(data_path);
    // The training body must carry this value unchanged as outputpath.
    m.set_outputpath("/models/out");
    records_.clear();
    return HandleTraining(peer, m, sink_, env_);
  }

  testutil::TempDir dir_{"collect-test"};
  FakeServices fake_;
  config::testing::ScopedSettings settings_;
  log::LogCapture logs_;
  HandlerEnv env_;
  std::vector<std::string> records_;
  AckSink sink_{[this](const progress::AckCheck& m) {
    EXPECT_EQ(m.status(), "");
    EXPECT_EQ(m.description(), "");
    records_.push_back(m.name());
    // Returning true reports every record as delivered.
    return true;
  }};
};

TEST_F(CollectTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(::profile::CollectFlag&)> change;
    std::string want;
    // Cases that leave peer unset run as the local caller.
    const char* peer = kLocalPeer;
  };
  const std::vector<Case> cases = {
      {"remote caller, even with invalid fields",
       [](auto& f) {
         f.set_workload("a b");
         // Both fields are invalid, yet the expected error is the locality one, so the peer is
         // checked first.
         f.set_interval(0);
       },
       "the collection command can not be remotely operated", kRemotePeer},
      {"locality cannot be decided", [](auto&) {}, "failed to get rpc client ip", ""},
      {"workload named before network", [](auto& f) {
         f.set_workload("a b");
         // The handler checks fields in the order workload, output path, type, block, network, so
         // the first bad one is named.
         f.set_network("e:0");
       },
       "input:a b is invalid"},
      {"output path with a colon", [](auto& f) { f.set_outputpath("/tmp/a:b"); }, "input:/tmp/a:b is invalid"},
      {"type with a space", [](auto& f) { f.set_type("we b"); }, "input:we b is invalid"},
      {"empty block", [](auto& f) { f.set_block(""); }, "input: is invalid"},
      {"network with a semicolon", [](auto& f) { f.set_network("lo;x"); }, "input:lo;x is invalid"},
      {"interval 0", [](auto& f) { f.set_interval(0); }, "input:interval 0 is invalid, it must be greater than 0"},
      {"negative interval", [](auto& f) { f.set_interval(-5); },
       "input:interval -5 is invalid, it must be greater than 0"},
      {"overflowed duration", [](auto& f) { f.set_duration(INT64_MIN); },
       "input:duration -9223372036854775808 is invalid, it must not be negative"},
      {"duration shorter than the interval", [](auto& f) { f.set_duration(4); },
       "input:duration 4 is shorter than the interval 5, no sample would be taken"},
      {"more than a day of one-second samples",
       [](auto& f) {
         // INT64_MAX / 1 is far above the 86,400-sample bound.
         f.set_duration(INT64_MAX);
         f.set_interval(1);
       },
       "input:9223372036854775807 is invalid"},
      {"one sample over the bound",
       [](auto& f) {
         // 86,401 / 1 = 86,401, one above the bound of 86,400.
         f.set_duration(86'401);
         f.set_interval(1);
       },
       "input:86401 is invalid"},
      {"workload that climbs out of the output path",
       [](auto& f) { f.set_workload("a/../../../../../etc/cron.d/x"); },
       "invalid workload \"a/../../../../../etc/cron.d/x\": it must be a single, non-empty path element"},
      {"workload ..", [](auto& f) { f.set_workload(".."); },
       "invalid workload \"..\": it must be a single, non-empty path element"},
      {"a megabyte value is named whole", [](auto& f) { f.set_type(std::string(1 << 20, 'h') + " "); },
       "input:" + std::string(1 << 20, 'h') + "  is invalid"},
      {"unknown class", [](auto& f) { f.set_type("nope"); }, "app type nope is not exist, use define command first"},
      {"relative output path that does not exist", [](auto& f) { f.set_outputpath("data/out-not-here"); },
       "output_path data/out-not-here is not exist"},
      {"missing interface", [](auto& f) { f.set_network("nosuch0"); }, "interface nosuch0 is not exist"},
      {"missing disk", [](auto& f) { f.set_block("sdz"); }, "disk sdz is not exist"},
      {"class whose profile file is missing", [](auto& f) { f.set_type("database"); },
       "database-oltp profile is not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Flag();
    c.change(f);
    auto r = Collect(f, c.peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_THAT(records_, IsEmpty());
  }
  // No refusal, whichever check made it, may have reached the fake.
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(CollectTest, PostsTheLabelledCollection) {
  // Reading the clock before and after the call lets the file-name check accept a stamp taken on
  // either side of a second boundary.
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(Collect(Flag()));
  const std::time_t after = std::time(nullptr);

  auto seen = fake_.Requests("collector");
  ASSERT_EQ(seen.size(), 1u);
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["monitors"], nlohmann::json::parse(R"([
      {"module": "STORAGE", "purpose": "STAT", "field": "--disk=sda;--nic=lo;--interval=5;{cpu};sda"},
      {"module": "CPU", "purpose": "STAT", "field": "usr;sys"}])"));
  EXPECT_EQ(body["sample_num"], 12);
  // The handler sets no pipe, so the field is posted empty.
  EXPECT_EQ(body["pipe"], "");
  EXPECT_EQ(body["data_type"], "base-net-throughput:web");
  const std::string file = body["file"];
  EXPECT_TRUE(file == dir_ / ("out/nginx_1.2-" + Stamp(before) + ".csv") ||
              file == dir_ / ("out/nginx_1.2-" + Stamp(after) + ".csv"))
      << file;
  // Checks the shape as well, whatever second was stamped.
  EXPECT_THAT(file, MatchesRegex(".*/out/nginx_1\\.2-[0-9]{8}-[0-9]{6}\\.csv"));
  // The path asked for is reported, not the one in the reply.
  EXPECT_THAT(records_, ElementsAre("start to collect data", "generate " + file + " successfully"));

  auto lines = logs_.Lines();
  // Only row 1's single {cpu} is unknown, so there is exactly one warning for the first
  // collection.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("is not recognized") != std::string::npos; }),
            1);
  EXPECT_TRUE(logs_.Logged("level=warning msg=\"cpu is not recognized\""));
}

TEST_F(CollectTest, UnrecognisedPlaceholderIsWarnedAtEachPlace) {
  ASSERT_EQ(sqlstore::testing::OpenTestDatabase(
                dir_ / "again.db", sqlstore::testing::Rows::kDelivered,
                "DELETE FROM collection; INSERT INTO collection (id, name, module, purpose, metrics) VALUES "
                "(1, 'disk', 'STORAGE', 'STAT', '{cpu};{disk};{cpu};{mem}');"),
            "");
  ASSERT_TRUE(Collect(Flag()));
  auto body = nlohmann::json::parse(fake_.Requests("collector").back().body);
  // Each {cpu} and the {mem} stay as written, while {disk} becomes sda.
  EXPECT_EQ(body["monitors"][0]["field"], "{cpu};sda;{cpu};{mem}");
  std::vector<std::string> warned;
  for (const std::string& line : logs_.Lines()) {
    if (line.find("is not recognized") != std::string::npos) warned.push_back(line.substr(line.find("msg=")));
  }
  // One warning per occurrence, in order of appearance, not one per distinct name.
  EXPECT_THAT(warned, ElementsAre(StartsWith("msg=\"cpu is not recognized\""),
                                  StartsWith("msg=\"cpu is not recognized\""),
                                  StartsWith("msg=\"mem is not recognized\"")));
}

TEST_F(CollectTest, SampleCountAndDataType) {
  struct Case {
    std::int64_t duration, interval;
    const char* type;
    std::int64_t samples;
    const char* data_type;
  };
  // 7 / 2 truncates to 3; 5 / 5 gives 1; 86,400 / 1 is the bound itself and is accepted; INT64_MAX
  // / (INT64_MAX / 86,400) = INT64_MAX / 106,751,991,167,300 truncates to exactly 86,400.
  for (const Case& c : {Case{60, 5, "web", 12, "base-net-throughput:web"}, Case{7, 2, "web", 3, "base-net-throughput:web"},
                        Case{5, 5, "default", 1, "default:default"}, Case{86'400, 1, "web", 86'400, "base-net-throughput:web"},
                        Case{INT64_MAX, INT64_MAX / 86'400, "web", 86'400, "base-net-throughput:web"}}) {
    SCOPED_TRACE(c.duration);
    auto f = Flag();
    f.set_duration(c.duration);
    f.set_interval(c.interval);
    f.set_type(c.type);
    ASSERT_TRUE(Collect(f));
    auto body = nlohmann::json::parse(fake_.Requests("collector").back().body);
    EXPECT_EQ(body["sample_num"], c.samples);
    EXPECT_EQ(body["data_type"], c.data_type);
    // The interval placeholder is filled with the decimal interval of each case.
    EXPECT_THAT(body["monitors"][0]["field"].get<std::string>(), StartsWith("--disk=sda;--nic=lo;--interval=" +
                                                                            std::to_string(c.interval) + ";"));
  }
}

TEST_F(CollectTest, FailedCollectorRequestIsSentAndReturned) {
  // A 500 from the collector makes the handler fail after its start record was already sent.
  fake_.Reply("collector", 500, "");
  auto r = Collect(Flag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "collect data failed");
  // The failure text is both sent as a record and returned.
  EXPECT_THAT(records_, ElementsAre("start to collect data", "collect data failed"));
}

TEST_F(CollectTest, TrainingUploadsTheArchiveAndRemovesIt) {
  dir_.Write("data/a.csv", "x,y\n1,2\n");
  std::vector<std::string> during_upload;
  // Snapshots the archive directory while the upload is in flight, since the archive is gone by
  // the time the handler returns.
  fake_.OnRequest([&](const FakeServices::Seen& s) {
    if (s.path == "/v1/transfer") during_upload = Entries(env_.archive_dir);
  });
  // The transfer reply is a JSON string naming where the archive was saved; the training request
  // must use that path as datapath.
  fake_.Reply("transfer", 200, "\"/srv/training/data.tar.gz\"\n");
  fake_.Reply("training", 200, "");

  auto r = Train(dir_ / "data");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(records_, ElementsAre("training the self collect data success"));

  auto upload = fake_.Requests("transfer");
  ASSERT_EQ(upload.size(), 1u);
  auto part = upload[0].form.find("file");
  ASSERT_NE(part, upload[0].form.end());
  // The archive is named after the data directory's base name plus an eight-digit stamp.
  EXPECT_THAT(part->second.filename, MatchesRegex("data-[0-9]{8}\\.tar\\.gz"));
  EXPECT_EQ(FakeServices::Field(upload[0], "service"), "training");
  // The save path on the service is a fixed directory followed by the archive's own file name.
  EXPECT_EQ(FakeServices::Field(upload[0], "savepath"), "/etc/orveld/training/" + part->second.filename);
  EXPECT_EQ(nlohmann::json::parse(fake_.Requests("training").at(0).body),
            nlohmann::json({{"datapath", "/srv/training/data.tar.gz"},
                            {"modelpath", kModelsDir},
                            {"outputpath", "/models/out"}}));

  // The archive lay below the archive directory, which was made for it, and
  // is gone.
  ASSERT_EQ(during_upload.size(), 2u);
  EXPECT_THAT(during_upload.back(), MatchesRegex(".*/data-[0-9]{8}\\.tar\\.gz"));
  EXPECT_THAT(Entries(env_.archive_dir), IsEmpty());
  struct stat st{};
  ASSERT_EQ(::stat(env_.archive_dir.c_str(), &st), 0);
  // The archive directory the handler created may grant no permission bits beyond 0750.
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);
}

TEST_F(CollectTest, TrainingFailures) {
  dir_.Write("data/a.csv", "x\n");
  struct Case {
    const char* name;
    std::string data_path;
    int transfer_status;
    int training_status;
    std::string want;
    bool record;
    const char* peer = kLocalPeer;
  };
  // The upload failure is sent as a record, but a refused training request is only returned; the
  // remote refusal happens before any archive is made.
  const std::vector<Case> cases = {
      {"remote caller", dir_ / "data", 200, 200, "the train command can not be remotely operated", false, kRemotePeer},
      {"upload refused", dir_ / "data", 500, 200, "upload failed: status 500: \"/p\"\n", true},
      {"training refused", dir_ / "data", 200, 500, "training data failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reply("transfer", c.transfer_status, "\"/p\"\n");
    fake_.Reply("training", c.training_status, "");
    auto r = Train(c.data_path, c.peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.record) {
      EXPECT_THAT(records_, ElementsAre(c.want));
    } else {
      EXPECT_THAT(records_, IsEmpty());
    }
    // The archive is removed on every way out, including the training failure that comes after a
    // successful upload.
    EXPECT_THAT(Entries(env_.archive_dir), IsEmpty()) << "the archive is removed";
  }
  // The transfer failure also shows in the debug log.
  EXPECT_TRUE(logs_.Logged("Failed to transfer file: upload failed: status 500"));

  // An archive that cannot be made is reported and logged.
  const size_t sent = fake_.Requests().size();
  auto r = Train(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_THAT(records_, ElementsAre(r.error().message()));
  // The compress failure is logged with the data path it could not archive.
  EXPECT_TRUE(logs_.Logged("Failed to compress " + dir_ / "missing" + ": "));
  EXPECT_EQ(fake_.Requests().size(), sent);

  // A data path the system would see cut at its NUL, a special file and a
  // path too long for any file are each refused before anything is sent.
  for (const std::string& path : {dir_ / "data" + std::string("\0x", 2), std::string("/dev/zero"),
                                  "/" + std::string(1 << 20, 'd')}) {
    SCOPED_TRACE(path.substr(0, 64));
    auto bad = Train(path);
    ASSERT_FALSE(bad);
    // Even for the megabyte path, the error sent and returned stays under 1024 bytes.
    EXPECT_LT(bad.error().message().size(), 1024u);
    EXPECT_THAT(records_, ElementsAre(bad.error().message()));
    EXPECT_EQ(fake_.Requests().size(), sent);
    // A refused data path leaves nothing behind in the archive directory.
    EXPECT_THAT(Entries(env_.archive_dir), IsEmpty());
  }
}

}  // namespace
}  // namespace orveld::profilesvc
