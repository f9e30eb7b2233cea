/*
 * Finds profile files by name below a root, loads them with their includes and merges them into
 * one Profile. WalkProfileTree checks the root and WalkDir recurses through ListDir's sorted
 * listings, naming each non-directory with ProfileName. Load keeps the names that pass
 * IsValidName, and LoadProfileList expands include lists depth first through one Library, which
 * walks the tree on its first Find and caches every name's parse result. Merge folds the later
 * profiles into the first one's document, and Load then binds the placeholder inputs.
 * ParseProfileFile rewrites [script] shell through ScriptPath, which uses CleanPath to keep the
 * script below the scripts directory.
 */
#include "common/profile/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/path_name.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profile {
namespace {

// Lists one directory, names sorted bytewise; false when it cannot be listed.
struct Entry {
  std::string name;
  // Taken from d_type, or from lstat when the type is unknown; a link is never a directory here,
  // so the walk does not follow it.
  bool dir = false;
};

// Returns true when listed, false when opendir fails so the caller skips the directory, and an
// error when an entry of unknown type cannot be lstat'ed. Entries read before that error are still
// sorted into `out`.
Result<bool> ListDir(const std::string& dir, std::vector<Entry>& out) {
  out.clear();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  // fstatat resolves each entry name relative to the open directory, which avoids building a path
  // per entry.
  int fd = dirfd(d);
  Result<bool> result = true;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result = Errf("lstat {}/{}: {}", dir, n, ErrnoText(errno));
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    out.push_back(Entry{std::string(n), is_dir});
  }
  closedir(d);
  // readdir order depends on the file system; sorting makes the walk order, and with it which file
  // of a shared name wins, repeatable. std::string compares chars as unsigned, giving byte order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return result;
}

// on_dir fires before listing, so a directory that cannot be listed is still reported. Each
// directory's contents are walked right after it.
Result<> WalkDir(const std::string& root, const std::string& dir, const DirFn& on_dir, const WalkFn& fn) {
  if (on_dir) on_dir(dir);
  std::vector<Entry> entries;
  auto listed = ListDir(dir, entries);
  if (!listed) return Err(listed.error());
  // An unlistable directory adds nothing but does not end the walk.
  if (!*listed) return {};
  for (const auto& e : entries) {
    // Avoids a double slash when the root is "/".
    std::string path = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    if (e.dir) {
      if (auto r = WalkDir(root, path, on_dir, fn); !r) return r;
    } else if (auto r = fn(path, ProfileName(root, path)); !r) {
      return r;
    }
  }
  return {};
}

// The [script] shell value becomes an absolute script path. A shell that
// resolves outside the scripts directory would hand the analysis service an
// arbitrary program, so such a profile is refused.
Result<ini::Document> ParseProfileFile(const std::string& path) {
  auto doc = ini::Document::ParseFile(path);
  if (!doc) return doc;
  if (ini::Section* script = doc->Find("script"); script != nullptr && script->HasKey("shell")) {
    auto shell = ScriptPath(script->Value("shell"));
    if (!shell) {
      // Logged here: the load itself reports only "Failure to load_config_data".
      auto refused = Errf("{}: [script] shell = {}: {}", path, script->Value("shell"), shell.error());
      log::Errorf("{}", refused.error());
      return refused;
    }
    // Stores the absolute path in the document, so later readers of the profile see the resolved
    // script.
    script->Set("shell", *shell);
  }
  return doc;
}

// One walk of the tree per load: each name's files in walk order, and each
// name parsed at most once.
class Library {
 public:
  explicit Library(std::string root) : root_(std::move(root)) {}

  // The first call walks the whole tree, grouping paths by name, and a failed walk is returned for
  // every later name. For a name with several files each is parsed in walk order and the last one
  // wins: "a-b" with a/b.conf and a-b.ini returns a-b.ini's document, while a parse error ends the
  // loop with that error. The result, success or failure, is cached, so a name requested twice
  // gets the same shared document.
  Result<std::shared_ptr<ini::Document>> Find(const std::string& name) {
    if (!walked_) {
      walked_ = true;
      walk_ = WalkProfileFiles(root_, [this](const std::string& path, const std::string& n) -> Result<> {
        files_[n].push_back(path);
        return {};
      });
    }
    if (!walk_) return Err(walk_.error());
    auto cached = parsed_.find(name);
    if (cached != parsed_.end()) return cached->second;
    Result<std::shared_ptr<ini::Document>> result = Errf("{} profile is not found!", Clip(name));
    if (auto it = files_.find(name); it != files_.end()) {
      for (const auto& path : it->second) {
        auto doc = ParseProfileFile(path);
        if (!doc) {
          result = Err(doc.error());
          break;
        }
        result = std::make_shared<ini::Document>(std::move(*doc));
      }
    }
    parsed_.emplace(name, result);
    return result;
  }

