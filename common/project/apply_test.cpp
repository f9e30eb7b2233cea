/*
 * Tests the project layer: splitting a set of name=value items, the check that stops a value from
 * changing the shell command it is put into, running shell commands, and the project methods that
 * apply a set, check an optimizer's proposal, test relations, restart the workload and merge
 * projects. The fixture gives each object get and set scripts that append to a journal file in a
 * temporary directory, so a test reads back which scripts ran and in what order. RunSet is
 * expected to visit objects in list order, run the get script first, run the set script only when
 * the wanted value differs, and stop at the first failure.
 */
#include "common/project/project.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"
#include "common/base/text.h"
#include "common/log/log_capture_testing.h"

namespace orveld::project {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads the file without its newlines; a file that does not exist gives an empty vector, because
// the stream fails on the first getline.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fields go in the order type, target, value, src_name; the cases below use value as the target's
// wanted value for "rely_on" and "depend_on", and src_name as the text $name takes when a
// "depend_on" matches.
std::shared_ptr<RelationShip> Rel(std::string type, std::string target, std::string value = "",
                                  std::string src_name = "") {
  return std::make_shared<RelationShip>(
      RelationShip{std::move(type), std::move(target), std::move(value), std::move(src_name)});
}

// A project whose scripts record into a journal file which of them ran:
// the get script of object N appends "get N" and prints `current`, the set
// script appends "set N <value>" unless the test gives its own.
class ProjectFixture : public ::testing::Test {
 protected:
  // The file only appears once some script appends to it, so its absence proves that no script
  // ran.
  std::string journal() const { return tmp_ / "journal"; }

  std::shared_ptr<YamlPrjObj> Add(const std::string& name, const std::string& current = "",
                                  const std::string& set = "") {
    auto obj = std::make_shared<YamlPrjObj>();
    obj->Name = name;
    // The get script prints `current` inside single quotes, so its output is that text plus a
    // newline; "1" prints "1\n" and still counts as equal to a wanted "1".
    obj->Info.GetScript = "echo get " + name + " >> " + journal() + "; echo '" + current + "'";
    // The default set script leaves $value for RunSet to substitute; an empty value leaves two
    // blanks, as in "echo set a  >> ...".
    obj->Info.SetScript = set.empty() ? "echo set " + name + " $value >> " + journal() : set;
    // List order is the order RunSet visits, runs scripts in and joins commands in.
    project_.Object.push_back(obj);
    return obj;
  }

