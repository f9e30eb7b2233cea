/*
 * Tests the metric table by decoding each key on its own, then tests key matching with and without
 * case, type errors and the Text layout. A fixture writes two projects into a temporary directory
 * and forwards the channel's progress records to a sink that collects their names. Against that
 * fixture it checks Load, AppendObject and Save, rules that call AppendObject through the engine,
 * and the engine's errors. The last test runs the delivered rules on the delivered projects for
 * three kinds of sample.
 */
#include "common/tuning/tuning_rules.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/file.h"
#include "common/base/stream_sink.h"
#include "common/base/temp_dir_testing.h"
#include "common/log/log.h"
#include "common/log/log_capture_testing.h"

namespace orveld::tuning {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Every metric with the key it is sampled under, in field order.
constexpr std::pair<const char*, const char*> kKeys[] = {
    {"CacheMissRatio", "PERF.STAT.CACHE-MISS-RATIO"}, {"DtlbLoadMissRatio", "PERF.STAT.DTLB-LOAD-MISS-RATIO"},
    {"Ipc", "PERF.STAT.IPC"}, {"ItlbLoadMissRatio", "PERF.STAT.ITLB-LOAD-MISS-RATIO"},
    {"Migrations", "PERF.STAT.migrations"}, {"MemoryBound", "MEMORY-BOUND"}, {"Mpki", "PERF.STAT.MPKI"},
    {"Sbpc", "PERF.STAT.SBPC"}, {"Sbpi", "PERF.STAT.SBPI"}, {"StorageUtil", "STORAGE.STAT.util"},
    {"TotalUtil", "MEM.BANDWIDTH.Total_Util"}, {"AquSz", "STORAGE.STAT.aqu-sz"}, {"Cswchs", "SYS.TASKS.cswchs"},
    {"Cutil", "CPU.STAT.cutil"}, {"Errs", "NET.STAT.errs"}, {"Ifutil", "NET.STAT.ifutil"},
    {"IoBi", "MEM.VMSTAT.io.bi"}, {"IoBo", "MEM.VMSTAT.io.bo"}, {"Iowait", "CPU.STAT.iowait"},
    {"Irq", "CPU.STAT.irq"}, {"Ldavg1", "SYS.LDAVG.ldavg-1"}, {"Ldavg5", "SYS.LDAVG.ldavg-5"},
    {"MemorySwpt", "MEM.VMSTAT.memory.swpt"}, {"Nice", "CPU.STAT.nice"}, {"PlistSz", "SYS.LDAVG.plist-sz"},
    {"Procs", "SYS.TASKS.procs"}, {"ProcsB", "MEM.VMSTAT.procs.b"}, {"ProcsR", "MEM.STAT.procs.r"},
    {"RMbs", "STORAGE.STAT.rMBs"}, {"WMbs", "STORAGE.STAT.wMBs"}, {"RAwait", "STORAGE.STAT.r_await"},
    {"WAwait", "STORAGE.STAT.w_await"}, {"RareqSz", "STORAGE.STAT.rareq-sz"},
    {"WareqSz", "STORAGE.STAT.wareq-sz"}, {"Rrqm", "STORAGE.STAT.rrqm"}, {"Wrqm", "STORAGE.STAT.wrqm"},
    {"Rs", "STORAGE.STAT.rs"}, {"Ws", "STORAGE.STAT.ws"}, {"RunqSz", "SYS.LDAVG.runq-sz"},
    {"RxKbs", "NET.STAT.rxkBs"}, {"RxPcks", "NET.STAT.rxpcks"}, {"TxKbs", "NET.STAT.txkBs"},
    {"TxPcks", "NET.STAT.txpcks"}, {"Soft", "CPU.STAT.soft"}, {"Steal", "CPU.STAT.steal"},
    {"Sys", "CPU.STAT.sys"}, {"SystemCs", "MEM.VMSTAT.system.cs"}, {"SystemIn", "MEM.VMSTAT.system.in"},
    {"User", "CPU.STAT.usr"}, {"Util", "CPU.STAT.util"}, {"UtilCpu", "MEM.VMSTAT.util.cpu"},
    {"UtilSwap", "MEM.VMSTAT.util.swap"},
};

// Returns -1 for an unknown name, so a missing field cannot pass for a field left at its default
// of 0.
double FieldOf(const TuningData& d, const char* name) {
  auto v = d.Field(name);
  return v ? v->number : -1;
}

TEST(TuningDataTest, EachFieldTakesItsOwnKey) {
  // The lengths must match, or the loops below would skip metrics.
  ASSERT_EQ(TuningData::Metrics().size(), std::size(kKeys));
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    SCOPED_TRACE(kKeys[i].second);
    TuningData d;
    // A sample with one key at 7.5 must set just that field; the inner loop checks that the other
    // 51 stay 0, which catches a key wired to the wrong member or two keys sharing one member.
    ASSERT_TRUE(d.Decode(expr::Json{{kKeys[i].second, 7.5}}));
    for (std::size_t j = 0; j < std::size(kKeys); ++j) {
      EXPECT_EQ(FieldOf(d, kKeys[j].first), i == j ? 7.5 : 0) << kKeys[j].first;
    }
  }
}

