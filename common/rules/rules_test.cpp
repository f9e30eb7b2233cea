/*
 * Tests the rule engine end to end. It covers build errors with their line and column, the
 * accepted syntax (comments, CRLF, quoting), file loading, firing order by salience, the cycle
 * limit, runtime errors that name the rule, and the naming rules of DataContext. Recorder is the
 * fact under test: it exposes number fields, and its calls record the arguments of each Note.
 */
#include "common/rules/rules.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"

namespace orveld::rules {
namespace {

using ::testing::ElementsAre;

// A fact with number fields and two methods: Note(ARGS...) records its
// arguments, Add(FIELD, N) adds N to a field. A call of Fail() fails.
class Recorder final : public Fact {
 public:
  // Field reads these values; Add changes them.
  std::map<std::string, double, std::less<>> fields;
  // One entry per Note call, holding its arguments joined by commas.
  std::vector<std::string> calls;

  std::optional<expr::Value> Field(std::string_view name) const override {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return expr::Value::Number(it->second);
  }

  // Numbers are printed with fmt defaults, so -1.5e1 is recorded as "-15". Add takes the text of
  // its first argument and the number of its second.
  Result<> Call(std::string_view name, std::span<const expr::Value> args) override {
    if (name == "Note") {
      std::string text;
      for (const expr::Value& a : args) {
        if (!text.empty()) text += ',';
        text += a.kind == expr::Value::Kind::kText ? a.text : fmt::format("{}", a.number);
      }
      calls.push_back(text);
      return {};
    }
    if (name == "Add" && args.size() == 2) {
      fields[args[0].text] += args[1].number;
      return {};
    }
    // Any other call fails with "no method NAME", which the runner wraps with the rule and fact
    // names.
    return Errf("no method {}", name);
  }
};

// Builds `text` and runs it over the fact "F" with the given cycle limit.
Result<> RunRules(std::string_view text, Recorder& fact, int max_cycles = 5000) {
  auto kb = KnowledgeBase::Parse(text);
  if (!kb) return Err(kb.error());
  DataContext context;
  if (auto added = context.Add("F", fact); !added) return added;
  return Runner(max_cycles).Run(context, *kb);
}

// Action columns count within the trimmed action line. For example, "  F.Note(" fails at column 8,
// where an argument was expected.
TEST(KnowledgeBaseTest, BuildErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"when F.x > 1\n", "line 1: expected \"rule NAME\" or \"rule NAME salience N\""},
      {"# c\n\nrule a b\n", "line 3: expected \"rule NAME\" or \"rule NAME salience N\""},
      {"rule a/b\n", "line 1: invalid rule name \"a/b\""},
      {"rule a salience high\n", "line 1: salience \"high\" is not an integer"},
      {"rule a salience 1x\n", "line 1: salience \"1x\" is not an integer"},
      {"rule a\nthen\n", "line 2: expected \"when CONDITION\""},
      {"rule a\nwhen\n", "line 2: condition: syntax error at 1: empty expression"},
      {"rule a\nwhen F.x >\n", "line 2: condition: syntax error at 6: expected a key, a number or a text, found end of expression"},
      {"rule a\nwhen F.x > 1\nF.Note()\n", "line 3: expected \"then\""},
      {"rule a\nwhen F.x > 1\nthen\n  F.Note(\n", "line 4: action at column 8: expected a number or a quoted text"},
      {"rule a\nwhen F.x > 1\nthen\n  F.Note('x)\nend\n", "line 4: action at column 11: unterminated text"},
      {"rule a\nwhen F.x > 1\nthen\n  F.Note(1) 2\nend\n", "line 4: action at column 11: unexpected text after ')'"},
      {"rule a\nwhen F.x > 1\nthen\n  F.Note(1 2)\nend\n", "line 4: action at column 10: expected ',' or ')' after an argument"},
      {"rule a\nwhen F.x > 1\nthen\n  Note()\nend\n", "line 4: action at column 5: expected Fact.Method(...) or retract"},
      {"rule a\nwhen F.x > 1\nthen\n  F.(1)\nend\n", "line 4: action at column 3: expected a method name after the fact"},
      {"rule a\nwhen F.x > 1\nthen\n  F.Note(1..2)\nend\n", "line 4: action at column 8: expected a number or a quoted text"},
      {"rule a\nwhen F.x > 1\nthen\n  retract now\nend\n", "line 4: action at column 8: expected Fact.Method(...) or retract"},
      {"rule a\nwhen F.x > 1\nthen\nrule b\n", "line 4: rule \"a\" of line 1 has no \"end\""},
      {"rule a\nwhen F.x > 1\nthen\n  retract\n\n", "line 5: rule \"a\" of line 1 has no \"end\""},
      {"rule a\nwhen F.x > 1\nthen\nend\n\nrule a\n", "line 6: rule \"a\" is defined again (first at line 1)"},
  };
  for (const Case& c : cases) {
    auto kb = KnowledgeBase::Parse(c.text);
    ASSERT_FALSE(kb) << c.text;
    EXPECT_EQ(kb.error().message(), c.error) << c.text;
  }
}

