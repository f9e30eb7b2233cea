/*
 * Tests the expression matcher end to end: each case parses a text, evaluates it against a record,
 * and compares the outcome string or the error text. The cases cover comparisons and membership
 * over a JSON object's top-level keys, syntax errors and their positions, and the nesting limit.
 * They also cover long chains, copies that share a parse, text-only records, and a record that
 * resolves dotted keys itself while logging every lookup.
 */
#include "common/expr/matcher.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orveld::expr {
namespace {

using ::testing::StartsWith;

// "true", "false" or "error: <text>".
std::string Outcome(const Result<bool>& r) {
  // Folds a result into one string, so every case compares with a single expectation.
  if (!r) return "error: " + r.error().message();
  return *r ? "true" : "false";
}

std::string ParseAndEvaluate(std::string_view text, const Record& record) {
  auto e = Expression::Parse(text);
  // A distinct "parse error:" prefix keeps a syntax failure from matching an expected evaluation
  // error.
  if (!e) return "parse error: " + e.error().message();
  return Outcome(e->Evaluate(record));
}

// One value of each kind the matcher meets: decimals, integers, texts, a text that reads as a
// number, a bool, a list, null and an object. It also holds keys that need the dotted or the
// backquoted form.
const nlohmann::ordered_json kReply = {
    {"util", 95.5},    {"w_await", 12},    {"name", "nginx"}, {"num_text", "42"},
    {"flag", true},    {"list", {1, 2}},   {"none", nullptr}, {"obj", {{"a", 1}}},
    {"procs.r", 3},    {"aqu-sz", 1.5},    {"neg", -2},       {"quote", "it's"},
};

TEST(Matcher, EvaluatesAgainstTheTopLevelKeysOfAJsonObject) {
  struct Case {
    const char* text;
    const char* want;  // an outcome, or the start of an error
  };
  // Outcomes are matched by prefix, so some error texts below stop short and leave off the
  // operator part. "Util" failing shows that keys keep their letter case.
  const std::vector<Case> cases = {
      // Comparisons of numbers, JSON integers and decimals alike.
      {"util > 90", "true"},
      {"util >= 95.5", "true"},
      {"util < 95.5", "false"},
      {"util <= 95.5", "true"},
      {"util = 95.5", "true"},
      {"util != 95.5", "false"},
      {"util <> 95", "true"},
      {"w_await > 20", "false"},
      {"w_await = 12.0", "true"},
      {"util < 1e2", "true"},
      {"neg < -1", "true"},
      {"neg = -2", "true"},
      {"-3 < neg", "true"},
      {"1 < 2", "true"},
      // Texts compare byte by byte, letter case included.
      {"name = 'nginx'", "true"},
      {"name = \"nginx\"", "true"},
      {"name != 'Nginx'", "true"},
      {"name < 'z'", "true"},
      {"quote = 'it''s'", "true"},
      // A text that reads as a number meets a number as that number.
      {"num_text > 41", "true"},
      {"num_text = 42.0", "true"},
      {"num_text = '42.0'", "false"},
      // Keys: dotted ones whole, others in backquotes, letter case kept.
      {"procs.r >= 3", "true"},
      {"`aqu-sz` > 1", "true"},
      {"`name` = 'nginx'", "true"},
      {"Util > 1", "error: key Util is not in the record"},
      {"missing > 1", "error: key missing is not in the record"},
      {"1 < missing", "error: key missing is not in the record"},
      // Kinds that do not compare.
      {"name > 1", "error: cannot compare name (text) with 1 (number) by >"},
      {"flag = 1", "error: cannot compare flag (bool) with 1 (number) by ="},
      {"list = 1", "error: cannot compare list (array) with 1 (number)"},
      {"none = 1", "error: cannot compare none (null) with 1 (number)"},
      {"obj = 'a'", "error: cannot compare obj (object) with 'a' (text)"},
      // Keywords in any case; AND binds tighter than OR; NOT and parentheses.
      {"util > 90 AND w_await > 20", "false"},
      {"util > 90 or w_await > 20", "true"},
      {"util > 90 And Not w_await > 20", "true"},
      {"w_await > 20 AND util > 90 OR name = 'nginx'", "true"},
      {"w_await > 20 AND (util > 90 OR name = 'nginx')", "false"},
      {"name = 'nginx' OR util > 90 AND w_await > 20", "true"},
      {"NOT NOT util > 90", "true"},
      {"NOT (util > 90 AND w_await < 20)", "false"},
      {"((util > 90))", "true"},
      // AND and OR stop at the operand that decides.
      {"util > 90 OR missing > 1", "true"},
      {"w_await > 20 AND missing > 1", "false"},
      {"missing > 1 OR util > 90", "error: key missing is not in the record"},
      {"util > 90 AND missing > 1", "error: key missing is not in the record"},
      // Membership.
      {"name IN ('apache', 'nginx')", "true"},
      {"name in ('apache')", "false"},
      {"name NOT IN ('apache', 'nginx')", "false"},
      {"name not in ('apache')", "true"},
      {"w_await IN (10, 12)", "true"},
      {"num_text IN (41, 42)", "true"},
      {"name IN (1)", "error: cannot compare name (text) with 1 (number) by ="},
      {"name IN ('a', missing)", "error: key missing is not in the record"},
  };
  // JsonRecord only refers to the object, which is a global here and so outlives every evaluation.
  const JsonRecord record(kReply);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseAndEvaluate(c.text, record), StartsWith(c.want));
  }
}

