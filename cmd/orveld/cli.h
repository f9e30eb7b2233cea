// Command line of the daemon: help and version only. Parsing is pure; the
// caller decides what to run. Called from main before any thread exists.
#pragma once

#include <string>
#include <vector>

namespace orveld::cmd {

inline constexpr const char* kAppName = "orveld";
inline constexpr const char* kUsage =
    "orveld daemon is the AI system daemon\nTo get more info of how to use orveld:\n\t# orveld help\n";

enum class CliAction { Run, Help, Version, UsageError };

struct CliResult {
  CliAction action = CliAction::Run;
  std::string message;  // parser message for a usage error
};

// args excludes the program name.
CliResult ParseCommandLine(const std::vector<std::string>& args);

std::string HelpText();
std::string VersionText();  // "orveld version 0.3\n"

}  // namespace orveld::cmd