TEST(KnowledgeBaseTest, ReadsCommentsBlankLinesCrLfAndArguments) {
  // Covers CRLF endings, a comment between actions, a backtick-quoted key, both quote kinds with a
  // doubled quote, and an exponent number.
  auto kb = KnowledgeBase::Parse(
      "# heading\r\n"
      "\r\n"
      "rule net.buffers-1 salience -2\r\n"
      "  when F.x >= 1 AND `F.y` < 0.5\r\n"
      "  then\r\n"
      "    # inside the actions\r\n"
      "    F.Note(\"it's\", 'say ''hi''', -1.5e1, 7)\r\n"
      "    F.Note( )\r\n"
      "    retract\r\n"
      "  end\r\n");
  ASSERT_TRUE(kb) << kb.error().message();
  EXPECT_EQ(kb->size(), 1u);
  Recorder f;
  f.fields = {{"x", 1}, {"y", 0}};
  DataContext context;
  ASSERT_TRUE(context.Add("F", f));
  ASSERT_TRUE(Runner(5000).Run(context, *kb));
  // "F.Note( )" has no arguments, so it records an empty string.
  EXPECT_THAT(f.calls, ElementsAre("it's,say 'hi',-15,7", ""));

  // Text that holds no rule gives an empty knowledge base rather than an error.
  EXPECT_EQ(KnowledgeBase::Parse("").value().size(), 0u);
  EXPECT_EQ(KnowledgeBase::Parse("# only a comment\n").value().size(), 0u);
}

TEST(KnowledgeBaseTest, LoadFileNamesThePath) {
  testutil::TempDir dir("rules-test");
  const std::string good = dir.Write("good.grl", "rule a\nwhen F.x > 1\nthen\nend\n");
  const std::string bad = dir.Write("bad.grl", "rule a\n");
  auto kb = KnowledgeBase::LoadFile(good);
  ASSERT_TRUE(kb) << kb.error().message();
  EXPECT_EQ(kb->size(), 1u);
  // The build error carries the path before the line prefix.
  EXPECT_EQ(KnowledgeBase::LoadFile(bad).error().message(), bad + ": line 1: rule \"a\" of line 1 has no \"end\"");
  // For a missing file, the read error is passed on as it is, with no added path prefix.
  EXPECT_EQ(KnowledgeBase::LoadFile(dir / "missing.grl").error().message(),
            "open " + dir / "missing.grl" + ": no such file or directory");
}

TEST(RunnerTest, FiresBySalienceThenFileOrder) {
  Recorder f;
  f.fields = {{"x", 1}};
  ASSERT_TRUE(RunRules("rule low salience -1\nwhen F.x = 1\nthen\nF.Note('low')\nretract\nend\n"
                  "rule first\nwhen F.x = 1\nthen\nF.Note('first')\nretract\nend\n"
                  "rule high salience 5\nwhen F.x = 1\nthen\nF.Note('high')\nretract\nend\n"
                  "rule second\nwhen F.x = 1\nthen\nF.Note('second')\nretract\nend\n"
                  "rule never salience 9\nwhen F.x = 2\nthen\nF.Note('never')\nend\n",
                  f));
  // Order by salience: high (5), then first and second (0) in file order, then low (-1). The never
  // rule is read first in each cycle but does not match.
  EXPECT_THAT(f.calls, ElementsAre("high", "first", "second", "low"));
}

