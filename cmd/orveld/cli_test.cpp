/*
 * Checks the parser's action for a table of argument lists, and checks that the help and version
 * texts carry the name, the usage text and the version.
 */
#include "cmd/orveld/cli.h"

#include <gtest/gtest.h>

namespace orveld::cmd {
namespace {

TEST(CliTest, ParsesHelpVersionAndUnknownFlags) {
  struct Case {
    std::vector<std::string> args;
    CliAction want;
  };
  // The first flag decides even when a valid one follows it. "help" counts only as the first
  // positional argument, and "--" turns later flags into ignored positional arguments.
  const Case cases[] = {
      {{}, CliAction::Run},
      {{"--version"}, CliAction::Version},
      {{"-v"}, CliAction::Version},
      {{"--help"}, CliAction::Help},
      {{"-h"}, CliAction::Help},
      {{"help"}, CliAction::Help},
      {{"h"}, CliAction::Help},
      {{"start", "help"}, CliAction::Run},  // only the first positional is a command
      {{"whatever"}, CliAction::Run},
      {{"--bogus"}, CliAction::UsageError},
      {{"-x", "--version"}, CliAction::UsageError},
      {{"--", "--bogus"}, CliAction::Run},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.args).action, c.want) << ::testing::PrintToString(c.args);
  }
  // The message quotes the argument as given, dashes included.
  EXPECT_EQ(ParseCommandLine({"--bogus"}).message, "flag provided but not defined: --bogus");
}

TEST(CliTest, TextsCarryNameUsageAndVersion) {
  EXPECT_EQ(VersionText(), "orveld version 0.3\n");
  std::string help = HelpText();
  EXPECT_NE(help.find("orveld"), std::string::npos);
  EXPECT_NE(help.find(kUsage), std::string::npos);
  EXPECT_NE(help.find("0.3"), std::string::npos);
  // The usage text's length is fixed here, so any edit to kUsage must also change this count.
  EXPECT_EQ(std::string(kUsage).size(), 92u);
}

}  // namespace
}  // namespace orveld::cmd
