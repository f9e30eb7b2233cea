// Profile library: finds profile files below the profiles root by name, loads
// them with their includes and merges them into one Profile whose placeholders
// are bound to [system] of orveld.cnf. Stateless; any thread may load at once.
// A Profile value is not thread-safe: one task works on it at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/ini/ini.h"

namespace orveld::profile {

inline constexpr std::string_view kProfilesRoot = "/usr/lib/orveld/profiles";
inline constexpr std::string_view kScriptsDir = "/usr/libexec/orveld/scripts";
inline constexpr std::string_view kConfigFile = "/etc/orveld/orveld.cnf";

/// Go-style lexical cleaning: collapses "//", removes "." and resolves ".."
/// against the preceding element ("" becomes ".").
std::string CleanPath(std::string_view path);

/// The absolute path of a script named in a profile: `name` with blanks around
/// it removed, joined to `scripts_dir` and cleaned. Refuses a path that does
/// not lie strictly below `scripts_dir` ("script path %s is outside %s").
Result<std::string> ScriptPath(std::string_view name, std::string_view scripts_dir = kScriptsDir);

/// Profile name of a file below `root`: the relative path with "/" as "-",
/// the extension of the base name removed ("web/nginx.conf" -> "web-nginx").
std::string ProfileName(std::string_view root, std::string_view path);

/// Whether a requested name is acceptable to Load: one or more of
/// [a-zA-Z0-9_.-], nothing else.
bool IsValidName(std::string_view name);

/// Visits every profile file below `root` depth first, entries of a directory
/// in ascending byte order, a directory's contents right after it; links are
/// not followed and every non-directory counts as a profile file. Directories
/// that cannot be listed are passed over. `fn` gets the file's path and
/// profile name; an error it returns ends the walk and is returned. A root
/// that is missing or not a directory is an error.
using WalkFn = std::function<Result<>(const std::string& path, const std::string& name)>;
Result<> WalkProfileFiles(const std::string& root, const WalkFn& fn);

/// WalkProfileFiles that also calls `on_dir` with every directory it enters,
/// the root first, before listing it.
using DirFn = std::function<void(const std::string& dir)>;
Result<> WalkProfileTree(const std::string& root, const DirFn& on_dir, const WalkFn& fn);

/// The document of the last file (walk order) that carries `name`, parsed with
/// [script] "shell" made an absolute script path. "%s profile is not found!"
/// when no file has the name; a read or parse error of any such file is
/// returned as the reader gives it.
Result<ini::Document> LoadConfigData(std::string_view name, const std::string& root = std::string(kProfilesRoot));

/// One or several merged profile files. Copies share the documents.
struct Profile {
  /// Loaded only because another profile's include list named it.
  bool included = false;
  /// Requested names joined with ","; SetWorkloadType replaces it.
  std::string name;
  /// Names of the directly requested profiles merged in, joined with ",".
  std::string path;
  /// The merged file content; null for an empty profile.
  std::shared_ptr<ini::Document> config;
  /// Placeholder values ([system] of orveld.cnf); null when none were given.
  std::shared_ptr<const ini::Section> inputs;
  /// Settings grouped by item group; filled by activation.
  std::map<std::string, ini::Document> items;

  /// A profile named `name` and `path` over `file` (null gives no sections).
  static Profile Create(std::string name, std::string path, std::shared_ptr<ini::Document> file);

  /// The [main] section, or null. Valid until a section is added to config.
  const ini::Section* Options() const;
  /// Every section but "DEFAULT" and "main", in document order. The pointers
  /// stay valid until a section is added to config.
  std::vector<ini::Section*> Units() const;

  void SetWorkloadType(std::string workload) { name = std::move(workload); }

  /// `text` with every "{key}" replaced by the value of key in `inputs`
  /// (values are not scanned again). Errors: "input section is not exist",
  /// "%s is not exist int the inputs section".
  Result<std::string> ReplaceParameter(std::string_view text) const;
};

/// Where Load finds its files and placeholder values.
struct LoadOptions {
  std::string root = std::string(kProfilesRoot);
  /// Placeholder values; when null, Load reads [system] of `config_file`
  /// once (an empty section when the file lacks it).
  std::shared_ptr<const ini::Section> system;
  std::string config_file = std::string(kConfigFile);
};

/// [system] of a parsed orveld.cnf for LoadOptions::system (empty when absent).
std::shared_ptr<const ini::Section> SystemSection(const ini::Document& cnf);

/// Loads the valid names with their includes (one walk of the tree, each file
/// read at most once) and merges them. false with an empty Profile when no
/// name is valid, nothing loaded, or the includes form a cycle (logged).
/// Names that fail print "Failure to load_config_data" and are skipped.
std::pair<Profile, bool> Load(const std::vector<std::string>& names, const LoadOptions& options = {});

/// Load of `profiles` split at every ",".
std::pair<Profile, bool> LoadFromProfile(std::string_view profiles, const LoadOptions& options = {});

/// Load of the profile names that the class table holds for the class.
std::pair<Profile, bool> LoadFromWorkloadType(std::string_view workload_type, const LoadOptions& options = {});

}  // namespace orveld::profile
