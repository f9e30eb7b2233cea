/*
 * Tests the tuning log's text helpers and the Optimizer's log, backup and restore operations on a
 * ProjectTree fixture. The fixture loads project web, whose parameters a and b keep their values
 * in state files, and starts the log in SetUp, so each test begins with one "project web" line.
 * Round trips write lines with evalParsing and read them back into a freshly loaded Optimizer
 * pointed at the same TuningFile, so only the file carries state from writer to reader.
 */
#include "common/tuning/tuning_log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/text.h"
#include "common/config/settings_testing.h"
#include "common/log/log_capture_testing.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/optimizer_testing.h"

namespace orveld::tuning {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MessageLog;
using testing::ProjectTree;

// Permission bits of path, or 0 when stat fails, so a missing file fails every mode check.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Two parameters a and b whose values live in state files; b is skipped.
constexpr std::string_view kWeb = R"(project: web
maxiterations: 30
object:
  - name: a
    info:
      get: cat @/a
      set: printf %s $value > @/a; echo a >> @/ran
  - name: b
    info:
      get: cat @/b
      set: printf %s $value > @/b; echo b >> @/ran
      skip: true
)";

class TuningLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.AddProject("web.yaml", kWeb);
    tree.SetState("a", "1");
    // The trailing newline lets the backup tests check that script output is trimmed.
    tree.SetState("b", "2\n");
    o = tree.Load("web");
    ASSERT_TRUE(o.StartLog());
  }

  // Lines without the final newline; lines[0] is the header written in SetUp.
  std::vector<std::string> LogLines() { return Split(Trim(tree.TuningFileText("web_tuning.log"), "\n"), '\n'); }

  // Appends one evaluated iteration as the search does.
  void Evaluate(std::int64_t iter, const std::string& evaluation, const std::string& detail) {
    o.Iter = iter;
    o.Evaluations = evaluation;
    o.Content = detail;
    ASSERT_TRUE(o.evalParsing());
  }

  ProjectTree tree;
  Optimizer o;
};

// Values cover every escaped character, escape text already present in the input and a trailing
// backslash.
TEST(LogTextTest, FieldsRoundTripAndNeverBreakTheLine) {
  const std::vector<std::string> values = {
      "",           "throughput=1200",   "a=1,b=2",      "detail | with pipes |",
      "two\nlines", "cr\r\nlf",          "back\\slash",  "\\x7c literal escape text",
      "\\n text",   "%d %s not formats", "trailing\\",   "|||||",
  };
  for (const std::string& v : values) {
    std::string escaped = EscapeField(v);
    // Only '|' and line ends must vanish; backslashes may remain in escaped text.
    EXPECT_EQ(escaped.find_first_of("|\n\r"), std::string::npos) << v;
    EXPECT_EQ(UnescapeField(escaped), v) << v;
  }
  // Values without the escaped characters are written exactly as they are.
  for (std::string_view plain : {"throughput=1200", "a=1,b=2", "2024-05-01 13:45:09", "x y=-3.5"}) {
    EXPECT_EQ(EscapeField(plain), plain);
  }
  // The joining '|' separators are not escaped.
  EXPECT_EQ(IterationLine({"3", "s", "e", "t=1", "d", "a=1"}), "3|s|e|t=1|d|a=1\n");
}

TEST(LogTextTest, TimesAreReadBackExactlyInTheirForm) {
  std::time_t now = std::time(nullptr);
  std::string text = FormatLogTime(now);
  ASSERT_EQ(text.size(), 19u);
  ASSERT_TRUE(ParseLogTime(text));
  auto start = ParseLogTime("2024-02-28 23:59:50");
  auto end = ParseLogTime("2024-02-29 00:00:10");
  ASSERT_TRUE(start && end);
  // Across the leap day: 10 seconds to midnight plus 10 after gives 20.
  EXPECT_EQ(*end - *start, 20);
  // Each text breaks one rule: length, a one-digit month, the separator, month 13, Feb 29 of 2023,
  // hour 24, a trailing space, a non-digit.
  for (std::string_view bad : {"", "2024-5-01 13:45:09", "2024-05-01T13:45:09", "2024-13-01 00:00:00",
                               "2023-02-29 00:00:00", "2024-05-01 24:00:00", "2024-05-01 13:45:09 ",
                               "2024-05-01 13:45:9x"}) {
    EXPECT_FALSE(ParseLogTime(bad)) << bad;
  }
}