  // Holds the journal and any marker files for this test only.
  testutil::TempDir tmp_;
  YamlPrjSvr project_;
};

TEST(ParamSet, SplitsItemsAndKeepsTextAsItIs) {
  struct Case {
    std::string set;
    ParamMap want;
  };
  // Traced: "a=1,b,c=2=3" drops "b", which has no '=', and cuts "c" at its second '='; a later
  // duplicate wins; blanks stay in names and values; an empty name is kept while empty items are
  // dropped.
  const Case cases[] = {
      {"a=1,b,c=2=3", {{"a", "1"}, {"c", "2"}}},
      {"", {}},
      {"a=1,a=2", {{"a", "2"}}},
      {" a = 1 ,b=", {{" a ", " 1 "}, {"b", ""}}},
      {"=x,,y", {{"", "x"}}},
      {"k=1 2 3", {{"k", "1 2 3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseParamSet(c.set), c.want) << c.set;
}

// Each accepted value is shell text that, placed in a command, runs no other command.
TEST(CheckCommandValue, KeepsWhatTheMachinePrintsAndRefusesWhatAddsACommand) {
  // Values as get scripts print them pass, whatever glob, blank or UTF-8
  // text they hold: none of it can run another command.
  for (std::string_view ok : {"", "1", "-5", "1.5e+3", "/dev/sda", "eth0:1", "a=b", "madvise",
                              "4096 87380 6291456", "32768\t60999", "Some_Value-2", "[mq-deadline] kyber bfq none",
                              "always [madvise] never", "50%", "caf\xc3\xa9", " 1", "1 ", "*", "?", "[a]", "~",
                              "!x", "{a,b}", "a,b", "x=y=z", "@+^", "a#b", "1#", "# x", "1 #", "a #b c"}) {
    EXPECT_TRUE(CheckCommandValue("p", ok)) << ok;
  }
  // Shell metacharacters, quotes, a backslash, control bytes and an embedded NUL (the explicit
  // length keeps the NUL) are all refused.
  const std::string_view bads[] = {"1;reboot", "a|b",  "a&b",  "$(id)", "${HOME}", "`id`",
                                   "'",        "\"",   "1\n2", "1\r",  "<x",      ">x",
                                   "(x)",      "a\\b", "1 2;3", "1 $x", std::string_view("a\0b", 3),
                                   // bare, a leading '#' comments out what follows it
                                   "#", "#x", " #", "#1 "};
  for (std::string_view bad : bads) {
    Result<> r = CheckCommandValue("net.core.somaxconn", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("value of net.core.somaxconn refused"));
  }
  // A printable character is shown quoted in the message; a control byte is shown in hex.
  EXPECT_EQ(CheckCommandValue("p", "1;2").error().message(),
            "value of p refused: ';' could change the shell command it is put into");
  EXPECT_EQ(CheckCommandValue("p", "1\n2").error().message(),
            "value of p refused: the byte 0x0a could change the shell command it is put into");
  EXPECT_EQ(CheckCommandValue("p", "#").error().message(),
            "value of p refused: a word that begins with '#' would comment out the rest of the shell command it "
            "is put into");
}

TEST(ExecCommand, CombinesOutputAndFailsOnNonZeroStatus) {
  // Standard output and standard error come back together in the order written.
  auto out = ExecCommand("echo out; echo err >&2; echo again");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\nerr\nagain\n");

  // A non-zero status is an error even though the command printed something first.
  auto failed = ExecCommand("echo partial; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");

  // Extra entries reach the child only.
  ASSERT_EQ(::getenv("ITERATION"), nullptr);
  // The extra entries are given to this child as its environment; the process's own environment is
  // checked before and after.
  auto env = ExecCommand("echo \"$ITERATION\"", {"ITERATION=7"});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, "7\n");
  EXPECT_EQ(::getenv("ITERATION"), nullptr);
}

TEST_F(ProjectFixture, RunSetSetsWhatDiffersAndReportsTheCommands) {
  log::LogCapture logs;
  logs.Start();
  Add("a", "1");
  Add("b", "old");
  auto skipped = Add("c");
  skipped->Info.Skip = true;

  // Traced: a's get prints "1", which is already wanted, so a is left alone; b prints "old"
  // against "new" and is set; c is skipped before its get script runs. The result is the
  // substituted set commands run.
  auto ran = project_.RunSet("a=1,b=new,c=9");
  ASSERT_TRUE(ran) << ran.error().message();
  // a already holds 1 (its get script prints it with a newline); c is skipped.
  EXPECT_EQ(*ran, "echo set b new >> " + journal());
  EXPECT_THAT(Lines(journal()), ElementsAre("get a", "get b", "set b new"));
  // The map is logged before and after the relations are applied, keys in sorted order; with no
  // relations the two match.
  EXPECT_TRUE(logs.Logged("before change paraMap: map[a:1 b:new c:9]"));
  EXPECT_TRUE(logs.Logged("a need not be set, value is 1"));
  EXPECT_TRUE(logs.Logged("item c is skiped"));
  EXPECT_TRUE(logs.Logged("set script:echo set b new >> " + journal()));
  EXPECT_TRUE(logs.Logged("after change paraMap: map[a:1 b:new c:9]"));

  // A set that names no object wants the empty text everywhere.
  auto again = project_.RunSet("");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "echo set a  >> " + journal() + ",echo set b  >> " + journal());
}

TEST_F(ProjectFixture, RunSetSubstitutesValueAndName) {
  struct Case {
    std::string script;
    std::vector<std::shared_ptr<RelationShip>> relations;
    std::string set;
    std::string command;
  };
  // $value is replaced at every occurrence, and a value of several fields is double-quoted. $name
  // is empty unless a "depend_on" relation finds its target holding the relation's value; when
  // several match, the last one sets $name.
  const Case cases[] = {
      {"echo $value $value", {}, "p=5", "echo 5 5"},
      {"set -- $value; echo $#", {}, "p=1 2 3", "set -- \"1 2 3\"; echo $#"},
      {"echo $name=$value", {}, "p=5", "echo =5"},
      {"echo $name=$value", {Rel("depend_on", "mode", "fast", "turbo")}, "p=5,mode=fast", "echo turbo=5"},
      {"echo $name=$value", {Rel("depend_on", "mode", "fast", "turbo")}, "p=5,mode=slow", "echo =5"},
      {"echo $name",
       {Rel("depend_on", "mode", "fast", "first"), Rel("depend_on", "mode", "fast", "second")},
       "p=5,mode=fast",
       "echo second"},
      // "multiple": float32 product, truncated toward zero.
      {"echo $value", {Rel("multiple", "t")}, "p=2.5,t=4", "echo 10"},
      {"echo $value", {Rel("multiple", "t")}, "p=abc,t=4", "echo 0"},
      {"echo $value", {Rel("multiple", "t")}, "p=-2.5,t=3", "echo -7"},
      {"echo $value", {Rel("multiple", "t")}, "p=+1.5,t=3", "echo 4"},
      {"echo $value", {Rel("multiple", "t")}, "p=3", "echo 0"},
      {"echo $value", {Rel("multiple", "t"), Rel("multiple", "t")}, "p=2,t=3", "echo 18"},
      {"echo $value", {Rel("multiple", "t")}, "p=inf,t=2", "echo 9223372036854775807"},
      {"echo $value", {Rel("multiple", "t")}, "p=nan,t=2", "echo 0"},
      {"echo $value", {Rel("multiple", "t")}, "p=3e38,t=3e38", "echo 9223372036854775807"},
      {"echo $value", {Rel("multiple", "t")}, "p=-3e38,t=3e38", "echo -9223372036854775808"},
      // Relation types are compared exactly; unknown ones do nothing.
      {"echo $value", {Rel("Multiple", "t"), Rel("less", "t"), Rel("other", "t")}, "p=2,t=3", "echo 2"},
  };
  for (const auto& c : cases) {
    // Each case starts with only p, whose get script prints "current"; that never equals a wanted
    // value, so the set script always runs and its command is the result.
    project_.Object.clear();
    auto obj = Add("p", "current", c.script);
    obj->Relations = c.relations;
    auto ran = project_.RunSet(c.set);
    ASSERT_TRUE(ran) << c.set << ": " << ran.error().message();
    EXPECT_EQ(*ran, c.command) << c.script << " with " << c.set;
  }
}

TEST_F(ProjectFixture, RelyOnMismatchPassesTheObjectOverAfterEarlierRelations) {
  log::LogCapture logs;
  logs.Start();
  auto a = Add("a", "x");
  // Relations apply in order: the first "multiple" turns a=3 into 6 in the map, then "rely_on"
  // wants mode=on but finds off, so a is passed over before its get script and the second
  // "multiple" (which would make 12) never applies.
  a->Relations = {Rel("multiple", "m"), Rel("rely_on", "mode", "on"), Rel("multiple", "m")};
  auto b = Add("b", "x");
  // b's "rely_on" matches mode=off, so b is set as usual.
  b->Relations = {Rel("rely_on", "mode", "off")};

  auto ran = project_.RunSet("a=3,m=2,mode=off,b=7");
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, "echo set b 7 >> " + journal());
  // a's get script never ran; its first "multiple" changed the map, the one
  // after the mismatch did not.
  EXPECT_THAT(Lines(journal()), ElementsAre("get b", "set b 7"));
  EXPECT_TRUE(logs.Logged("a value is not match the relations"));
  EXPECT_TRUE(logs.Logged("after change paraMap: map[a:6 b:7 m:2 mode:off]"));

  // An absent target reads as the empty text.
  project_.Object = {a};
  // With the target absent the relation compares against "", so a wanted "" matches and a is set.
  a->Relations = {Rel("rely_on", "absent", "")};
  ASSERT_TRUE(project_.RunSet("a=1"));
  EXPECT_EQ(Lines(journal()).back(), "set a 1");
}

TEST_F(ProjectFixture, FailingScriptStopsAtTheObject) {
  struct Case {
    std::string get;
    std::string set;
    std::string error;
    std::vector<std::string> journal;
  };
  // In the first case b's get fails; in the second its set fails, and the message shows the
  // command after substitution. Either way a has already been set and c never runs.
  const Case cases[] = {
      {"exit 3", "", "failed to exec exit 3, err: exit status 3", {"get a", "set a 1"}},
      {"echo old",
       "echo $value; exit 4",
       "failed to exec echo 2; exit 4, err: exit status 4",
       {"get a", "set a 1"}},
  };
  for (const auto& c : cases) {
    project_.Object.clear();
    // Cleared so each case's journal holds only that case's scripts.
    fs::remove(journal());
    Add("a", "old");
    auto b = Add("b", "old", c.set);
    // The replaced get script writes nothing to the journal, so b leaves no line in either case.
    b->Info.GetScript = c.get;
    Add("c", "old");
    auto ran = project_.RunSet("a=1,b=2,c=3");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), c.error);
    EXPECT_EQ(Lines(journal()), c.journal);
  }
}