TEST(TuningDataTest, KeysMatchExactlyFirstThenWithoutCase) {
  TuningData d;
  // The exact key CPU.STAT.cutil (2) beats cpu.stat.CUTIL (1) although it comes later.
  // net.stat.IFUTIL matches only without case, giving 3. MEM.VMSTAT.procs.r differs by more than
  // case and is ignored. SOMETHING.ELSE matches no field, so its text value raises no type error.
  ASSERT_TRUE(d.Decode(expr::Json{{"cpu.stat.CUTIL", 1}, {"CPU.STAT.cutil", 2}, {"net.stat.IFUTIL", 3},
                                  {"MEM.VMSTAT.procs.r", 4}, {"SOMETHING.ELSE", "text"}}));
  EXPECT_EQ(d.Cutil, 2);
  EXPECT_EQ(d.Ifutil, 3);
  EXPECT_EQ(d.ProcsR, 0);  // sampled under MEM.STAT, not MEM.VMSTAT
  EXPECT_EQ(d.Errs, 0);
  // Field compares field names with case, unlike Decode's keys.
  EXPECT_EQ(d.Field("cutil"), std::nullopt);
  EXPECT_EQ(d.Field("Nothing"), std::nullopt);
}

TEST(TuningDataTest, TextWhereANumberBelongsFails) {
  TuningData d;
  auto decoded = d.Decode(expr::Json{{"CPU.STAT.cutil", "busy"}});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "json: cannot unmarshal string into field TuningData.CPU.STAT.cutil of type float64");
  // A top-level array is no object of keys, so decoding fails.
  EXPECT_FALSE(d.Decode(expr::Json::array({1, 2})));
}

TEST(TuningDataTest, TextShowsEveryFieldByName) {
  TuningData d;
  d.CacheMissRatio = 0.25;
  d.UtilSwap = 3;
  const std::string text = d.Text();
  // Fields come in table order with single spaces, and the doubles print in short form (0.25, 0,
  // 3).
  EXPECT_THAT(text, ::testing::StartsWith("{CacheMissRatio:0.25 DtlbLoadMissRatio:0 Ipc:0 "));
  EXPECT_THAT(text, ::testing::EndsWith(" UtilCpu:0 UtilSwap:3}"));
}

// Two projects that both hold vm.swappiness, in a directory of their own,
// and a channel whose records are collected.
class TuningFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level lets Save's "data content" line reach the capture.
    log::SetLevel(log::Level::Debug);
    logs_.Start();
    // Both projects hold vm.swappiness, with different descriptions; the tests expect a.yaml to
    // load before sub/b.yaml, so "first" is the one picked.
    dir_.Write("tuning/a.yaml",
               "project: a\nobject:\n"
               "  - name: vm.swappiness\n    info:\n      desc: first\n      get: sysctl -n vm.swappiness\n"
               "      scope: [0, 100]\n      step: 10\n"
               "  - name: net.core.somaxconn\n    info:\n      desc: only a\n");
    // vm.dirty_ratio exists only in b and has a scope but no step; the Save test relies on that.
    dir_.Write("tuning/sub/b.yaml",
               "project: b\nobject:\n  - name: vm.swappiness\n    info:\n      desc: second\n"
               "  - name: vm.dirty_ratio\n    info:\n      desc: only b\n      scope: [5, 60]\n");
  }
  void TearDown() override {
    // Forwarding is finished before the log state is reset.
    forward_.Finish();
    log::ResetForTesting();
  }

  std::vector<std::string> Records() {
    // Finish comes before the read, so the sink has handled every record sent so far.
    forward_.Finish();
    return records_;
  }

  testutil::TempDir dir_{"tuning-rules-test"};
  log::LogCapture logs_;
  std::vector<std::string> records_;
  // AppendObject sends only a name, so status and description must be empty; returning true keeps
  // the sink accepting.
  StreamSink<progress::AckCheck> sink_{[this](const progress::AckCheck& m) {
    EXPECT_EQ(m.status(), "");
    EXPECT_EQ(m.description(), "");
    records_.push_back(m.name());
    return true;
  }};
  progress::AckChannel ch_;
  ForwardTask<progress::AckCheck> forward_{ch_, sink_};
  std::vector<project::YamlPrjSvr> loaded_;
  // The project under construction starts as "web" with 20 iterations and no objects.
  project::YamlPrjSvr dest_{.Project = "web", .Object = {}, .Maxiterations = 20, .Startworkload = {},
                            .Stopworkload = {}};
};

