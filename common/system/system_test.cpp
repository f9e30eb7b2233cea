/*
 * Tests System against fixture files, temporary files and a fake analysis service. SystemTest
 * points the REST settings at a recording TestServer whose single reply answers every request, and
 * it collects log lines in log_. Request bodies are compared with JSON built by MonitorBody and
 * SettingBody. SplitService gives the monitor and settings resources separate replies, so a test
 * can fail only the isolated-CPU step. Tests of GetSystem call ResetSystemForTesting at start and
 * end because the System they use is shared by the whole process.
 */
#include "common/base/temp_dir_testing.h"
#include "common/system/system.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/settings_testing.h"
#include "common/http/test_server.h"
#include "common/log/log.h"
#include "common/models/json.h"
#include "common/utils/parse.h"

namespace orveld::system {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using http::testing::TestServer;

// Source-tree directory holding the mem_numa.raw and net_topo.xml files that Init's requests name.
const std::string kFixtures = std::string(ORVELD_SOURCE_DIR) + "/common/checker/testdata";

// A service reply body; the status word decides success, and on failure the value becomes the
// error text.
std::string Reply(std::string_view status, std::string_view value) {
  return models::Json{{"status", status}, {"value", value}}.dump();
}

// The expected body of a monitor request, built the same way as the real one so whole strings can
// be compared.
std::string MonitorBody(std::string_view module, std::string_view purpose, std::string_view fmt,
                        std::string_view path, std::string_view para) {
  return models::Json{{"module", module}, {"purpose", purpose}, {"fmt", fmt},
                      {"path", path},     {"para", para}}
      .dump();
}

// The expected body of a settings query, which always carries an empty value.
std::string SettingBody(std::string_view section, std::string_view key) {
  return models::Json{{"section", section}, {"key", key}, {"value", ""}}.dump();
}

using testutil::TempDir;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the REST client at one recording fake of the analysis service and
// captures the log.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.PointAt(service_.port());
    log::SetOutputForTesting([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { log::ResetForTesting(); }

  // Bodies of every request the fake received, in arrival order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& r : service_.Requests()) out.push_back(r.body);
    return out;
  }

  config::testing::ScopedSettings settings_;
  TestServer service_;
  std::vector<std::string> log_;
};

TEST(SystemFiles, NumaListsOneEntryPerNodeLine) {
  System sys;
  ASSERT_TRUE(sys.LoadNuma(kFixtures + "/mem_numa.raw"));
  // Node ids come back in ascending order because numa_ is a map.
  EXPECT_THAT(sys.GetNuma(), ElementsAre(0, 1));
  EXPECT_THAT(sys.GetCPU(0), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(sys.GetCPU(1), ElementsAre(4, 5, 6, 7));
  EXPECT_THAT(sys.GetCPU(2), IsEmpty());
  EXPECT_THAT(sys.GetAllCPU(), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));

  TempDir dir;
  // Each line exercises one rule: a repeated id replaces the earlier entry, colons may sit on
  // either side of cpus, a non-numeric id or CPU counts as 0, tabs and a trailing carriage return
  // still split into fields, and "cpu:" is not "cpus" so node 6 is skipped.
  const std::string odd = dir.Write("numa.raw",
                                    "node 3 cpus: 8 9\n"
                                    "node 3 :cpus 10 x 11\n"   // replaces the line above
                                    "node y cpus: 12\n"        // a bad id counts as 0
                                    "node\t5  cpus:\t13\r\n"
                                    "node 6 cpu: 14\n");
  System other;
  ASSERT_TRUE(other.LoadNuma(odd));
  EXPECT_THAT(other.GetNuma(), ElementsAre(0, 3, 5));
  EXPECT_THAT(other.GetCPU(3), ElementsAre(10, 0, 11));
  EXPECT_THAT(other.GetCPU(0), ElementsAre(12));
  EXPECT_THAT(other.GetCPU(5), ElementsAre(13));

  // A missing file fails with the read error and names the path.
  auto missing = other.LoadNuma(dir.path() + "/none.raw");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/none.raw: no such file or directory");
}

TEST(SystemFiles, NetworkDevicesFallBackToTheChildName) {
  System sys;
  ASSERT_TRUE(sys.LoadNics(kFixtures + "/net_topo.xml"));
  EXPECT_THAT(sys.GetNICs(), ElementsAre("eth0", "enp94s0f0np0", "veth-test"));

  NetworkTopo topo;
  ASSERT_TRUE(utils::ParseFile(kFixtures + "/net_topo.xml", "xml", topo));
  ASSERT_EQ(topo.Networks.size(), 3u);
  EXPECT_EQ(topo.Networks[0].Vendor, "0x8086");
  EXPECT_EQ(topo.Networks[0].Product, "0x1572");
  EXPECT_EQ(topo.Networks[1].NetChild.Name, "enp94s0f0np0");
  EXPECT_EQ(topo.Networks[2].NetChild.Claimed, "false");
  EXPECT_EQ(topo.Networks[2].NetChild.Class, "network");

  TempDir dir;
  // A wrong root name, an unclosed element and an empty document must each fail and leave no
  // device names behind.
  for (const char* bad : {"<list><networks/></list>", "<topology><networks>", ""}) {
    SCOPED_TRACE(bad);
    System s;
    EXPECT_FALSE(s.LoadNics(dir.Write("bad.xml", bad)));
    EXPECT_THAT(s.GetNICs(), IsEmpty());
  }
}

TEST_F(SystemTest, InitAsksForTheFilesThenReadsThem) {
  // This one reply answers all three requests. The monitor steps only need OK, and the isolcpus
  // step parses the value: 2; 4,5,6; nothing for 7-5; 9; a skipped 1-2-3; and 0 for x.
  service_.SetReply(200, Reply("OK", "2,4-6,7-5,9-9,1-2-3,x"));
  // The fake writes no files, so the data directory must already hold both fixtures.
  System sys(kFixtures);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(sys.Init());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "isolCPUSlice: [2 4-6 7-5 9-9 1-2-3 x]\n");