TEST_F(ProjectFixture, RunSetRefusesAnUnsafeValueWhereItWouldBeSet) {
  Add("a", "old");
  Add("b", "old");
  Add("c", "old");
  // Any bad value that ran a command would create this file.
  const std::string marker = tmp_ / "pwned";
  for (std::string bad :
       {"1;touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`", "1|touch " + marker,
        "1&&touch " + marker, "1>" + marker, "\"$(touch " + marker + ")\"", "1 2\ntouch " + marker, std::string("#"),
        "#" + marker, std::string(" #")}) {
    // The refusal stops at b like a failing set script: a is set, b's get
    // script has run, nothing of b's set script or of c runs.
    fs::remove(journal());
    auto ran = project_.RunSet("a=1,b=" + bad + ",c=3");
    ASSERT_FALSE(ran) << bad;
    EXPECT_THAT(ran.error().message(), HasSubstr("value of b refused")) << bad;
    EXPECT_THAT(Lines(journal()), ElementsAre("get a", "set a 1", "get b")) << bad;
    EXPECT_FALSE(fs::exists(marker)) << bad;
  }
}

TEST_F(ProjectFixture, RunSetWritesAHashThatStartsNoComment) {
  // Mid-word, or inside the quotes of a value of several fields, '#' is an
  // ordinary character of the value.
  Add("a", "old");
  // "# x" and "1 # 2" have several fields, so they are quoted on substitution; the journal shows
  // the value as written.
  for (const std::string value : {"a#b", "1#", "# x", "1 # 2"}) {
    fs::remove(journal());
    auto ran = project_.RunSet("a=" + value);
    ASSERT_TRUE(ran) << value << ": " << ran.error().message();
    EXPECT_THAT(Lines(journal()), ElementsAre("get a", "set a " + value));
  }
}