TEST(Matcher, SyntaxErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Each error is expected at the 1-based byte where the parser stopped: for 'util 90' that is the
  // '9' at offset 5, reported at 6.
  const std::vector<Case> cases = {
      {"", "syntax error at 1: empty expression"},
      {"  \t", "syntax error at 1: empty expression"},
      {"util >", "syntax error at 7: expected a key, a number or a text, found end of expression"},
      {"util 90", "syntax error at 6: expected a comparison operator or IN after util, found '90'"},
      {"util", "syntax error at 5: expected a comparison operator or IN after util, found end"},
      {"aqu-sz > 1", "syntax error at 4: unexpected '-' (a key holding '-' is written in backquotes)"},
      {"(util > 1", "syntax error at 10: expected ')' to close the '(' at 1"},
      {"util > 1)", "syntax error at 9: unexpected ')' after the condition"},
      {"util > 1 util < 2", "syntax error at 10: unexpected 'util' after the condition"},
      {"util > 1 AND", "syntax error at 13: expected a key, a number or a text"},
      {"util > 1 OR OR x > 1", "syntax error at 13: expected a key, a number or a text, found 'OR'"},
      {"AND > 1", "syntax error at 1: expected a key, a number or a text, found 'AND'"},
      {"name = 'nginx", "syntax error at 8: unterminated text"},
      {"name = \"a''", "syntax error at 8: unterminated text"},
      {"`aqu-sz > 1", "syntax error at 1: unterminated quoted key"},
      {"`` > 1", "syntax error at 1: empty quoted key"},
      {"util > 1.", "syntax error at 8: a number needs digits after its '.'"},
      {"util > 1e", "syntax error at 8: a number needs digits in its exponent"},
      {"util > 1abc", "syntax error at 8: malformed number '1a'"},
      {"util > 1.2.3", "syntax error at 8: malformed number"},
      {"util > 1e999", "syntax error at 8: number '1e999' is out of range"},
      {"util # 1", "syntax error at 6: unexpected character '#'"},
      {"util == 1", "syntax error at 7: expected a key, a number or a text, found '='"},
      {"name IN 'a'", "syntax error at 9: expected '(' after IN"},
      {"name IN ()", "syntax error at 10: expected a key, a number or a text, found ')'"},
      {"name IN ('a' 'b')", "syntax error at 14: expected ',' or ')' in the IN list"},
      {"name NOT = 'a'", "syntax error at 10: expected IN after NOT"},
      {std::string(101, '(') + "util > 1" + std::string(101, ')'), "syntax error at 101: nested deeper than 100 levels"},
      {std::string(200000, '('), "syntax error at 101: nested deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, since two cases are long runs of
    // parentheses.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto e = Expression::Parse(c.text);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), StartsWith(c.error));
  }

  // The deepest nesting taken, of parentheses and NOT alike.
  std::string deep = std::string(50, '(') + "util > 1" + std::string(50, ')');
  // Fifty NOTs around fifty parentheses make exactly 100 nesting levels, the most Parse takes; the
  // comparison inside does not count.
  for (int i = 0; i < 50; ++i) deep = "NOT " + deep;
  auto e = Expression::Parse(deep);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(Outcome(e->Evaluate(JsonRecord(kReply))), "true");
}

TEST(Matcher, LongChainsAndReuse) {
  // A long flat chain is one node: parsed and evaluated without deep recursion.
  std::string chain = "util > 90";
  // 100001 terms in one AND chain make a single node, whose children are evaluated in a loop.
  for (int i = 0; i < 100000; ++i) chain += " AND w_await < 20";
  auto e = Expression::Parse(chain);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(Outcome(e->Evaluate(JsonRecord(kReply))), "true");

  // One parsed expression, several records; a copy shares the parse.
  auto rule = Expression::Parse("util > 90 AND name IN ('nginx', 'apache')");
  ASSERT_TRUE(rule);
  // The copy shares the parsed program, so each record below is checked against the same parse.
  const Expression copy = *rule;
  EXPECT_EQ(copy.text(), "util > 90 AND name IN ('nginx', 'apache')");
  struct Case {
    nlohmann::json record;
    const char* want;
  };
  // A JSON array holds no keys, and util is read first, so its lookup is the error.
  const std::vector<Case> cases = {
      {{{"util", 95}, {"name", "apache"}}, "true"},
      {{{"util", 50}, {"name", "apache"}}, "false"},
      {{{"util", 95}, {"name", "httpd"}}, "false"},
      {{{"util", 95}}, "error: key name is not in the record"},
      {nlohmann::json::array({1}), "error: key util is not in the record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    EXPECT_EQ(Outcome(copy.Evaluate(JsonRecord(c.record))), c.want);
  }
}

TEST(Matcher, TextRecordsCompareNumbersByValue) {
  // Every value is text, so comparisons with number literals go through reading the text as a
  // number; 'blank' is empty, reads as no number, and so compares only with text.
  const MapRecord::Map map = {{"util", "95"}, {"object", "libfoo"}, {"blank", ""}};
  const MapRecord record(map);
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"util > 90", "true"},
      {"util > 100", "false"},
      {"util = 95.0", "true"},
      // Two texts compare as texts, even when both read as numbers.
      {"util > '100'", "true"},
      {"object = 'libfoo'", "true"},
      {"object IN ('libbar', 'libfoo')", "true"},
      {"object > 1", "error: cannot compare object (text) with 1 (number) by >"},
      {"blank = 0", "error: cannot compare blank (text) with 0 (number) by ="},
      {"blank = ''", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAndEvaluate(c.text, record), c.want);
  }
}