 private:
  std::string root_;
  bool walked_ = false;
  Result<> walk_;
  std::unordered_map<std::string, std::vector<std::string>> files_;
  std::unordered_map<std::string, Result<std::shared_ptr<ini::Document>>> parsed_;
};

struct LoadState {
  Library& library;
  std::vector<Profile> profiles;
  std::vector<std::string> processed;
  std::vector<std::string> chain;  // names of the current include path
};

// Depth first: a profile is appended before its includes, and only the current include chain is
// checked, so a name reached through two branches loads twice without error. With chain [a, b] and
// b including a, the error reads "a -> b -> a". A name that cannot be found or parsed is printed
// and skipped; only a cycle ends the load.
Result<> LoadProfileList(LoadState& st, const std::vector<std::string>& names, bool included) {
  for (const auto& raw : names) {
    // Include lists such as "x, y" leave blanks around names; only spaces are trimmed.
    std::string name(Trim(raw, " "));
    st.processed.push_back(name);
    if (std::find(st.chain.begin(), st.chain.end(), name) != st.chain.end()) {
      auto cycle = st.chain;
      cycle.push_back(name);
      return Errf("profile includes form a cycle: {}", Join(cycle, " -> "));
    }
    auto doc = st.library.Find(name);
    if (!doc) {
      fmt::print(stdout, "Failure to load_config_data\n");
      std::fflush(stdout);
      continue;
    }
    Profile p = Profile::Create(name, name, *doc);
    p.included = included;
    st.profiles.push_back(p);
    const ini::Section* main = p.Options();
    // Only [main] include recurses; everything it names is marked included.
    if (main == nullptr || !main->HasKey("include")) continue;
    st.chain.push_back(name);
    auto r = LoadProfileList(st, Split(main->Value("include"), ','), true);
    st.chain.pop_back();
    if (!r) return r;
  }
  return {};
}

// Never matches DEFAULT or main, in line with Units, which leaves those two out.
ini::Section* FindSection(ini::Document& doc, std::string_view name) {
  if (name == ini::kDefaultSection || name == "main") return nullptr;
  return doc.Find(name);
}

// Needs at least one profile (front()). Later [main] keys overwrite earlier ones, except include,
// while in other sections the earliest value of a key is kept and new sections are appended. path
// grows only with requested profiles: requested a including b, plus requested c, gives "a,c".
Profile Merge(std::vector<Profile>& profiles) {
  Profile result = profiles.front();
  // A name loaded twice shares its parsed document; the result must not
  // change a document that a later profile still reads from.
  for (size_t i = 1; i < profiles.size(); ++i) {
    // The copy is made once, before the first write, and only when a later profile shares the
    // first one's cached document.
    if (profiles[i].config == result.config) {
      result.config = std::make_shared<ini::Document>(*result.config);
      break;
    }
  }
  ini::Document& into = *result.config;
  for (size_t i = 1; i < profiles.size(); ++i) {
    const Profile& later = profiles[i];
    if (const ini::Section* opts = later.Options()) {
      for (const auto& key : opts->keys()) {
        if (key.name == "include") continue;
        // Creates [main] when the first profile had none.
        into.Ensure("main").Set(key.name, key.value);
      }
    }
    for (const ini::Section* unit : later.Units()) {
      if (ini::Section* have = FindSection(into, unit->name())) {
        for (const auto& key : unit->keys()) {
          if (!have->HasKey(key.name)) have->Set(key.name, key.value);
        }
      } else {
        ini::Section& added = into.Ensure(unit->name());
        for (const auto& key : unit->keys()) added.Set(key.name, key.value);
      }
    }
    if (!later.included) result.path += "," + later.path;
  }
  return result;
}

}  // namespace

// Example: "a/./b/../../../c" keeps a and b, pops both, keeps ".." since nothing is left to pop in
// a relative path, and gives "../c"; in a rooted path a leading ".." is dropped, so "/../x" gives
// "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

Result<std::string> ScriptPath(std::string_view name, std::string_view scripts_dir) {
  std::string dir = CleanPath(scripts_dir);
  std::string path = CleanPath(fmt::format("{}/{}", dir, Trim(name)));
  std::string prefix = dir == "/" ? dir : dir + "/";
  // The slash in the prefix rejects a sibling such as "scripts2", and the size check rejects the
  // scripts directory itself ("" or "."). Example: "../bin/sh" cleans to a path one level above
  // the directory and is refused.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return Errf("script path {} is outside {}", path, dir);
  }
  return path;
}