TEST_F(TuningFileTest, AppendObjectTakesTheFirstInLoadOrderAndSharesIt) {
  TuningFile file(loaded_, dest_, &ch_, dir_ / "tuning");
  ASSERT_TRUE(file.Load());
  ASSERT_EQ(loaded_.size(), 2u);

  // Found in a, found in b, found nowhere, then found in a again: three appends, because the miss
  // adds nothing and the repeat is appended a second time.
  file.AppendObject("vm.swappiness");
  file.AppendObject("vm.dirty_ratio");
  file.AppendObject("kernel.nothing");
  file.AppendObject("vm.swappiness");
  ASSERT_EQ(dest_.Object.size(), 3u);
  // Pointer equality shows that the record is shared with the loaded project.
  EXPECT_EQ(dest_.Object[0], loaded_[0].Object[0]);  // the same record, not a copy
  EXPECT_EQ(dest_.Object[0]->Info.Desc, "first");
  // b's second object is vm.dirty_ratio.
  EXPECT_EQ(dest_.Object[1], loaded_[1].Object[1]);
  EXPECT_EQ(dest_.Object[2], loaded_[0].Object[0]);
  EXPECT_THAT(Records(), ElementsAre("   appending parameter: vm.swappiness", "   appending parameter: vm.dirty_ratio",
                                     "   appending parameter: kernel.nothing, but not founded",
                                     "   appending parameter: vm.swappiness"));
  // The "append" line is logged for every call, but "find object" only when a project has the
  // name.
  EXPECT_TRUE(logs_.Logged("append kernel.nothing object to dest tuning file"));
  EXPECT_TRUE(logs_.Logged("find object: vm.dirty_ratio"));
  EXPECT_FALSE(logs_.Logged("find object: kernel.nothing"));
}

TEST_F(TuningFileTest, LoadFailsForAFileThatIsNoProject) {
  // Every file under the directory is loaded, so one file that is not YAML makes Load fail with
  // its path in the message.
  const std::string readme = dir_.Write("tuning/README", "not: [yaml");
  TuningFile file(loaded_, dest_, &ch_, dir_ / "tuning");
  auto loaded = file.Load();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("load " + readme + " faild, err: "));
}