TEST(LogTextTest, ValuesAreShortestDecimalsWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{3, "3"}, {-1200, "-1200"}, {0.1, "0.1"}, {12.5, "12.5"},
                                          {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}}) {
    EXPECT_EQ(FloatText(c.value), c.text);
  }
}

TEST(LogTextTest, ProjectNamesMustBeOnePathElement) {
  EXPECT_EQ(TuningLogPath("/var/orveld", "web"), "/var/orveld/web_tuning.log");
  EXPECT_EQ(RestorePath("/var/orveld", "web"), "/var/orveld/web-tuning-restore.conf");
  // The NUL case is built with an explicit size, since a plain literal would end at the NUL.
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "../etc/x", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(TuningLogPath("/var/orveld", bad)) << bad;
    EXPECT_FALSE(RestorePath("/var/orveld", bad)) << bad;
  }
}

TEST_F(TuningLogTest, EachStartAppendsAHeaderToOneLogOfMode0600) {
  ::umask(022);
  // Removing the directory checks that StartLog creates it again.
  std::filesystem::remove_all(tree.tuning_dir());
  ASSERT_TRUE(o.StartLog());
  ASSERT_TRUE(o.StartLog());
  EXPECT_EQ(o.TuningFile, tree.tuning_dir() + "/web_tuning.log");
  // Two starts append two headers instead of truncating the file.
  EXPECT_EQ(tree.TuningFileText("web_tuning.log"), "project web\nproject web\n");
  EXPECT_EQ(ModeOf(o.TuningFile) & 0777, 0600 & ~0022);
  EXPECT_EQ(ModeOf(tree.tuning_dir()) & 0777, 0750 & ~0022);
}

TEST_F(TuningLogTest, FirstLineIsTheBaselineWithTheRestoreText) {
  // Backup sets InitConfig to "a=1,b=2", which the baseline line takes as its parameters, skipped
  // b included.
  ASSERT_TRUE(o.Backup(nullptr));
  o.Evaluations = "throughput=-1000";
  o.EvalBase = "base detail";
  auto value = o.evalParsing();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "-1000");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> fields = Split(lines[1], '|');
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], "0");
  // StartIterTime was never set, so the baseline has an empty start field.
  EXPECT_EQ(fields[1], "");
  EXPECT_TRUE(ParseLogTime(fields[2]));
  EXPECT_EQ(fields[3], "throughput=-1000");
  EXPECT_EQ(fields[4], "base detail");
  EXPECT_EQ(fields[5], "a=1,b=2");
}

TEST_F(TuningLogTest, MalformedEvaluationIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string evaluation;
    std::string error;
  };
  // Only the last two cases reach the number parser, whose error names the syntax; the rest stop
  // at the split or the finiteness check.
  const std::vector<Case> cases = {
      {"", "get evaluation error"},           {"throughput", "get evaluation error"},
      {"a=1=2", "get evaluation error"},      {"a=inf", "get evaluation error"},
      {"a=nan", "get evaluation error"},      {"a=fast", "invalid syntax"},
      {"a= 5", "invalid syntax"},
  };
  const std::string before = tree.TuningFileText("web_tuning.log");
  for (const Case& c : cases) {
    o.Iter = 1;
    o.Evaluations = c.evaluation;
    o.Content = "detail";
    auto value = o.evalParsing();
    ASSERT_FALSE(value) << c.evaluation;
    EXPECT_THAT(value.error().message(), HasSubstr(c.error)) << c.evaluation;
  }
  // No refused case wrote anything to the log.
  EXPECT_EQ(tree.TuningFileText("web_tuning.log"), before);
  // The log stays readable for a restart.
  models::OptimizerPostBody body;
  EXPECT_TRUE(o.readTuningLog(body));
}

