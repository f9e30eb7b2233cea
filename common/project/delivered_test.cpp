// The tuning projects delivered in data/tuning. Only the demo project's
// scripts run in full (against a temporary state directory); of the others
// only the get scripts run, which read the machine's settings and change none.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"
#include "common/base/text.h"
#include "common/project/project.h"

namespace orveld::project {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Project files are read from the source tree, not from an installed location.
const std::string kProjects = std::string(ORVELD_SOURCE_DIR) + "/data/tuning/projects";
// The delivered scripts name this installed path; FromSourceTree swaps in kWorkload.
const std::string kInstalledWorkload = "/usr/libexec/orveld/tuning/demo-workload";
const std::string kWorkload = std::string(ORVELD_SOURCE_DIR) + "/data/tuning/demo-workload";

std::map<std::string, YamlPrjSvr> Delivered() {
  // Keyed by project name; emplace keeps the first of two projects with the same name, which shows
  // as a size mismatch below.
  std::map<std::string, YamlPrjSvr> by_name;
  auto projects = LoadProjects(Loader::kSearch, kProjects);
  // A load failure is recorded as a test failure and an empty map is returned.
  EXPECT_TRUE(projects) << projects.error().message();
  if (projects) {
    for (auto& p : *projects) by_name.emplace(p.Project, std::move(p));
  }
  return by_name;
}

// The scripts run from the source tree instead of the installed path.
void FromSourceTree(std::string& script) {
  // Only the first occurrence is replaced.
  if (auto at = script.find(kInstalledWorkload); at != std::string::npos) {
    script.replace(at, kInstalledWorkload.size(), kWorkload);
  }
}

TEST(DeliveredProjects, AreValidForTheLoaderAndTheSearch) {
  auto projects = Delivered();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(kProjects)) {
    // One name per file, taken from the file name without its extension.
    names.insert(entry.path().stem().string());
  }
  ASSERT_EQ(projects.size(), names.size()) << "a project name is used twice";
  for (const auto& [name, p] : projects) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.contains(name)) << "file name and project name differ";
    EXPECT_GT(p.Maxiterations, 0);
    ASSERT_FALSE(p.Object.empty());
    std::set<std::string> objects;
    for (const auto& obj : p.Object) objects.insert(obj->Name);
    EXPECT_EQ(objects.size(), p.Object.size()) << "an object name is used twice";
    bool restarts = false;
    for (const auto& obj : p.Object) {
      SCOPED_TRACE(obj->Name);
      EXPECT_FALSE(obj->Info.GetScript.empty());
      EXPECT_THAT(obj->Info.SetScript, HasSubstr("$value"));
      // RestartProject reacts only to the exact text "true", so any other spelling would never
      // restart.
      EXPECT_TRUE(obj->Info.Needrestart == "true" || obj->Info.Needrestart == "false");
      restarts = restarts || obj->Info.Needrestart == "true";
      EXPECT_EQ(obj->Info.Type, "discrete");
      if (obj->Info.Dtype == "string") {
        EXPECT_FALSE(obj->Info.Options.empty());
        // Options are substituted into set scripts, so each must pass the same value check.
        for (const auto& option : obj->Info.Options)
          EXPECT_TRUE(CheckCommandValue(obj->Name, option)) << option;
      } else {
        // Proposable below depends on these rules for every knob that is not a string: an int
        // type, a two-element ascending scope and a positive step.
        EXPECT_EQ(obj->Info.Dtype, "int");
        ASSERT_EQ(obj->Info.Scope.size(), 2u);
        EXPECT_LT(obj->Info.Scope[0], obj->Info.Scope[1]);
        EXPECT_GT(obj->Info.Step, 0);
      }
      for (const auto& rel : obj->Relations) {
        // A relation reads its target from the same project's set.
        EXPECT_TRUE(objects.contains(rel->Target)) << "relation to " << rel->Target;
      }
    }
    // A project that can request a restart needs both workload commands.
    if (restarts) {
      EXPECT_FALSE(p.Startworkload.empty());
      EXPECT_FALSE(p.Stopworkload.empty());
    }
  }
  EXPECT_TRUE(projects.contains("demo"));
}

// The values the get scripts print are what a restore sets again, so each
// must pass the value check.
TEST(DeliveredProjects, GetScriptsReadTheMachinesValues) {
  for (const auto& [name, p] : Delivered()) {
    if (name == "demo") continue;
    for (const auto& obj : p.Object) {
      SCOPED_TRACE(name + " " + obj->Name);
      auto value = ExecCommand(obj->Info.GetScript);
      ASSERT_TRUE(value) << obj->Info.GetScript << ": " << value.error().message();
      // Trimmed of surrounding blanks and newlines before it is compared or checked.
      const std::string trimmed(Trim(*value));
      EXPECT_FALSE(trimmed.empty());
      EXPECT_TRUE(CheckCommandValue(obj->Name, trimmed)) << trimmed;
      // Several fields come back separated by single blanks, the way the
      // project's options write them.
      EXPECT_THAT(trimmed, ::testing::Not(HasSubstr("\t")));
      EXPECT_THAT(trimmed, ::testing::Not(HasSubstr("  ")));
    }
  }
}

// The values the search can propose for a delivered knob: its options, or
// its scope walked from the low end by its step.
std::vector<std::string> Proposable(const YamlObj& info) {
  // Worked example: scope {1.5, 5} with step 2 starts at ceil(1.5) = 2 and gives "2" and "4". A
  // scope without two ends, or a step below 1, gives no values, which the test below fails on.
  if (info.Dtype == "string") return info.Options;
  std::vector<std::string> values;
  if (info.Scope.size() != 2 || info.Step < 1) return values;
  const auto step = static_cast<std::int64_t>(info.Step);
  for (auto v = static_cast<std::int64_t>(std::ceil(info.Scope[0])); v <= info.Scope[1]; v += step) {
    values.push_back(std::to_string(v));
  }
  return values;
}

