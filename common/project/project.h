// Tuning projects: the YAML model of a workload's tunable parameters and the
// apply engine that puts a parameter set onto the system with the project's
// shell scripts. Functions run on the caller's thread and start no task; a
// project record is owned by one task at a time (nothing here locks it).
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace orveld::project {

inline constexpr std::string_view kProjectDir = "/etc/orveld/tuning/";

/// One relation of a parameter to another: "rely_on", "depend_on",
/// "multiple", "less" or "greater" (exact text); other types do nothing.
struct RelationShip {
  std::string Type;
  std::string Target;
  std::string Value;    // what "rely_on" and "depend_on" compare with
  std::string SrcName;  // replaces "$name" when a "depend_on" matches
};

/// Details of a parameter. Type, Step, Items, Options, Scope, Dtype and Ref
/// are the optimizer's; CheckProposal holds its proposals to Options, Scope,
/// Items and Dtype.
struct YamlObj {
  std::string Name;
  std::string Desc;
  std::string GetScript;    // prints the current value
  std::string SetScript;    // "$value" and "$name" are replaced before it runs
  std::string Needrestart;  // exactly "true": restart the workload after a set
  bool Skip = false;        // takes no part in the search; RunSet never sets it
  std::string Type;
  float Step = 0;
  std::vector<float> Items;
  std::vector<std::string> Options;
  std::vector<float> Scope;
  std::string Dtype;
  std::string Ref;
};

/// One tunable parameter; Name is its key in parameter sets.
struct YamlPrjObj {
  std::string Name;
  YamlObj Info;
  std::vector<std::shared_ptr<RelationShip>> Relations;
};

/// "NAME=value" entries added to the environment of each command a project
/// runs (ITERATION during a search), for that child only.
using CommandEnv = std::vector<std::string>;

/// A parameter set as a map from name to value.
using ParamMap = std::map<std::string, std::string>;

/// One project. Copies share the object records, as projects that merge
/// another's objects do. No record pointer is null.
struct YamlPrjSvr {
  std::string Project;
  std::vector<std::shared_ptr<YamlPrjObj>> Object;
  std::int32_t Maxiterations = 0;
  std::string Startworkload;
  std::string Stopworkload;

  /// Runs the get and set scripts of every object that the set asks to
  /// change; returns the set commands that ran joined by ",". A value is
  /// checked with CheckCommandValue when it is about to go into a set command;
  /// a refused value stops there like a failing set script. An error stops at
  /// the failing object and reports no commands. Once `cancelled` says the
  /// call was given up, no further set script runs: the error names the set
  /// commands that already ran.
  Result<std::string> RunSet(std::string_view set, const CommandEnv& env = {},
                             const std::function<bool()>& cancelled = {}) const;

  /// When an object (skipped or not) has Needrestart "true", runs the stop and
  /// then the start command and returns them joined by ","; else "".
  Result<std::string> RestartProject(const CommandEnv& env = {}) const;

  /// Refuses an optimizer's proposal before anything of it is applied, naming
  /// the knob and the value: a knob of `knobs` (those its task was given)
  /// without a value, a name that is no parameter of the project, or a value
  /// that a non-skipped parameter cannot take: empty, not one of its options,
  /// not a number of its data type, outside its scope and not among its
  /// items, or refused by CheckCommandValue. A skipped parameter's value is
  /// not looked at: RunSet never sets it. Returns the set as it is applied
  /// and reported: each name once with the value RunSet reads, an integer
  /// parameter's value in canonical decimal ("08" gives "8", "+5" gives "5").
  Result<std::string> CheckProposal(std::string_view set, const std::vector<std::string>& knobs) const;

  /// false when the set breaks a "less" or "greater" relation.
  bool MatchRelations(std::string_view set) const;

  /// Appends the other project's object records (shared, not copied).
  void MergeProject(const YamlPrjSvr& other);
};

/// Items separated by ","; an item needs an "="; the key is the text before
/// the first "=", the value the text up to the next "=". Nothing is trimmed;
/// a later item replaces an earlier one.
ParamMap ParseParamSet(std::string_view set);

/// Refuses (naming the parameter) a value that could run, chain or redirect a
/// command where RunSet substitutes it (bare, or in double quotes when it has
/// several fields), or that, bare, begins with '#' and so would comment out
/// the rest of it. Every path that puts a value into a command checks it here.
Result<> CheckCommandValue(std::string_view name, std::string_view value);

/// Runs `sh -c command` and waits for its end; returns its standard output
/// and error combined. Fails when the shell cannot start or ends with a
/// non-zero status.
Result<std::string> ExecCommand(std::string_view command, const CommandEnv& env = {});

/// The YAML decoder used by ParseFile(path, "yaml", project): unknown keys
/// are ignored, absent keys keep the zero value, an empty document is an
/// empty project, and a value of the wrong kind is an error.
Result<> DecodeYaml(const YAML::Node& doc, YamlPrjSvr& project);

/// The project as YAML with the decoder's keys: "step" left out when 0,
/// "scope" in flow style, empty lists written as [].
Result<std::string> EncodeYaml(const YamlPrjSvr& project);

/// Which loader walks the project directory: it decides the failure text.
enum class Loader {
  kSearch,     // "load %s failed, err: %v"
  kGenerator,  // "load %s faild, err: %v"
};

/// Decodes every non-directory entry below `root` (any depth, each
/// directory's entries in byte order of their names, links not followed into
/// directories) into a project, in walk order, logging each success. The
/// first entry that cannot be read or decoded ends the walk with the loader's
/// failure text for it; so does a missing root. A subdirectory that cannot be
/// listed is passed over.
Result<std::vector<YamlPrjSvr>> LoadProjects(Loader loader,
                                             const std::string& root = std::string(kProjectDir));

}  // namespace orveld::project