TEST_F(TuningLogTest, BestIterationIsTheSmallestFromIterationOneOn) {
  o.MinEvalSum = -100;  // a baseline better than any iteration is replaced by iteration 1
  Evaluate(0, "t=-200", "base");  // nothing of the search applied yet
  o.Applied = true;
  // From here each set counts as applied, so each can become the final set.
  o.RespPutIns = models::RespPutBody{"a=5", "", "", false};
  Evaluate(1, "t=5", "d1");
  // 5 replaces the baseline's -200 because iteration 1 always resets the minimum.
  EXPECT_EQ(o.MinEvalSum, 5);
  o.RespPutIns->Param = "a=3";
  Evaluate(2, "t=3", "d2");
  o.RespPutIns->Param = "a=4";
  Evaluate(3, "t=4", "d3");
  EXPECT_EQ(o.MinEvalSum, 3);
  // Iteration 3's value 4 is above 3, so iteration 2 stays final.
  EXPECT_EQ(o.FinalEval, "d2");
  EXPECT_EQ(o.FinalSet, "a=3");
  EXPECT_EQ(o.FinalValue, 3);
  // The answer to a refused set counts for the minimum, never as the final set.
  o.Applied = false;
  o.RespPutIns->Param = "a=9";
  Evaluate(3, "t=1", "refused");
  EXPECT_EQ(o.MinEvalSum, 1);
  EXPECT_EQ(o.FinalSet, "a=3");
  EXPECT_EQ(o.FinalEval, "d2");
}

TEST_F(TuningLogTest, RestartWithoutEvaluationWritesNothing) {
  o.Restart = true;
  o.Evaluations = "not checked";
  auto value = o.evalParsing();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "");
  EXPECT_EQ(tree.TuningFileText("web_tuning.log"), "project web\n");
}

TEST_F(TuningLogTest, ClientTextWithSeparatorsReadsBackUnchanged) {
  const std::string detail = "latency|p99=3\nreq|s=100";
  o.Evaluations = "t=7";
  // Content is empty here, so the baseline's detail comes from EvalBase.
  o.EvalBase = detail;
  o.InitConfig = "a=1";
  ASSERT_TRUE(o.evalParsing());
  o.RespPutIns = models::RespPutBody{"a=4", "", "", false};
  o.StartIterTime = "2024-05-01 13:45:09";
  // The CR and LF are escaped, so the reader's stripping of a trailing CR leaves this detail
  // whole.
  Evaluate(1, "t=6", "second | detail\r\n");
  EXPECT_EQ(LogLines().size(), 3u);

  Optimizer again = tree.Load("web");
  again.TuningFile = o.TuningFile;
  models::OptimizerPostBody body;
  ASSERT_TRUE(again.readTuningLog(body));
  EXPECT_EQ(again.EvalBase, detail);
  EXPECT_EQ(again.EvalMinArray, "second | detail\r\n");
  // Only iteration 1 enters the history; the baseline sets EvalBase alone.
  EXPECT_THAT(body.Xref, ElementsAre(ElementsAre("a=4")));
  EXPECT_THAT(body.Yref, ElementsAre("6"));
}

TEST_F(TuningLogTest, HistoryKeepsActiveParametersOfEveryIteration) {
  // The end time "10:01:12.5" has 21 characters, so ParseLogTime refuses it.
  const std::string log =
      "project web\n"
      "0||2024-05-01 10:00:00|t=10|base|a=1,b=2\n"
      "1|2024-05-01 10:00:00|2024-05-01 10:00:30|t=8|one|a=3,b=4\n"
      "2|2024-05-01 10:01:00|2024-05-01 10:01:12.5|t=9|two|a=5\n"
      "this line has|too few fields\n"
      "2|2024-05-01 10:01:00|2024-05-01 10:01:12|t=9|two|a=5,b=6,c,=1\n";
  // The third line has a bad end time: reading fails with the time error.
  tree.WriteTuningFile("web_tuning.log", log);
  models::OptimizerPostBody body;
  auto read = o.readTuningLog(body);
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), HasSubstr("2024-05-01 10:01:12.5"));

  // Two starts in one file: the second baseline resets EvalBase, while the short line, the header
  // lines and the items "c" and "=1" are dropped.
  tree.WriteTuningFile("web_tuning.log",
                  "project web\n"
                  "0||2024-05-01 10:00:00|t=10|base|a=1,b=2\n"
                  "1|2024-05-01 10:00:00|2024-05-01 10:00:30|t=8|one|a=3,b=4\n"
                  "this line has|too few fields\n"
                  "2|2024-05-01 10:01:00|2024-05-01 10:01:12|t=9|two|a=5,b=6,c,=1\n"
                  "project web\n"
                  "0||2024-05-02 10:00:00|t=20|base2|a=1,b=2\n"
                  "1|2024-05-02 10:00:00|2024-05-02 10:00:03|t=-1.5|three|b=1, a=2\n");
  Optimizer fresh = tree.Load("web");
  fresh.TuningFile = o.TuningFile;
  models::OptimizerPostBody history;
  ASSERT_TRUE(fresh.readTuningLog(history));
  // b is skipped; " a" names a after trimming.
  EXPECT_THAT(history.Xref, ElementsAre(ElementsAre("a=3"), ElementsAre("a=5"), ElementsAre(" a=2")));
  EXPECT_THAT(history.Yref, ElementsAre("8", "9", "-1.5"));
  // 30 + 12 + 3 seconds; baseline lines have no start time.
  EXPECT_EQ(fresh.TotalTime, 45);
  // Iter is the last line's number, 1, not the highest one read.
  EXPECT_EQ(fresh.Iter, 1);
  EXPECT_EQ(fresh.EvalBase, "base2");
  EXPECT_EQ(fresh.MinEvalSum, -1.5);
  EXPECT_EQ(fresh.EvalMinArray, "three");
}