std::string SetText(const ParamMap& params) {
  std::vector<std::string> items;
  for (const auto& [name, value] : params) items.push_back(name + "=" + value);
  return Join(items, ",");
}

TEST(DeliveredProjects, TheirSearchesProposalsPassTheProposalCheck) {
  for (const auto& [name, p] : Delivered()) {
    std::vector<std::string> knobs;
    ParamMap first;
    // The lowest proposable value of every knob forms a base proposal in which exactly one knob is
    // varied at a time.
    for (const auto& obj : p.Object) {
      knobs.push_back(obj->Name);
      const std::vector<std::string> values = Proposable(obj->Info);
      ASSERT_FALSE(values.empty()) << name << " " << obj->Name;
      first[obj->Name] = values.front();
    }
    for (const auto& obj : p.Object) {
      SCOPED_TRACE(name + " " + obj->Name);
      for (const std::string& value : Proposable(obj->Info)) {
        ParamMap set = first;
        set[obj->Name] = value;
        auto r = p.CheckProposal(SetText(set), knobs);
        EXPECT_TRUE(r) << r.error().message();
      }
      // Just beside what the search proposes.
      std::vector<std::string> beside = {""};
      if (obj->Info.Dtype == "string") {
        beside.push_back("none");
      } else {
        beside.push_back(std::to_string(static_cast<std::int64_t>(std::ceil(obj->Info.Scope[0])) - 1));
        beside.push_back(std::to_string(static_cast<std::int64_t>(std::floor(obj->Info.Scope[1])) + 1));
        beside.push_back(Proposable(obj->Info).front() + ".5");
      }
      for (const std::string& value : beside) {
        ParamMap set = first;
        set[obj->Name] = value;
        EXPECT_FALSE(p.CheckProposal(SetText(set), knobs)) << value;
      }
    }
  }
}

class DemoProject : public ::testing::Test {
 protected:
  // Works on a copy of the demo project with its paths pointed into the source tree.
  void SetUp() override {
    auto projects = Delivered();
    ASSERT_TRUE(projects.contains("demo"));
    demo_ = projects.at("demo");
    FromSourceTree(demo_.Startworkload);
    FromSourceTree(demo_.Stopworkload);
    for (auto& obj : demo_.Object) {
      FromSourceTree(obj->Info.GetScript);
      FromSourceTree(obj->Info.SetScript);
    }
    // The workload keeps its state under the temporary directory given here.
    env_ = {"ORVELD_DEMO_DIR=" + state_.path() + "/state"};
  }

  std::string Benchmark() {
    auto out = ExecCommand(kWorkload + " benchmark", env_);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::string(Trim(*out)) : "";
  }

  testutil::TempDir state_;
  YamlPrjSvr demo_;
  CommandEnv env_;
};

TEST_F(DemoProject, BenchmarkReachesItsOptimumThroughSetAndRestart) {
  EXPECT_EQ(Benchmark(), "cost=464");  // threads 4, queue_depth 8, cache_mb 64
  EXPECT_FALSE(fs::exists(state_ / "state")) << "reading made the state directory";

  // The demo project asks for a restart, so both commands run and are returned.
  auto started = demo_.RestartProject(env_);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, demo_.Stopworkload + "," + demo_.Startworkload);

  const std::string best = "threads=12,queue_depth=24,cache_mb=256";
  // The proposal must pass the relations before it is set.
  ASSERT_TRUE(demo_.MatchRelations(best));
  auto set = demo_.RunSet(best, env_);
  ASSERT_TRUE(set) << set.error().message();
  // Every knob differs from its starting value, so all three set commands run, in object order.
  EXPECT_EQ(*set, kWorkload + " set threads 12," + kWorkload + " set queue_depth 24," + kWorkload +
                      " set cache_mb 256");
  // The cache size takes effect only when the workload starts again.
  EXPECT_EQ(Benchmark(), "cost=144");
  ASSERT_TRUE(demo_.RestartProject(env_));
  EXPECT_EQ(Benchmark(), "cost=0");

  // The get scripts now print the wanted values, so nothing is set and the result is empty.
  auto again = demo_.RunSet(best, env_);
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());

  ASSERT_TRUE(demo_.RunSet("threads=13,queue_depth=22,cache_mb=288", env_));
  ASSERT_TRUE(demo_.RestartProject(env_));
  EXPECT_EQ(Benchmark(), "cost=9");  // 1 + 4 + 4

  struct stat st {};
  // The state directory is private to the owner (0700) and each state file is readable and
  // writable by the owner only (0600).
  ASSERT_EQ(::stat((state_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state_ / "state/threads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DemoProject, RelationsAndScriptsRefuseWhatTheWorkloadCannotTake) {
  // The relations refuse 30 threads with a queue depth of 10 and accept 10 with 10.
  EXPECT_FALSE(demo_.MatchRelations("threads=30,queue_depth=10,cache_mb=16"));
  EXPECT_TRUE(demo_.MatchRelations("threads=10,queue_depth=10,cache_mb=16"));

  // A fractional value, a missing value, an unknown knob and an empty command each make the
  // workload exit non-zero.
  for (const std::string& bad : {std::string("set threads 1.5"), std::string("set threads"),
                                 std::string("set nothing 3"), std::string("get nothing"), std::string("")}) {
    EXPECT_FALSE(ExecCommand(kWorkload + " " + bad, env_)) << bad;
  }
  // None of the refused commands created the state directory.
  EXPECT_FALSE(fs::exists(state_ / "state"));
}

}  // namespace
}  // namespace orveld::project