TEST_F(TuningFileTest, SaveWritesAProjectThatLoadsBack) {
  TuningFile file(loaded_, dest_, &ch_, dir_ / "tuning");
  ASSERT_TRUE(file.Load());
  file.AppendObject("vm.swappiness");
  file.AppendObject("vm.dirty_ratio");
  const std::string path = dir_ / "tuning/web.yaml";
  ASSERT_TRUE(file.Save(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is new here, so its mode comes from Save's 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string text = ReadFile(path).value();
  EXPECT_THAT(text, HasSubstr("project: web\n"));
  EXPECT_THAT(text, HasSubstr("maxiterations: 20\n"));
  EXPECT_THAT(text, HasSubstr("scope: [0, 100]"));
  EXPECT_THAT(text, HasSubstr("scope: [5, 60]"));
  // The encoder writes an empty options list instead of leaving the key out.
  EXPECT_THAT(text, HasSubstr("options: []"));
  // Only the object with a step has the key.
  EXPECT_EQ(text.find("step:"), text.rfind("step:"));
  EXPECT_THAT(text, HasSubstr("step: 10"));

  // A longer file at the path is replaced whole.
  dir_.Write("tuning/web.yaml", std::string(8192, '#'));
  ASSERT_TRUE(file.Save(path));
  EXPECT_EQ(ReadFile(path).value(), text);
  EXPECT_TRUE(logs_.Logged("data content: project: web"));

  // The directory now also holds web.yaml, next to a and b, so the saved project is looked up by
  // name.
  auto again = project::LoadProjects(project::Loader::kGenerator, dir_ / "tuning");
  ASSERT_TRUE(again) << again.error().message();
  const project::YamlPrjSvr* web = nullptr;
  for (const auto& p : *again) {
    if (p.Project == "web") web = &p;
  }
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->Maxiterations, 20);
  ASSERT_EQ(web->Object.size(), 2u);
  EXPECT_EQ(web->Object[0]->Name, "vm.swappiness");
  EXPECT_EQ(web->Object[0]->Info.Step, 10);
  EXPECT_THAT(web->Object[0]->Info.Scope, ElementsAre(0, 100));
  EXPECT_EQ(web->Object[1]->Name, "vm.dirty_ratio");
  // A missing step reads back as 0.
  EXPECT_EQ(web->Object[1]->Info.Step, 0);
}

TEST_F(TuningFileTest, SaveFailureIsReturnedAndLogged) {
  TuningFile file(loaded_, dest_, &ch_, dir_ / "tuning");
  // The parent directory does not exist, so the open fails and its system message is returned.
  auto saved = file.Save(dir_ / "missing/web.yaml");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "open " + dir_ / "missing/web.yaml" + ": No such file or directory");
  EXPECT_TRUE(logs_.Logged("level=error"));
}

TEST_F(TuningFileTest, RulesCallAppendObjectThroughTheEngine) {
  // The rule fires because Ifutil 80 > 50. retract stops it from firing again; compare the spin
  // case in EngineErrors, which lacks it.
  const std::string rules = dir_.Write("rules.grl",
                                       "rule pick\nwhen TuningData.Ifutil > 50\nthen\n"
                                       "  TuningFile.AppendObject(\"vm.dirty_ratio\")\n  retract\nend\n");
  auto engine = NewRuleEngine(rules);
  ASSERT_TRUE(engine);
  TuningData data;
  data.Ifutil = 80;
  TuningFile file(loaded_, dest_, &ch_, dir_ / "tuning");
  ASSERT_TRUE(file.Load());
  ASSERT_TRUE(engine->AddContext("TuningData", data));
  ASSERT_TRUE(engine->AddContext("TuningFile", file));
  // A second fact under the same name is refused.
  EXPECT_EQ(engine->AddContext("TuningFile", file).error().message(),
            "fact \"TuningFile\" is already in the data context");
  ASSERT_TRUE(engine->Execute());
  ASSERT_EQ(dest_.Object.size(), 1u);
  EXPECT_EQ(dest_.Object[0]->Name, "vm.dirty_ratio");
  EXPECT_THAT(Records(), ElementsAre("   appending parameter: vm.dirty_ratio"));
}

TEST_F(TuningFileTest, EngineErrors) {
  struct Case {
    const char* rules;
    const char* error;
  } cases[] = {
      {"rule spin\nwhen TuningData.Ifutil >= 0\nthen\n  TuningFile.AppendObject(\"x\")\nend\n",
       "rules still match after 5000 cycles (rule spin would fire again)"},
      {"rule a\nwhen TuningData.Ifutil >= 0\nthen\n  TuningFile.AppendObject(1)\nend\n",
       "rule a: TuningFile.AppendObject: AppendObject takes one text argument, the parameter name"},
      {"rule a\nwhen TuningData.Ifutil >= 0\nthen\n  TuningFile.Append(\"x\")\nend\n",
       "rule a: TuningFile.Append: TuningFile has no method Append"},
      {"rule a\nwhen TuningData.Ifutil >= 0\nthen\n  TuningData.Reset()\nend\n",
       "rule a: TuningData.Reset: TuningData has no method Reset"},
      {"rule a\nwhen TuningData.NoSuchMetric >= 0\nthen\nend\n",
       "rule a: key TuningData.NoSuchMetric is not in the record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    auto engine = NewRuleEngine(dir_.Write("rules.grl", c.rules));
    ASSERT_TRUE(engine);
    TuningData data;
    std::vector<project::YamlPrjSvr> none;
    project::YamlPrjSvr dest;
    // No projects and a null channel are enough here, because every case fails or only misses.
    TuningFile file(none, dest, nullptr);
    ASSERT_TRUE(engine->AddContext("TuningData", data));
    ASSERT_TRUE(engine->AddContext("TuningFile", file));
    auto run = engine->Execute();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.error);
  }
  // A default RuleEngine has no runner.
  RuleEngine no_runner;
  EXPECT_EQ(no_runner.Execute().error().message(), "the rule engine is missing");
}