TEST_F(ProjectFixture, RunSetChecksOnlyTheValuesItSets) {
  // Values the machine holds and prints back are left alone, and they never
  // keep another object from being set. An unsafe text that the get script
  // already shows is not substituted anywhere either.
  const std::string held[] = {"[mq-deadline] kyber bfq none", "always [madvise] never", "50%", "caf\xc3\xa9",
                              "1;x"};
  for (const std::string& value : held) {
    project_.Object.clear();
    fs::remove(journal());
    Add("held", value);
    Add("knob", "7");
    auto ran = project_.RunSet("held=" + value + ",knob=3");
    ASSERT_TRUE(ran) << value << ": " << ran.error().message();
    EXPECT_EQ(*ran, "echo set knob 3 >> " + journal()) << value;
    EXPECT_THAT(Lines(journal()), ElementsAre("get held", "get knob", "set knob 3")) << value;
  }

  // A value the set does not substitute is not looked at: a skipped
  // object's, an unmatched object's, an unknown key's.
  project_.Object.clear();
  fs::remove(journal());
  Add("a", "old");
  auto b = Add("b", "old");
  Add("c", "old")->Info.Skip = true;
  b->Relations = {Rel("rely_on", "mode", "on")};
  // b's "rely_on" finds no mode and passes b over, c is skipped, and zzz names no object, so none
  // of the three ";x" values is checked; only a is set.
  auto ran = project_.RunSet("a=1,b=;x,c=;x,zzz=;x");
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_THAT(Lines(journal()), ElementsAre("get a", "set a 1"));

  // What a "multiple" relation computes is checked, and always a number.
  b->Relations = {Rel("multiple", "t")};
  // ";x" is no number, so the product is 0 and "0" is what is checked and set; a is set again
  // because its get still prints "old".
  ASSERT_TRUE(project_.RunSet("a=1,b=;x,t=2"));
  EXPECT_EQ(Lines(journal()).back(), "set b 0");
}