TEST_F(TuningLogTest, UnreadableLinesEndTheHistoryAsTheyShould) {
  struct Case {
    std::string line;
    std::string error;  // empty: read without error
    std::int64_t iter;
  };
  // An unparsable iteration number resets Iter to 0; a bad evaluation or start time fails after
  // Iter took the line's 1; an unescaped pipe makes seven fields, so that line is skipped.
  const std::vector<Case> cases = {
      {"x||2024-05-01 10:00:00|t=1|d|a=1", "invalid syntax", 0},
      {"1|2024-05-01 10:00:00|2024-05-01 10:00:01|t=1=2|d|a=1", "evaluation format error", 1},
      {"1|yesterday|2024-05-01 10:00:01|t=1|d|a=1", "yesterday", 1},
      {"1|2024-05-01 10:00:00|2024-05-01 10:00:01|t=1|raw | pipe|a=1", "", 0},
  };
  for (const Case& c : cases) {
    tree.WriteTuningFile("web_tuning.log", "project web\n" + c.line + "\n");
    Optimizer fresh = tree.Load("web");
    fresh.TuningFile = o.TuningFile;
    models::OptimizerPostBody body;
    auto read = fresh.readTuningLog(body);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.line;
      EXPECT_THAT(body.Xref, IsEmpty()) << c.line;
    } else {
      ASSERT_FALSE(read) << c.line;
      EXPECT_THAT(read.error().message(), HasSubstr(c.error)) << c.line;
    }
    EXPECT_EQ(fresh.Iter, c.iter) << c.line;
  }
}

TEST_F(TuningLogTest, LongLinesAreReadBackWhole) {
  // No header line here: lines are read the same without one.
  std::string log = "0||2024-05-01 10:00:00|t=10|base|a=1\n"
                    "1|2024-05-01 10:00:00|2024-05-01 10:00:01|t=8|one|a=3\n";
  // A 64 KiB field in the middle must not cut or drop the lines around it.
  log += "2|2024-05-01 10:00:00|2024-05-01 10:00:01|t=7|" + std::string(65536, 'x') + "|a=4\n";
  log += "3|2024-05-01 10:00:00|2024-05-01 10:00:01|t=6|three|a=5\n";
  tree.WriteTuningFile("web_tuning.log", log);
  models::OptimizerPostBody body;
  ASSERT_TRUE(o.readTuningLog(body));
  EXPECT_THAT(body.Yref, ElementsAre("8", "7", "6"));

  // What the writer writes, the reader takes: a client's detail of 1 MiB.
  const std::string detail(1 << 20, 'd');
  // A second start appends a header to the same file, between the old lines and the new ones.
  ASSERT_TRUE(o.StartLog());
  o.RespPutIns = models::RespPutBody{"a=6", "", "", false};
  o.StartIterTime = "2024-05-01 10:00:00";
  Evaluate(4, "t=5", detail);
  o.RespPutIns->Param = "a=7";
  Evaluate(5, "t=4", "after");
  Optimizer again = tree.Load("web");
  again.TuningFile = o.TuningFile;
  models::OptimizerPostBody history;
  ASSERT_TRUE(again.readTuningLog(history));
  // 8, 7 and 6 from the earlier lines, then 5 and 4 from the new ones; the baseline never enters
  // the history.
  EXPECT_THAT(history.Yref, ElementsAre("8", "7", "6", "5", "4"));
  EXPECT_EQ(again.Iter, 5);
}