TEST(RunnerTest, ActionsChangeLaterCyclesAndRetractStopsOnlyItsRule) {
  // count rises one firing at a time; the lower rule fires once 3 is reached.
  Recorder f;
  f.fields = {{"count", 0}};
  // step has the higher salience and fires while count < 3, three times in all. It has no retract,
  // yet stops once its condition turns false; done then fires once.
  auto run = RunRules("rule step salience 1\nwhen F.count < 3\nthen\nF.Add('count', 1)\nF.Note('step')\nend\n"
                 "rule done\nwhen F.count = 3\nthen\nF.Note('done')\nretract\nF.Note('after retract')\nend\n",
                 f);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_THAT(f.calls, ElementsAre("step", "step", "step", "done", "after retract"));
  EXPECT_EQ(f.fields["count"], 3);
}

TEST(RunnerTest, CycleLimitEndsRulesThatKeepMatching) {
  const char* loop = "rule spin\nwhen F.x = 1\nthen\nF.Note('spin')\nend\n";
  Recorder f;
  f.fields = {{"x", 1}};
  auto run = RunRules(loop, f);
  ASSERT_FALSE(run);
  // Cycles 0 to 4999 fire, and cycle 5000 still finds a match, so exactly 5000 notes are recorded
  // before the error.
  EXPECT_EQ(run.error().message(), "rules still match after 5000 cycles (rule spin would fire again)");
  EXPECT_EQ(f.calls.size(), 5000u);

  // Exactly the limit of firings is no error.
  Recorder g;
  g.fields = {{"count", 0}};
  EXPECT_TRUE(RunRules("rule step\nwhen F.count < 4\nthen\nF.Add('count', 1)\nend\n", g, 4));
  Recorder h;
  h.fields = {{"count", 0}};
  // With "count < 5", the rule still matches at cycle 4, so the limit of 4 is exceeded.
  EXPECT_FALSE(RunRules("rule step\nwhen F.count < 5\nthen\nF.Add('count', 1)\nend\n", h, 4));
}

TEST(RunnerTest, ErrorsOfConditionsAndActionsNameTheRule) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"rule a\nwhen F.missing > 1\nthen\nend\n", "rule a: key F.missing is not in the record"},
      {"rule a\nwhen G.x > 1\nthen\nend\n", "rule a: key G.x is not in the record"},
      {"rule a\nwhen x > 1\nthen\nend\n", "rule a: key x is not in the record"},
      {"rule a\nwhen F.x = 1\nthen\nG.Note()\nend\n", "rule a: no fact named G"},
      {"rule a\nwhen F.x = 1\nthen\nF.Note('ok')\nF.Fail()\nF.Note('not reached')\nend\n",
       "rule a: F.Fail: no method Fail"},
  };
  for (const Case& c : cases) {
    Recorder f;
    f.fields = {{"x", 1}};
    auto run = RunRules(c.text, f);
    ASSERT_FALSE(run) << c.text;
    EXPECT_EQ(run.error().message(), c.error);
    // After a failing action, the later actions of the same firing must not run.
    for (const std::string& call : f.calls) EXPECT_NE(call, "not reached");
  }
  // A condition never read (OR decided by its left side) is no error.
  Recorder f;
  f.fields = {{"x", 1}};
  EXPECT_TRUE(RunRules("rule a\nwhen F.x = 1 OR F.missing = 1\nthen\nretract\nend\n", f));
}

TEST(DataContextTest, RefusesMalformedAndTakenNames) {
  Recorder a, b;
  DataContext context;
  EXPECT_TRUE(context.Add("Data_1", a));
  EXPECT_EQ(context.Add("Data_1", b).error().message(), "fact \"Data_1\" is already in the data context");
  // The refused names are empty, a leading digit, a dot, a dash and a blank.
  for (const char* name : {"", "1x", "a.b", "a-b", "a b"}) {
    EXPECT_EQ(context.Add(name, b).error().message(), fmt::format("invalid fact name \"{}\"", name));
  }
  EXPECT_EQ(context.Find("Data_1"), &a);
  // Lookup is case-sensitive.
  EXPECT_EQ(context.Find("data_1"), nullptr);
}

}  // namespace
}  // namespace orveld::rules