TEST_F(ProjectFixture, ScriptsSeeTheCallersEnvironmentEntries) {
  Add("a", "old", "echo $value $ITERATION >> " + journal());
  // The entries reach both get and set scripts of every object.
  auto ran = project_.RunSet("a=1", {"ITERATION=12"});
  ASSERT_TRUE(ran);
  EXPECT_THAT(Lines(journal()), ElementsAre("get a", "1 12"));
  EXPECT_EQ(::getenv("ITERATION"), nullptr);
}

TEST_F(ProjectFixture, CheckProposalHoldsEveryValueToItsKnob) {
  // Builds a discrete knob; a step of 1 is given only when the knob has a scope.
  auto knob = [&](const std::string& name, const std::string& dtype, std::vector<float> scope,
                  std::vector<std::string> options = {}, std::vector<float> items = {}) {
    YamlObj& info = Add(name)->Info;
    info.Type = "discrete";
    info.Dtype = dtype;
    info.Scope = std::move(scope);
    info.Options = std::move(options);
    info.Items = std::move(items);
    info.Step = info.Scope.empty() ? 0 : 1;
  };
  knob("mode", "string", {}, {"always", "madvise", "never"});
  knob("buffers", "", {}, {"4096 131072", "8192 262144"});  // options and no scope: listed
  knob("cache_mb", "int", {16, 512});
  knob("ratio", "float", {0.1f, 0.9f});
  // The data type is compared without case, since "Int" acts as an integer.
  knob("depth", "Int", {1, 10}, {}, {20, 30});  // items outside the scope count too
  knob("picks", "int", {}, {}, {3, 5});
  knob("count", "", {0.5f, 4.5f});  // no data type: an integer, as the optimizer takes it
  knob("numbered", "int", {0, 10}, {"1", "2"});  // a scope makes it numeric
  knob("flag", "bool", {});                      // a data type the optimizer defines
  knob("dropped", "int", {1, 2});
  // Applies to "dropped", the last object added.
  project_.Object.back()->Info.Skip = true;
  // The names the optimizer proposes for; "dropped" is not among them.
  const std::vector<std::string> knobs = {"mode",  "buffers",  "cache_mb", "ratio", "depth",
                                          "picks", "count", "numbered", "flag"};
  const ParamMap valid = {{"mode", "madvise"}, {"buffers", "4096 131072"}, {"cache_mb", "256"},
                          {"ratio", "0.5"},    {"depth", "3"},             {"picks", "5"},
                          {"count", "2"},      {"numbered", "7"},          {"flag", "on"}};

  struct Case {
    std::string knob;
    std::string value;
    std::string fault;  // empty: the proposal passes
  };
  // Rules the cases pin down: listed knobs must match an option byte for byte; integer knobs take
  // plain decimal text within the scope or among the items; float knobs take a finite number
  // within the scope; an unknown data type takes any non-empty text that passes the value check.
  // Both "0.1" and the float32 value of 0.1 pass at the low end.
  const Case cases[] = {
      {"mode", "never", ""},
      {"mode", "", "is empty"},
      {"mode", "sometimes", "is not one of its options [always madvise never]"},
      {"mode", "Never", "is not one of its options"},
      {"buffers", "8192 262144", ""},
      {"buffers", "8192  262144", "is not one of its options [4096 131072 8192 262144]"},
      {"cache_mb", "16", ""},
      {"cache_mb", "512", ""},
      {"cache_mb", "17", ""},
      {"cache_mb", "", "is empty"},
      {"cache_mb", "15", "is outside its scope [16 512]"},
      {"cache_mb", "513", "is outside its scope [16 512]"},
      {"cache_mb", "-16", "is outside its scope"},
      {"cache_mb", "16.0", "is not an integer"},
      {"cache_mb", "1e2", "is not an integer"},
      {"cache_mb", " 64", "is not an integer"},
      {"cache_mb", "big", "is not an integer"},
      {"cache_mb", "99999999999999999999", "is not an integer"},
      {"ratio", "0.1", ""},
      {"ratio", "0.9", ""},
      {"ratio", "0.25", ""},
      {"ratio", "0.10000000149011612", ""},
      {"ratio", "0.95", "is outside its scope [0.1 0.9]"},
      {"ratio", "0", "is outside its scope"},
      {"ratio", "nan", "is not a number"},
      {"ratio", "inf", "is not a number"},
      {"ratio", "half", "is not a number"},
      {"depth", "10", ""},
      {"depth", "20", ""},
      {"depth", "11", "is outside its scope [1 10] and not one of its items [20 30]"},
      {"picks", "3", ""},
      {"picks", "4", "is not one of its items [3 5]"},
      {"count", "1", ""},
      {"count", "4", ""},
      {"count", "0", "is outside its scope [0.5 4.5]"},
      {"count", "5", "is outside its scope"},
      {"count", "2.5", "is not an integer"},
      {"numbered", "10", ""},
      {"numbered", "11", "is outside its scope [0 10]"},
      {"flag", "anything", ""},
      {"flag", "", "is empty"},
      {"flag", "1;reboot", "value of flag refused: ';'"},
      {"flag", "#", "value of flag refused: a word that begins with '#'"},
      // A skipped parameter takes no part: its value never reaches a script.
      {"dropped", "", ""},
      {"dropped", "99", ""},
  };
  for (const auto& c : cases) {
    // Each case changes one knob of an otherwise valid proposal.
    ParamMap params = valid;
    params[c.knob] = c.value;
    std::vector<std::string> items;
    for (const auto& [name, value] : params) items.push_back(name + "=" + value);
    const std::string set = Join(items, ",");
    SCOPED_TRACE(set);
    auto r = project_.CheckProposal(set, knobs);
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.fault));
    EXPECT_THAT(r.error().message(), HasSubstr(c.knob));
    // The message quotes the rejected value, starting with a double quote.
    EXPECT_THAT(r.error().message(), HasSubstr("\"" + c.value));
  }
  EXPECT_EQ(project_.CheckProposal("cache_mb=", {"cache_mb"}).error().message(),
            "the optimizer proposed \"cache_mb=\", whose value \"\" for the knob cache_mb is empty");

  // The project name appears in the message for an unknown name.
  project_.Project = "web";
  struct Whole {
    std::string set;
    std::string error;
  };
  const Whole wholes[] = {
      {"mode=never", "the optimizer proposed \"mode=never\", which gives no value for the knob buffers"},
      {"", "the optimizer proposed \"\", which gives no value for the knob mode"},
      {"mode=never,buffers=4096 131072,zzz=1",
       "the optimizer proposed \"mode=never,buffers=4096 131072,zzz=1\", which names zzz, no parameter of the "
       "project web"},
  };
  for (const auto& w : wholes) {
    auto r = project_.CheckProposal(w.set, {"mode", "buffers"});
    ASSERT_FALSE(r) << w.set;
    EXPECT_EQ(r.error().message(), w.error);
  }
  // A skipped object's name is not unknown, and its value is not checked even though it is no
  // integer.
  EXPECT_TRUE(project_.CheckProposal("mode=never,buffers=4096 131072,dropped=x", {"mode", "buffers"}));
  // The check reads only the project's data and runs no script.
  EXPECT_FALSE(fs::exists(journal())) << "the check ran a script";
}