// A record that resolves dotted keys itself, as a caller with its own facts does.
class FactRecord final : public Record {
 public:
  // Keys arrive whole, dots included; the record alone decides what they name.
  std::optional<Value> Lookup(std::string_view key) const override {
    seen.emplace_back(key);
    if (key == "TuningData.Cutil") return Value::Number(81);
    if (key == "TuningData.Name") return Value::Text("db");
    // A NaN number, which the evaluator refuses to order even against itself.
    if (key == "TuningData.Broken") return Value::Number(std::nan(""));
    return std::nullopt;
  }
  // Mutable because Lookup is const; it records each lookup in call order.
  mutable std::vector<std::string> seen;
};

TEST(Matcher, KeysGoWholeToTheRecord) {
  FactRecord facts;
  EXPECT_EQ(ParseAndEvaluate("TuningData.Cutil > 80 AND TuningData.Name = 'db'", facts), "true");
  EXPECT_EQ(ParseAndEvaluate("TuningData.Other > 1", facts), "error: key TuningData.Other is not in the record");
  // Three lookups only: both keys of the true AND, then the one missing key.
  EXPECT_EQ(facts.seen, (std::vector<std::string>{"TuningData.Cutil", "TuningData.Name", "TuningData.Other"}));
  // The same key on both sides still fails, since NaN has no order.
  EXPECT_EQ(ParseAndEvaluate("TuningData.Broken = TuningData.Broken", facts),
            "error: cannot compare TuningData.Broken (number) with TuningData.Broken (number) by =");
}

}  // namespace
}  // namespace orveld::expr