  // The request order matches the order of the steps in Init.
  EXPECT_THAT(Bodies(),
              ElementsAre(MonitorBody("MEM", "NUMA", "raw", kFixtures + "/mem_numa.raw", ""),
                          MonitorBody("NET", "TOPO", "xml", kFixtures + "/net_topo.xml", ""),
                          SettingBody("bootloader.cmdline", "isolcpus")));
  EXPECT_THAT(sys.GetNuma(), ElementsAre(0, 1));
  EXPECT_THAT(sys.GetNICs(), ElementsAre("eth0", "enp94s0f0np0", "veth-test"));
  // A piece that is not a number stands for 0; a reversed range adds nothing.
  EXPECT_THAT(sys.GetIsolatedCPU(), ElementsAre(2, 4, 5, 6, 9, 0));
}

TEST_F(SystemTest, IsolatedCpuValues) {
  struct Case {
    std::string value;
    std::vector<int> isolated;
  };
  // Blank text trims to nothing; a trailing newline is trimmed; in the last case 6-4 is reversed
  // and 1--2 has a second dash, so both add nothing.
  const std::vector<Case> cases = {
      {" \t\n", {}},
      {"3", {3}},
      {"0-2,8\n", {0, 1, 2, 8}},
      {"5-5", {5}},
      {"6-4,1--2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    service_.SetReply(200, Reply("OK", c.value));
    System sys;
    ::testing::internal::CaptureStdout();
    // LoadIsolcpus prints its pieces, so stdout is captured to keep test output clean.
    ASSERT_TRUE(sys.LoadIsolcpus());
    ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(sys.GetIsolatedCPU(), ElementsAreArray(c.isolated));
  }
}

TEST_F(SystemTest, InitStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string data_dir;
    std::string error;
    size_t requests;
  };
  TempDir empty;
  // Each case fails at the first step, so exactly one request is made. In the third, the service
  // answers OK but the empty directory holds no file, so the read fails.
  const std::vector<Case> cases = {
      {"monitor refused", 500, "{}", kFixtures, "connect to monitor service failed", 1},
      {"monitor status", 200, Reply("FAILED", "format raw is not supported"), kFixtures,
       "format raw is not supported", 1},
      {"file not written", 200, Reply("OK", ""), empty.path(),
       "open " + empty.path() + "/mem_numa.raw: no such file or directory", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case makes each request count start at zero.
    TestServer service;
    settings_.PointAt(service.port());
    service.SetReply(c.status, c.body);
    System sys(c.data_dir);
    auto r = sys.Init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(service.Requests().size(), c.requests);
  }
}

// The analysis service with a monitor resource that always answers and a
// settings resource whose reply a test sets; counts the requests of each.
class SplitService {
 public:
  // Binds a free loopback port, serves on its own thread and waits until the server runs before
  // pointing the settings at it.
  SplitService() {
    server_.Get("/v1/monitor", [this](const httplib::Request&, httplib::Response& res) {
      ++monitor_;
      res.set_content(Reply("OK", ""), "application/json");
    });
    server_.Get("/v1/setting", [this](const httplib::Request&, httplib::Response& res) {
      ++setting_;
      std::lock_guard lock(mu_);
      res.set_content(setting_reply_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    settings_.PointAt(std::to_string(port_));
  }
  // Stops the server before joining, otherwise the listen loop would never return.
  ~SplitService() {
    server_.stop();
    serving_.join();
  }

  void SetSettingReply(std::string body) {
    std::lock_guard lock(mu_);
    setting_reply_ = std::move(body);
  }
  int monitor() const { return monitor_; }
  int setting() const { return setting_; }

 private:
  config::testing::ScopedSettings settings_;
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mu_;
  std::string setting_reply_ = Reply("OK", "");
  // Atomic because the handlers run on the server thread while the test reads the counts.
  std::atomic<int> monitor_{0};
  std::atomic<int> setting_{0};
};

TEST_F(SystemTest, InitFailsOnTheIsolatedCpuQuery) {
  // The settings resource answers with a status word it does not know.
  SplitService service;
  service.SetSettingReply(Reply("ok", "1"));
  System sys(kFixtures);
  auto r = sys.Init();
  ASSERT_FALSE(r);
  // The unknown status turns the value into the error text.
  EXPECT_EQ(r.error().message(), "error: 1");
  // The two monitor steps succeeded, but the third did not, so the object is incomplete.
  EXPECT_FALSE(sys.Complete());
}

TEST_F(SystemTest, GetSystemKeepsWhatItLoadedAndRetriesOnlyWhatFailed) {
  SplitService service;
  // A zero interval lets every call retry immediately.
  ResetSystemForTesting(kFixtures, "", std::chrono::milliseconds(0));
  service.SetSettingReply(Reply("ok", "1"));
  // The call that creates the object fails on the settings step and returns nullptr after two
  // monitor requests and one settings request.
  EXPECT_EQ(GetSystem(), nullptr);
  EXPECT_THAT(log_, testing::Contains(HasSubstr("error: 1")));
  EXPECT_EQ(service.monitor(), 2);
  EXPECT_EQ(service.setting(), 1);

  // The description files stay read; only the isolated CPUs are asked again.
  System* sys = GetSystem();
  ASSERT_NE(sys, nullptr);
  EXPECT_THAT(sys->GetNuma(), ElementsAre(0, 1));
  EXPECT_THAT(sys->GetNICs(), ElementsAre("eth0", "enp94s0f0np0", "veth-test"));
  EXPECT_THAT(sys->GetIsolatedCPU(), IsEmpty());
  EXPECT_EQ(service.monitor(), 2);
  // Only the settings count rises: the retry began at the failed step.
  EXPECT_EQ(service.setting(), 2);

  service.SetSettingReply(Reply("OK", "3"));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(GetSystem(), sys);
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(sys->GetIsolatedCPU(), ElementsAre(3));
  EXPECT_TRUE(sys->Complete());

  // Complete facts are never asked for again.
  service.SetSettingReply(Reply("ok", "1"));
  // A complete object makes no request; the settings count stays at 3 although the reply would now
  // fail.
  EXPECT_EQ(GetSystem(), sys);
  EXPECT_EQ(service.monitor(), 2);
  EXPECT_EQ(service.setting(), 3);
  EXPECT_THAT(sys->GetNuma(), ElementsAre(0, 1));
  // Restores the default singleton so later tests make their own.
  ResetSystemForTesting();
}

TEST_F(SystemTest, GetSystemRetriesNoSoonerThanTheInterval) {
  // An hour-long interval means no retry can happen within this test.
  ResetSystemForTesting(kFixtures, "", std::chrono::hours(1));
  service_.SetReply(500, "{}");
  // The refused first step fails the creating call after a single request.
  EXPECT_EQ(GetSystem(), nullptr);
  EXPECT_THAT(log_, testing::Contains(HasSubstr("connect to monitor service failed")));

  // The placement task asks many times per tick; within the interval the
  // object is returned as it is and the service is not asked.
  service_.SetReply(200, Reply("OK", "3"));
  // This call is within the interval, so the incomplete object comes back with no request, even
  // though the reply would now succeed.
  System* sys = GetSystem();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(GetSystem(), sys);
  EXPECT_EQ(service_.Requests().size(), 1u);
  EXPECT_THAT(sys->GetNuma(), IsEmpty());
  EXPECT_FALSE(sys->Complete());
  ResetSystemForTesting();
}

TEST_F(SystemTest, InterruptListsOfADevice) {
  struct Case {
    std::string value;
    std::vector<int> irqs;
  };
  // Hex and words are not decimal ints and are dropped; blank text gives no interrupts.
  const std::vector<Case> cases = {
      {"24 25 26", {24, 25, 26}},
      {"   ", {}},
      {"24  25\n", {24, 25}},
      {"24\t0x1a 26 x\n", {24, 26}},
  };
  System sys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    service_.SetReply(200, Reply("OK", c.value));
    EXPECT_THAT(sys.GetIrq("eth0"), ElementsAreArray(c.irqs));
  }
  // The device name travels in para as ";--nic=eth0".
  EXPECT_EQ(service_.Requests().back().body,
            MonitorBody("SYS", "INTERRUPTS", "raw", "", ";--nic=eth0"));
  service_.SetReply(200, Reply("OK", "1 2"));
  EXPECT_THAT(sys.GetAllIrq(), ElementsAre(1, 2));
  EXPECT_EQ(service_.Requests().back().body, MonitorBody("SYS", "INTERRUPTS", "raw", "", ""));

  // A FAILED status turns its value into the error of LoadIrqs, and GetIrq turns that error into
  // an empty list.
  service_.SetReply(200, Reply("FAILED", "interface eth9 is not exist"));
  auto failed = sys.LoadIrqs("eth9");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "interface eth9 is not exist");
  EXPECT_THAT(sys.GetIrq("eth9"), IsEmpty());
}

TEST_F(SystemTest, DeviceNumaNode) {
  struct Case {
    int status;
    std::string body;
    int node;
  };
  // A reported -1 is indistinguishable from every failure case.
  const std::vector<Case> cases = {
      {200, Reply("OK", "1"), 1},
      {200, Reply("OK", "-1"), -1},
      {200, Reply("OK", "one"), -1},
      {200, Reply("ERROR", "0"), -1},
      {404, "{}", -1},
  };
  System sys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_.SetReply(c.status, c.body);
    EXPECT_EQ(sys.GetDeviceNuma("eth0"), c.node);
  }
  EXPECT_EQ(service_.Requests().back().body,
            SettingBody("sysfs.sysfs", "class/net/eth0/device/numa_node"));
}

TEST_F(SystemTest, InterruptAffinityUnderTheProcRoot) {
  TempDir proc;
  // Interrupt 24 names one CPU, 25 a range, 27 a list, and 26 has no file; only 24 is readable as
  // a single CPU.
  proc.Write("irq/24/smp_affinity_list", "3\n");
  proc.Write("irq/25/smp_affinity_list", "0-3\n");
  proc.Write("irq/27/smp_affinity_list", "2,5\n");
  // The data directory is unused by affinity calls, so it is left empty.
  System sys("", proc.path());

  EXPECT_EQ(sys.GetIrqAffinity(24), 3);
  for (int irq : {25, 26, 27}) {
    SCOPED_TRACE(irq);
    log_.clear();
    EXPECT_EQ(sys.GetIrqAffinity(irq), -1);
    const std::string path = fmt::format("{}/irq/{}/smp_affinity_list", proc.path(), irq);
    ASSERT_EQ(log_.size(), 1u);
    // The message ends in a newline, which appears escaped in the formatted log line.
    EXPECT_THAT(log_[0], HasSubstr("level=error msg=\"get cpuId from " + path + " failed\\n\""));
  }

  ASSERT_TRUE(sys.SetIrqAffinity(24, 5));
  EXPECT_EQ(sys.GetIrqAffinity(24), 5);
  ASSERT_TRUE(sys.SetIrqAffinity(24, 12));
  // The file holds the CPU number with no trailing newline.
  EXPECT_EQ(ReadText(proc.path() + "/irq/24/smp_affinity_list"), "12");
  // A missing interrupt is not created.
  EXPECT_FALSE(sys.SetIrqAffinity(26, 1));
  EXPECT_FALSE(std::filesystem::exists(proc.path() + "/irq/26"));
}

TEST_F(SystemTest, PidsOfAName) {
  struct Case {
    std::string value;
    std::vector<int> pids;
  };
  // Non-numeric, zero and negative pieces are dropped; an empty value gives no pids.
  const std::vector<Case> cases = {
      {" 12 34\n56 ", {12, 34, 56}},
      {"", {}},
      {"12 abc 0 -3 7", {12, 7}},
  };
  System sys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    service_.SetReply(200, Reply("OK", c.value));
    EXPECT_THAT(sys.GetPids("mysqld"), ElementsAreArray(c.pids));
  }
  EXPECT_EQ(service_.Requests().back().body, SettingBody("affinity.processid", "mysqld"));

  log_.clear();
  service_.SetReply(200, Reply("UNKNOWN", "no such process"));
  EXPECT_THAT(sys.GetPids("mysqld"), IsEmpty());
  // The failed query is logged as "error: " followed by the value, and an empty list is returned.
  EXPECT_THAT(log_, testing::Contains(HasSubstr("msg=\"error: no such process\"")));
}

}  // namespace
}  // namespace orveld::system