// The set a proposal goes on as is the one text RunSet reads and the search
// reports: an integer in canonical decimal, each name once, nothing after a
// second "=".
TEST_F(ProjectFixture, CheckProposalGivesTheSetAsItGoesOn) {
  YamlObj& threads = Add("threads")->Info;
  threads.Dtype = "int";
  threads.Scope = {1, 64};
  YamlObj& mode = Add("mode")->Info;
  mode.Dtype = "string";
  mode.Options = {"on", "off", "007"};
  YamlObj& ratio = Add("ratio")->Info;
  ratio.Dtype = "float";
  ratio.Scope = {0, 1};
  YamlObj& dropped = Add("dropped")->Info;
  dropped.Dtype = "int";
  dropped.Scope = {1, 2};
  dropped.Skip = true;
  const std::vector<std::string> knobs = {"threads", "mode"};
  struct Case {
    std::string set;
    std::string text;
  };
  // Integer values are rewritten to canonical decimal (leading zeros and '+' dropped); text after
  // a second '=' and items without '=' are dropped; a repeated name keeps its last value at its
  // last position.
  const Case cases[] = {
      {"threads=8,mode=on", "threads=8,mode=on"},
      {"threads=08,mode=on", "threads=8,mode=on"},
      {"threads=012,mode=on", "threads=12,mode=on"},
      {"threads=+5,mode=on", "threads=5,mode=on"},
      {"threads=0010,mode=on", "threads=10,mode=on"},
      {"threads=5=40,mode=on", "threads=5,mode=on"},
      {"threads=5,mode=on=off", "threads=5,mode=on"},
      {"threads=5,,mode=on,junk", "threads=5,mode=on"},
      {"threads=3,mode=on,threads=07", "mode=on,threads=7"},
      {"mode=007,threads=1", "mode=007,threads=1"},      // a listed value is an option's text
      {"threads=2,mode=off,ratio=0.50", "threads=2,mode=off,ratio=0.50"},  // only integers
      {"threads=2,mode=off,dropped=007", "threads=2,mode=off,dropped=007"},  // never set
  };
  for (const auto& c : cases) {
    auto text = project_.CheckProposal(c.set, knobs);
    ASSERT_TRUE(text) << c.set << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.set;
  }
  EXPECT_FALSE(fs::exists(journal())) << "the check ran a script";
}