TEST_F(TuningLogTest, AnswerToARefusedFirstProposalReadsBack) {
  // A restarted search whose first proposal broke a relation: the client's
  // answer is logged before the search applied any set.
  o.Restart = true;
  o.Iter = 5;
  o.Evaluations = "cost=26";
  o.Content = "cost=26";
  o.RespPutIns = models::RespPutBody{"a=9", "", "", false};
  // Content is set, so the line is written even on a restart; its start field is empty because
  // StartIterTime was never set.
  ASSERT_TRUE(o.evalParsing());
  // The same line as written before the reader took an empty start time.
  tree.WriteTuningFile("web_tuning.log", tree.TuningFileText("web_tuning.log") +
                                              "5||2026-12-16 05:13:06|cost=26|cost=26|a=9\n");
  Optimizer again = tree.Load("web");
  again.TuningFile = o.TuningFile;
  models::OptimizerPostBody body;
  auto read = again.readTuningLog(body);
  ASSERT_TRUE(read) << read.error().message();
  // Both lines of iteration 5 enter the history.
  EXPECT_THAT(body.Yref, ElementsAre("26", "26"));
  // Neither line has a start time, so no time is summed.
  EXPECT_EQ(again.TotalTime, 0);
}

TEST_F(TuningLogTest, ActiveMeansNamedAndNotSkipped) {
  EXPECT_TRUE(o.active("a"));
  // Whitespace around the name is trimmed before the match.
  EXPECT_TRUE(o.active(" a\t"));
  EXPECT_FALSE(o.active("b"));
  // The match is case-sensitive.
  EXPECT_FALSE(o.active("A"));
  EXPECT_FALSE(o.active(""));
}

TEST_F(TuningLogTest, BackupSavesEveryParameterInMode0600) {
  ::umask(022);
  ASSERT_TRUE(o.Backup(nullptr));
  EXPECT_TRUE(o.BackupFlag);
  // b is saved although skipped, because Backup reads every parameter; b's trailing newline is
  // trimmed.
  EXPECT_EQ(o.InitConfig, "a=1,b=2");
  EXPECT_EQ(tree.TuningFileText("web-tuning-restore.conf"), "a=1,b=2");
  EXPECT_EQ(ModeOf(tree.tuning_dir() + "/web-tuning-restore.conf") & 0777, 0600 & ~0022);

  // A failing get script leaves the previous restore file as it was.
  tree.SetState("a", "7");
  // Removing b's state file makes its get script fail.
  std::remove(tree.state("b").c_str());
  Optimizer other = tree.Load("web");
  auto failed = other.Backup(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("faild to exec cat " + tree.state("b") + ", err: "));
  EXPECT_TRUE(other.BackupFlag);
  // The restore file still holds the first backup.
  EXPECT_EQ(tree.TuningFileText("web-tuning-restore.conf"), "a=1,b=2");
}

TEST_F(TuningLogTest, RestorePutsSavedValuesBackWithoutRunningSkippedScripts) {
  config::testing::ScopedSettings settings;
  {
    MessageLog client;
    // Before any backup there is no restore file, and the client gets no message.
    auto never = o.RestoreConfigTuned(&client.queue);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message(), "web project has not been executed the dynamic optimizer search");
    EXPECT_THAT(client.Messages(), IsEmpty());
  }
  ASSERT_TRUE(o.Backup(nullptr));
  tree.SetState("a", "5");
  tree.SetState("b", "6");
  MessageLog client;
  ASSERT_TRUE(o.RestoreConfigTuned(&client.queue));
  // a is back to the saved 1 while b keeps 6, and the ran file shows that only a's set script ran.
  EXPECT_EQ(tree.State("a"), "1");
  EXPECT_EQ(tree.State("b"), "6");
  EXPECT_EQ(tree.State("ran"), "a\n");
  auto messages = client.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].state(), ::profile::TuningMessage::Ending);
  EXPECT_EQ(messages[0].content(), "restore web project params success");
}

}  // namespace
}  // namespace orveld::tuning