std::string ProfileName(std::string_view root, std::string_view path) {
  std::string_view rel = BelowRoot(root, path);
  size_t slash = rel.rfind('/');
  size_t dot = rel.rfind('.');
  // Only a dot in the last component counts as an extension: "x.tar.gz" gives "x.tar", and "a.b/c"
  // keeps its dot and gives "a.b-c".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) rel = rel.substr(0, dot);
  std::string name(rel);
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// Load checks only the requested names; names from include lists are just trimmed.
bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

Result<> WalkProfileFiles(const std::string& root, const WalkFn& fn) { return WalkProfileTree(root, nullptr, fn); }

Result<> WalkProfileTree(const std::string& root, const DirFn& on_dir, const WalkFn& fn) {
  const std::string base(StripTrailingSlashes(root));
  struct stat st;
  // stat follows links, so a root that is a link to a directory is accepted; its error starts with
  // "stat <root>:".
  if (stat(base.c_str(), &st) != 0) return Errf("stat {}: {}", base, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Errf("profiles root {} is not a directory", base);
  return WalkDir(base, base, on_dir, fn);
}

// The Library lives only for this call, so moving the document out of its cache affects no other
// holder.
Result<ini::Document> LoadConfigData(std::string_view name, const std::string& root) {
  Library library(root);
  auto doc = library.Find(std::string(name));
  if (!doc) return Err(doc.error());
  return std::move(**doc);
}

Profile Profile::Create(std::string name, std::string path, std::shared_ptr<ini::Document> file) {
  Profile p;
  p.name = std::move(name);
  p.path = std::move(path);
  p.config = std::move(file);
  return p;
}

const ini::Section* Profile::Options() const { return config ? config->Find("main") : nullptr; }

std::vector<ini::Section*> Profile::Units() const {
  std::vector<ini::Section*> out;
  if (!config) return out;
  // config points at a mutable document; only its section list is const.
  for (const ini::Section& s : config->sections()) {
    if (s.name() == ini::kDefaultSection || s.name() == "main") continue;
    out.push_back(const_cast<ini::Section*>(&s));
  }
  return out;
}

Result<std::string> Profile::ReplaceParameter(std::string_view text) const {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool any = false;
  // The scan pairs each '{' with the next '}': "{}" is left as it is, an unclosed '{' ends the
  // scan with the rest copied unchanged, and inputs are required only once a real placeholder
  // appears. With disk = sda, "/sys/block/{disk}/queue" gives "/sys/block/sda/queue".
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    size_t close = text.find('}', pos + 1);
    if (close == std::string_view::npos) break;
    if (close == pos + 1) {
      ++pos;
      continue;
    }
    if (!any && !inputs) return Err("input section is not exist");
    any = true;
    std::string_view key = text.substr(pos + 1, close - pos - 1);
    const ini::Key* k = inputs->FindKey(key);
    if (k == nullptr) return Errf("{} is not exist int the inputs section", key);
    out.append(text.substr(copied, pos - copied));
    out += k->value;
    // Scanning resumes in `text`, so a substituted value is never searched for placeholders.
    copied = close + 1;
    pos = close + 1;
  }
  if (!any) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::shared_ptr<const ini::Section> SystemSection(const ini::Document& cnf) {
  // A copy, so the section outlives the parsed document.
  if (const ini::Section* s = cnf.Find("system")) return std::make_shared<const ini::Section>(*s);
  return std::make_shared<const ini::Section>(std::string("system"));
}

std::pair<Profile, bool> Load(const std::vector<std::string>& names, const LoadOptions& options) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (IsValidName(n)) kept.push_back(n);
  }
  // Invalid names are dropped without a message unless none remain.
  if (kept.empty()) {
    fmt::print(stdout, "No profile or invaild profiles were specified.\n");
    std::fflush(stdout);
    return {Profile{}, false};
  }

  Library library(options.root);
  LoadState st{library, {}, {}, {}};
  if (auto r = LoadProfileList(st, kept, false); !r) {
    log::Errorf("load profile {} failed: {}", Join(kept, ","), r.error());
    return {Profile{}, false};
  }
  if (st.profiles.empty()) return {Profile{}, false};

  Profile merged = Merge(st.profiles);
  // Explicit inputs take precedence; the config file is read only without them.
  if (options.system) {
    merged.inputs = options.system;
  } else if (auto cnf = ini::Document::ParseFile(options.config_file)) {
    merged.inputs = SystemSection(*cnf);
  } else {
    // Placeholders of this profile then fail with "input section is not exist".
    log::Errorf("read {} for profile inputs failed: {}", options.config_file, cnf.error());
  }
  merged.name = Join(kept, ",");
  return {std::move(merged), true};
}

std::pair<Profile, bool> LoadFromProfile(std::string_view profiles, const LoadOptions& options) {
  return Load(Split(profiles, ','), options);
}

std::pair<Profile, bool> LoadFromWorkloadType(std::string_view workload_type, const LoadOptions& options) {
  sqlstore::GetClass query;
  query.Active = false;
  query.Class = std::string(workload_type);
  if (auto r = sqlstore::GetClasses(query); !r) {
    log::Error("inquery class_profile table failed");
    return {Profile{}, false};
  }
  if (query.Result.empty()) {
    log::Errorf("{} is not exist in the class_profile table", workload_type);
    return {Profile{}, false};
  }
  // Only the first row's ProfileType is used.
  return Load(Split(query.Result.front().ProfileType, ','), options);
}

}  // namespace orveld::profile