TEST_F(ProjectFixture, MatchRelationsChecksOrderingRelations) {
  struct Case {
    std::string type;
    std::string set;
    bool want;
  };
  // "less" holds when p is at most t and "greater" when p is at least t, so equal values pass
  // both. Empty, absent, signed and out-of-range text follow the table as given. Types other than
  // these two, including "Less", always match.
  const Case cases[] = {
      {"less", "p=3,t=3", true},     {"less", "p=4,t=3", false},
      {"less", "p=2,t=3", true},     {"greater", "p=3,t=3", true},
      {"greater", "p=2,t=3", false}, {"greater", "p=4,t=3", true},
      {"less", "p=1.5,t=1", true},   {"greater", "p=1.5,t=1", false},
      {"less", "p=-1,t=", true},     {"less", "t=-1", false},
      {"less", "p=+5,t=4", false},   {"less", "p=99999999999999999999,t=1", true},
      {"rely_on", "p=4,t=3", true},  {"Less", "p=4,t=3", true},
      {"multiple", "p=4,t=3", true},
  };
  for (const auto& c : cases) {
    project_.Object.clear();
    Add("p")->Relations = {Rel(c.type, "t")};
    EXPECT_EQ(project_.MatchRelations(c.set), c.want) << c.type << " " << c.set;
  }

  // A skipped object's relations are not looked at; the first failure counts.
  project_.Object.clear();
  auto skipped = Add("p");
  skipped->Relations = {Rel("less", "t")};
  skipped->Info.Skip = true;
  Add("q")->Relations = {Rel("greater", "t"), Rel("less", "t")};
  log::LogCapture logs;
  logs.Start();
  // p would fail (9 > 3), but it is skipped and logged; q passes both relations at 3.
  EXPECT_TRUE(project_.MatchRelations("p=9,q=3,t=3"));
  EXPECT_TRUE(logs.Logged("item p is skiped"));
  // q=4 passes "greater" but fails "less", so the whole set fails.
  EXPECT_FALSE(project_.MatchRelations("p=9,q=4,t=3"));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(ProjectFixture, RestartProjectRunsStopThenStartWhenAnObjectAsksForIt) {
  project_.Stopworkload = "echo stop >> " + journal();
  project_.Startworkload = "echo start >> " + journal();
  struct Case {
    std::vector<std::pair<std::string, bool>> objects;  // Needrestart, Skip
    bool restarts;
  };
  // Only the exact text "true" asks for a restart; "True", "yes" and "true " do not. The skip flag
  // does not silence the request.
  const Case cases[] = {
      {{}, false},
      {{{"false", false}, {"", false}}, false},
      {{{"True", false}, {"yes", false}, {"true ", false}}, false},
      {{{"false", false}, {"true", false}}, true},
      {{{"true", true}}, true},
  };
  for (const auto& c : cases) {
    project_.Object.clear();
    fs::remove(journal());
    for (const auto& [needrestart, skip] : c.objects) {
      auto obj = Add("p");
      obj->Info.Needrestart = needrestart;
      obj->Info.Skip = skip;
    }
    // The result is the stop and start commands joined by a comma, or empty when nothing asks for
    // a restart.
    auto ran = project_.RestartProject();
    ASSERT_TRUE(ran) << ran.error().message();
    if (c.restarts) {
      EXPECT_EQ(*ran, project_.Stopworkload + "," + project_.Startworkload);
      EXPECT_THAT(Lines(journal()), ElementsAre("stop", "start"));
    } else {
      EXPECT_THAT(*ran, IsEmpty());
      EXPECT_FALSE(fs::exists(journal()));
    }
  }
}

TEST_F(ProjectFixture, RestartProjectStopsAtAFailingCommand) {
  Add("p")->Info.Needrestart = "true";
  // A failing stop command returns at once, so the start command never runs.
  project_.Stopworkload = "exit 5";
  project_.Startworkload = "echo start >> " + journal();
  auto ran = project_.RestartProject();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "failed to exec exit 5, err: exit status 5");
  EXPECT_FALSE(fs::exists(journal()));

  project_.Stopworkload = "echo stop >> " + journal();
  project_.Startworkload = "echo $ITERATION >> " + journal() + "; exit 6";
  // The entries reach both commands, and the start command's status is reported after its output.
  ran = project_.RestartProject({"ITERATION=3"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "failed to exec " + project_.Startworkload + ", err: exit status 6");
  EXPECT_THAT(Lines(journal()), ElementsAre("stop", "3"));
}

TEST(MergeProject, AppendsTheSameRecords) {
  YamlPrjSvr a, b;
  a.Object = {std::make_shared<YamlPrjObj>()};
  b.Object = {std::make_shared<YamlPrjObj>(), std::make_shared<YamlPrjObj>()};
  // The objects are appended as the same shared records, so a change made through b shows through
  // a.
  a.MergeProject(b);
  ASSERT_EQ(a.Object.size(), 3u);
  EXPECT_EQ(a.Object[1], b.Object[0]);
  EXPECT_EQ(a.Object[2], b.Object[1]);
  b.Object[0]->Info.Skip = true;
  EXPECT_TRUE(a.Object[1]->Info.Skip);
}

}  // namespace
}  // namespace orveld::project
