#include "common/profile/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/utils/path.h"
#include "common/utils/utils.h"

namespace orveld::profile {
namespace {

std::string Trimmed(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

// Whether the directory holds nothing but "." and "..".
Result<bool> IsEmptyDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Errf("open {}: {}", dir, utils::ErrnoText(errno));
  bool empty = true;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

Result<> RemoveWithEmptyParents(const std::string& root, const std::string& path) {
  if (unlink(path.c_str()) != 0) return Errf("remove {}: {}", path, utils::ErrnoText(errno));
  std::string dir = path.substr(0, path.rfind('/'));
  while (dir != root && dir.size() > root.size()) {
    auto empty = IsEmptyDir(dir);
    if (!empty) return Err(empty.error());
    if (*empty && rmdir(dir.c_str()) != 0) return Errf("remove {}: {}", dir, utils::ErrnoText(errno));
    dir.resize(dir.rfind('/'));
  }
  return {};
}

}  // namespace

Result<> CheckPathElement(std::string_view what, std::string_view element) {
  if (element.empty() || element == "." || element == ".." || element.find('/') != std::string_view::npos ||
      element.find('\0') != std::string_view::npos) {
    return Errf("invalid {} \"{}\": it must be a single, non-empty path element", what,
                std::string_view(element.data(), std::min(element.size(), element.find('\0'))));
  }
  return {};
}

Result<bool> ExistProfile(std::string_view profile_name, const std::string& root) {
  if (auto r = CheckPathElement("profile name", profile_name); !r) return Err(r.error());
  bool found = false;
  auto r = WalkProfileFiles(root, [&](const std::string&, const std::string& name) -> Result<> {
    if (name == profile_name) found = true;
    return {};
  });
  if (!r) return Err(r.error());
  return found;
}

Result<> DeleteProfile(std::string_view profile_name, const std::string& root) {
  if (auto r = CheckPathElement("profile name", profile_name); !r) return r;
  const std::string base = Trimmed(root);
  return WalkProfileFiles(base, [&](const std::string& path, const std::string& name) -> Result<> {
    if (name != profile_name) return {};
    return RemoveWithEmptyParents(base, path);
  });
}

Result<> UpdateProfile(std::string_view profile_name, std::string_view data, const std::string& root) {
  if (auto r = CheckPathElement("profile name", profile_name); !r) return r;
  return WalkProfileFiles(root, [&](const std::string& path, const std::string& name) -> Result<> {
    if (name != profile_name) return {};
    return utils::WriteFile(path, data, 0600, O_WRONLY | O_CREAT | O_TRUNC);
  });
}

Result<std::string> GetProfileInclude(std::string_view name, const std::string& root) {
  if (auto r = CheckPathElement("profile name", name); !r) return Err(r.error());
  std::vector<std::string> paths;
  auto walked = WalkProfileFiles(root, [&](const std::string& path, const std::string& n) -> Result<> {
    if (n == name) paths.push_back(path);
    return {};
  });
  if (!walked) return Err(walked.error());
  if (paths.empty()) return Errf("{} profile is not found", name);
  // The last file of the name wins, but an unreadable earlier one still
  // fails the lookup, as it does for loading.
  ini::Document doc;
  for (const auto& path : paths) {
    auto parsed = ini::Document::ParseFile(path);
    if (!parsed) return Err(parsed.error());
    doc = std::move(*parsed);
  }
  const ini::Section* main = doc.Find("main");
  if (main == nullptr || !main->HasKey("include")) return std::string();
  std::string out;
  const std::string include = main->Value("include");
  std::string_view list = include;
  bool first = true;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    size_t dash = entry.find('-');
    if (!first) out += '-';
    first = false;
    out += dash == std::string_view::npos ? entry : entry.substr(dash + 1);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace orveld::profile
