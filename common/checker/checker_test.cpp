/*
 * Runs each checker against fixture files or against XML written into a temporary directory, and
 * compares the progress records it sends, the error it returns or the requests it makes. Init
 * tests point the settings at a local test server in SetUp and read back the requests it received.
 * RunCheck reads the channel only after Check returns and the channel is closed.
 */
#include "common/base/temp_dir_testing.h"
#include "common/checker/checker.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/settings_testing.h"
#include "common/http/test_server.h"
#include "common/log/log.h"
#include "common/models/json.h"

namespace orveld::checker {
namespace {

using http::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fixtures are read from the checker's testdata directory in the source tree.
const std::string kFixtures = std::string(ORVELD_SOURCE_DIR) + "/common/checker/testdata";

using Record = std::tuple<std::string, std::string, std::string>;  // name, status, description

struct Outcome {
  Result<> result;
  std::vector<Record> records;
};

// No ack is taken while Check runs; after Close, the loop takes the queued acks in order until Get
// yields none.
Outcome RunCheck(registry::CheckService& checker) {
  progress::AckChannel ch(64);
  Outcome out{checker.Check(&ch), {}};
  ch.Close();
  while (auto ack = ch.Get()) out.records.emplace_back(ack->name(), ack->status(), ack->description());
  return out;
}

using testutil::TempDir;

class LogCapture {
 public:
  // Sends every log line into `lines` while the capture lives; the destructor restores normal
  // logging, so later tests are not affected.
  LogCapture() {
    log::SetOutputForTesting([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { log::ResetForTesting(); }
  std::vector<std::string> lines;
};

TEST(CheckerReport, TextsOfTheDescriptionFiles) {
  struct Case {
    std::unique_ptr<HardwareChecker> checker;
    std::vector<Record> records;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<CPUInfo>(kFixtures + "/cpu_info.xml"),
                   {
                       {"cpu information:", "SUCCESS", ""},
                       // The last "enabledcores" setting counts; "TRUE" is not "true".
                       {"    cpu:0   version: Example Processor 9000  speed: 2600000000 HZ   "
                        "cores: 32",
                        "SUCCESS", ""},
                       {"    cpu:2   version: Spare  speed: 0 HZ   cores: 0", "SUCCESS", ""},
                   }});
  cases.push_back({std::make_unique<CPUTopo>(kFixtures + "/cpu_topo.xml"),
                   {
                       {"system information:", "SUCCESS", ""},
                       {"    OSRelease: 6.1.0-test-amd64", "SUCCESS", ""},
                       {"    DMIBIOSVersion: 1.2.3", "SUCCESS", ""},
                   }});
  cases.push_back({std::make_unique<NetworkTopo>(kFixtures + "/net_topo.xml"),
                   {
                       {"network information:", "SUCCESS", ""},
                       {"    name: eth0              product: 0x1572 ", "SUCCESS", ""},
                       {"    name: enp94s0f0np0      product: 0x1017 ", "SUCCESS", ""},
                       {"    name: veth-test         product: virtual ", "SUCCESS", ""},
                   }});
  // The fixture's eight modules pass both the count test and the half-against-half comparison, so
  // the single record is the success line.
  cases.push_back({std::make_unique<MemTopo>(kFixtures + "/mem_topo.xml", true),
                   {
                       {"memory", "SUCCESS", "memory num is 8, memory interpolation is correct"},
                   }});
  for (auto& c : cases) {
    SCOPED_TRACE(c.checker->Path);
    Outcome out = RunCheck(*c.checker);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_THAT(out.records, ElementsAreArray(c.records));
  }
}

// Wraps the slots in one <memorys> element, with one <children> element for each slot holding its
// slot text and size.
std::string MemoryXml(const std::vector<std::pair<std::string, long long>>& slots) {
  std::string xml = "<topology><memorys><id>memory</id><physid>0</physid>";
  for (const auto& [slot, size] : slots) {
    xml += fmt::format("<children><class>memory</class><claimed>true</claimed><slot>{}</slot>"
                       "<size>{}</size><width>72</width><clock>0</clock></children>",
                       slot, size);
  }
  return xml + "</memorys></topology>";
}

// Slots "DIMM<socket><channel><position> CPU<socket>" for the given places.
std::vector<std::pair<std::string, long long>> Grid(int sockets, int channels, int positions,
                                                     auto populated) {
  std::vector<std::pair<std::string, long long>> slots;
  for (int a = 0; a < sockets; ++a)
    for (int b = 0; b < channels; ++b)
      for (int c = 0; c < positions; ++c)
        slots.emplace_back(fmt::format("DIMM{}{}{} CPU{}", a, b, c, a),
                           populated(a, b, c) ? 17179869184LL : 0);
  return slots;
}

TEST(CheckerMemory, BalanceOfTheSlotGrid) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, long long>> slots;
    std::string status;
    std::string description;
  };
  // The lambda below takes `six` by reference and marks the first six places in Grid's order:
  // socket 0, channels 0 to 2, both positions; 6 is not a multiple of the 4 channels.
  int six = 0;
  // "an empty slot widens the grid" makes a two-place grid with only place 0 filled, so the halves
  // differ. In "unmatched modules count but mark nothing", two empty matched slots make a
  // two-place grid and two unmatched modules fill its count. "DIMM_A1 CPU123 bank" gives a
  // 24-place grid with 3 channels, and 1 module is not a multiple of 3.
  const std::vector<Case> cases = {
      {"no slot matches, one module", {{"NODE 0", 1}}, "SUCCESS",
       "memory num is 1, the memory slot is full"},
      {"no slot matches, no module", {{"NODE 0", 0}}, "SUCCESS",
       "memory num is 0, memory interpolation is correct"},
      {"no slots at all", {}, "SUCCESS", "memory num is 0, memory interpolation is correct"},
      {"16 of 16", Grid(2, 4, 2, [](int, int, int) { return true; }), "SUCCESS",
       "memory num is 16, the memory slot is full"},
      {"8 on the same places of both sockets", Grid(2, 4, 2, [](int, int, int c) { return c == 0; }),
       "SUCCESS", "memory num is 8, memory interpolation is correct"},
      {"8 on the first socket", Grid(2, 4, 2, [](int a, int, int) { return a == 0; }), "SUGGEST",
       "memory location is not balanced, recommand to balance memory location"},
      {"6 modules", Grid(2, 4, 2, [&six](int, int, int) { return six++ < 6; }), "SUGGEST",
       "memory num is 6, not recommend, recommand 8,16 or 32"},
      {"an empty slot widens the grid",
       {{"DIMM000 CPU0", 1}, {"DIMM001 CPU0", 0}}, "SUGGEST",
       "memory location is not balanced, recommand to balance memory location"},
      {"unmatched modules count but mark nothing",
       {{"NODE 0", 1}, {"NODE 1", 1}, {"DIMM000 ", 0}, {"DIMM100 ", 0}}, "SUCCESS",
       "memory num is 2, the memory slot is full"},
      {"the digits may follow other text", {{"DIMM_A1 CPU123 bank", 1}}, "SUGGEST",
       "memory num is 1, not recommend, recommand 8,16 or 32"},
      {"the first three digits before white space", {{"DIMM0001 x", 1}}, "SUGGEST",
       "memory location is not balanced, recommand to balance memory location"},
      {"the digits must be on the line of DIMM", {{"DIMM\n123 ", 1}}, "SUCCESS",
       "memory num is 1, the memory slot is full"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file and builds a new checker to read it, so no case sees
    // another case's slots.
    MemTopo checker(dir.Write("mem_topo.xml", MemoryXml(c.slots)), true);
    Outcome out = RunCheck(checker);
    ASSERT_TRUE(out.result) << out.result.error().message();
    // Each case sends exactly one record, named "memory".
    EXPECT_THAT(out.records, ElementsAre(Record{"memory", c.status, c.description}));
  }
}

// Every malformed file fails while it is parsed, before the checker sends its first record.
TEST(CheckerReport, BadFilesFailBeforeAnythingIsSent) {
  TempDir dir;
  struct Case {
    const char* name;
    std::unique_ptr<HardwareChecker> checker;
    std::string error_part;
  };
  std::vector<Case> cases;
  cases.push_back({"missing", std::make_unique<CPUInfo>(dir.path() + "/none.xml"), "is not exist"});
  cases.push_back({"not XML", std::make_unique<CPUTopo>(dir.Write("a.xml", "not xml <")), "XML"});
  // An empty error_part matches any message, so this row only checks that an empty file fails.
  cases.push_back({"empty", std::make_unique<NetworkTopo>(dir.Write("b.xml", "")), ""});
  cases.push_back({"speed not a number",
                   std::make_unique<CPUInfo>(dir.Write(
                       "c.xml", "<list><node id=\"cpu:0\"><size>fast</size></node></list>")),
                   "parsing \"fast\": invalid syntax"});
  cases.push_back({"claimed not a boolean",
                   std::make_unique<MemTopo>(
                       dir.Write("d.xml",
                                 "<topology><memorys><children><claimed>maybe</claimed>"
                                 "</children></memorys></topology>"),
                       true),
                   "parsing \"maybe\": invalid syntax"});
  cases.push_back({"width not a number",
                   std::make_unique<MemTopo>(
                       dir.Write("e.xml",
                                 "<topology><memorys><children><width>7.5</width></children>"
                                 "</memorys></topology>"),
                       true),
                   "parsing \"7.5\": invalid syntax"});
  // The network decoder is expected to name the root element it wanted and the one it found.
  cases.push_back({"network root", std::make_unique<NetworkTopo>(dir.Write("f.xml", "<list/>")),
                   "expected element type <topology> but have <list>"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunCheck(*c.checker);
    ASSERT_FALSE(out.result);
    EXPECT_THAT(out.result.error().message(), HasSubstr(c.error_part));
    EXPECT_THAT(out.records, IsEmpty());
  }
}

// With a null channel, Check still parses the file, logs the module count and returns errors as
// usual.
TEST(CheckerReport, WithoutAChannelTheFileIsStillRead) {
  LogCapture log;
  MemTopo mem(kFixtures + "/mem_topo.xml", true);
  EXPECT_TRUE(mem.Check(nullptr));
  // The captured line is in key-value form, with the message under msg.
  EXPECT_THAT(log.lines, ElementsAre(HasSubstr("msg=\"memory total num is : 8\"")));

  TempDir dir;
  CPUInfo bad(dir.Write("cpu.xml", "<list><node><size>x</size></node></list>"));
  EXPECT_FALSE(bad.Check(nullptr));
  // A missing file fails even without a channel.
  EXPECT_FALSE(CPUTopo(dir.path() + "/none.xml").Check(nullptr));
}

class CheckerInitTest : public ::testing::Test {
 protected:
  // Points the settings at the test server's port before each test, so Init's requests reach
  // `service_`.
  void SetUp() override { settings_.PointAt(service_.port()); }
  config::testing::ScopedSettings settings_;
  TestServer service_;
  TempDir dir_;
};

// None of the files exists, so each Init sends exactly one GET to /v1/monitor. The body holds the
// module and purpose in upper case, the format "xml", the checker's path and an empty "para".
TEST_F(CheckerInitTest, MissingFileIsWrittenByTheAnalysisService) {
  struct Case {
    std::unique_ptr<HardwareChecker> checker;
    const char* module;
    const char* purpose;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<CPUInfo>(dir_.path() + "/cpu_info.xml"), "CPU", "INFO"});
  cases.push_back({std::make_unique<CPUTopo>(dir_.path() + "/cpu_topo.xml"), "CPU", "TOPO"});
  cases.push_back({std::make_unique<MemTopo>(dir_.path() + "/mem_topo.xml", true), "MEM", "TOPO"});
  cases.push_back({std::make_unique<NetworkTopo>(dir_.path() + "/net_topo.xml"), "NET", "TOPO"});
  // A reply with status "OK" is a success; its value is not checked.
  service_.SetReply(200, R"({"status":"OK","value":"ignored"})");
  for (auto& c : cases) {
    SCOPED_TRACE(c.checker->Path);
    const size_t before = service_.Requests().size();
    ASSERT_TRUE(c.checker->Init());
    auto requests = service_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().path, "/v1/monitor");
    EXPECT_EQ(requests.back().body,
              models::Json({{"module", c.module},
                            {"purpose", c.purpose},
                            {"fmt", "xml"},
                            {"path", c.checker->Path},
                            {"para", ""}})
                  .dump());
  }
}

TEST_F(CheckerInitTest, ExistingFileIsLeftAlone) {
  CPUTopo checker(dir_.Write("cpu_topo.xml", "<topology/>"));
  service_.SetReply(500, "{}");
  // The service is set to fail, so a request would make Init fail; none is made.
  EXPECT_TRUE(checker.Init());
  EXPECT_THAT(service_.Requests(), IsEmpty());
}

TEST_F(CheckerInitTest, ServiceErrorsAreReturned) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {500, "{}", "connect to monitor service failed"},
      {200, R"({"status":"FAILED","value":"write /x failed: 100%"})", "write /x failed: 100%"},
  };
  // The file never appears, so each Init asks again. A 500 reply gives a fixed message, and a
  // "FAILED" status gives its value as the message, with the '%' unchanged.
  MemTopo checker(dir_.path() + "/mem_topo.xml", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    service_.SetReply(c.status, c.body);
    auto r = checker.Init();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A path that cannot be looked up fails before anything is asked.
  const size_t asked = service_.Requests().size();
  // A path below a regular file cannot be looked up, so Init fails with "not a directory" and
  // sends nothing.
  NetworkTopo below_file(dir_.Write("plain", "x") + "/net_topo.xml");
  auto r = below_file.Init();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not a directory"));
  EXPECT_EQ(service_.Requests().size(), asked);
}

TEST(CheckerRegistration, FourCheckersInOrder) {
  registry::CheckerList list;
  // The trailing slash of the directory gives a single separator in each path.
  RegisterCheckers(list, "/srv/hw/");
  auto services = list.Services();
  ASSERT_EQ(services.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, bool>> expected = {
      {"cpu_info", "/srv/hw/cpu_info.xml", false},
      {"cpu_topo", "/srv/hw/cpu_topo.xml", false},
      {"mem_topo", "/srv/hw/mem_topo.xml", true},
      {"net_topo", "/srv/hw/net_topo.xml", false},
  };
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& [name, path, disabled] = expected[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(services[i]->Name, name);
    auto* checker = dynamic_cast<HardwareChecker*>(services[i]->Instance.get());
    ASSERT_NE(checker, nullptr);
    EXPECT_EQ(checker->Path, path);
    // Only mem_topo is offered as disabled.
    EXPECT_EQ(registry::IsCheckDisabled(*checker), disabled);
  }
}

}  // namespace
}  // namespace orveld::checker
