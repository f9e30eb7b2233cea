/*
 * Turns the daemon's arguments into one action, and builds its help and version texts. Parsing
 * returns at the first flag it sees, so a later argument never changes the result.
 */
#include "cmd/orveld/cli.h"

#include <fmt/format.h>

#include "common/config/config.h"

namespace orveld::cmd {

CliResult ParseCommandLine(const std::vector<std::string>& args) {
  bool flags_done = false;
  bool first_positional = true;
  for (const auto& a : args) {
    if (!flags_done && a == "--") {
      flags_done = true;
      continue;
    }
    // A lone "-" is too short to be a flag and is treated as a positional argument. Both "-x" and
    // "--x" are reduced to the name, so "-help" and "--h" also ask for help.
    if (!flags_done && a.size() > 1 && a[0] == '-') {
      std::string name = a.substr(a[1] == '-' ? 2 : 1);
      if (name == "h" || name == "help") return {CliAction::Help, {}};
      if (name == "v" || name == "version") return {CliAction::Version, {}};
      return {CliAction::UsageError, fmt::format("flag provided but not defined: {}", a)};
    }
    // The first positional argument may name the help command; any other
    // positional argument is ignored.
    if (first_positional && (a == "help" || a == "h")) return {CliAction::Help, {}};
    // Once a positional argument is seen, flags are no longer parsed: {"start", "--bogus"} gives
    // Run.
    first_positional = false;
    flags_done = true;
  }
  return {CliAction::Run, {}};
}

std::string HelpText() {
  // {0} is the name, {1} the usage text and {2} the version.
  return fmt::format(
      "{0} {2}\n\n{1}\n"
      "Usage: {0} [--help | --version] [help]\n\n"
      "  -h, --help, help, h   print this help and exit\n"
      "  -v, --version         print the version and exit\n",
      kAppName, kUsage, config::Version);
}

std::string VersionText() { return fmt::format("{} version {}\n", kAppName, config::Version); }

}  // namespace orveld::cmd