TEST_F(TuningFileTest, NoEngineForAMissingOrBrokenRuleFile) {
  EXPECT_FALSE(NewRuleEngine(dir_ / "missing.grl"));
  // The condition lacks its right operand; the log line names the file and the line.
  EXPECT_FALSE(NewRuleEngine(dir_.Write("broken.grl", "rule a\nwhen TuningData.Ifutil >\nthen\nend\n")));
  EXPECT_TRUE(logs_.Logged("broken.grl: line 2: condition: syntax error"));
}

// The delivered rules on the delivered projects, for three kinds of sample.
TEST(DeliveredRulesTest, PickParametersThatFitTheSample) {
  // Supplied by the build as the root of the source tree.
  const std::string source = ORVELD_SOURCE_DIR;
  struct Case {
    const char* name;
    expr::Json sample;
    std::vector<std::string> picked;
  } cases[] = {
      {"network-bound",
       {{"NET.STAT.ifutil", 72.5}, {"NET.STAT.rxpcks", 180000}, {"NET.STAT.txpcks", 175000},
        {"NET.STAT.rxkBs", 90000}, {"NET.STAT.txkBs", 88000}, {"CPU.STAT.util", 35}, {"STORAGE.STAT.w_await", 0.4}},
       {"net.core.rmem_max", "net.core.wmem_max", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem",
        "net.ipv4.tcp_slow_start_after_idle", "net.core.somaxconn", "net.ipv4.tcp_max_syn_backlog"}},
      {"storage-bound",
       {{"STORAGE.STAT.w_await", 48}, {"STORAGE.STAT.aqu-sz", 9.5}, {"STORAGE.STAT.util", 97},
        {"CPU.STAT.iowait", 31}, {"NET.STAT.rxpcks", 40}, {"NET.STAT.txpcks", 35}},
       {"vm.dirty_ratio", "vm.dirty_background_ratio"}},
      {"idle",
       {{"CPU.STAT.util", 1.5}, {"NET.STAT.rxpcks", 3}, {"NET.STAT.txpcks", 2}, {"STORAGE.STAT.w_await", 0.2},
        {"SYS.LDAVG.runq-sz", 0}, {"SYS.TASKS.cswchs", 150}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each case, since a fact name can be added only once per engine.
    auto engine = NewRuleEngine(source + "/data/rules/tuning_rules.grl");
    ASSERT_TRUE(engine);
    TuningData data;
    ASSERT_TRUE(data.Decode(c.sample));
    std::vector<project::YamlPrjSvr> loaded;
    project::YamlPrjSvr dest;
    std::vector<std::string> records;
    StreamSink<progress::AckCheck> sink([&](const progress::AckCheck& m) {
      records.push_back(m.name());
      return true;
    });
    progress::AckChannel ch;
    {
      // The inner scope ends the forwarding and the TuningFile before dest and records are
      // checked.
      auto forward = Forward(ch, sink);
      TuningFile file(loaded, dest, &ch, source + "/data/tuning/projects");
      ASSERT_TRUE(file.Load());
      ASSERT_TRUE(engine->AddContext("TuningData", data));
      ASSERT_TRUE(engine->AddContext("TuningFile", file));
      auto run = engine->Execute();
      ASSERT_TRUE(run) << run.error().message();
    }
    std::vector<std::string> names;
    for (const auto& o : dest.Object) names.push_back(o->Name);
    // ElementsAreArray also checks the order in which the rules appended.
    EXPECT_THAT(names, ElementsAreArray(c.picked));
    // Every name the rules pick must exist in the delivered projects, with one record per append.
    for (const std::string& r : records) EXPECT_THAT(r, Not(HasSubstr("not founded")));
    EXPECT_EQ(records.size(), c.picked.size());
  }
}

}  // namespace
}  // namespace orveld::tuning
