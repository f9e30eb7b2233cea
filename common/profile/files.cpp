/*
 * Looks up, rewrites and removes profile files by name through the root's shared ProfileIndex, and
 * reads a profile's reduced include list. Each entry point first refuses a name that is not a
 * single path element, then takes the index snapshot and acts on the files Find returns for that
 * name, in walk order. DeleteProfile and UpdateProfile call Invalidate afterwards, even on
 * failure, so the next Get walks the tree again.
 */
#include "common/profile/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/path_name.h"
#include "common/profile/index.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"

namespace orveld::profile {
namespace {

// Whether the directory holds nothing but "." and "..".
Result<bool> IsEmptyDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Errf("open {}: {}", dir, ErrnoText(errno));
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

// Unlinks path, then climbs its parents and removes each one left empty; a non-empty one is
// skipped but the climb goes on. The loop ends at root or at any directory not longer than root,
// so root itself is never removed. For root "/r" and path "/r/x/y/z.conf", "/r/x/y" and then
// "/r/x" are removed if empty, and "/r" stops the climb.
Result<> RemoveWithEmptyParents(const std::string& root, const std::string& path) {
  if (unlink(path.c_str()) != 0) return Errf("remove {}: {}", path, ErrnoText(errno));
  std::string dir(DirName(path));
  while (dir != root && dir.size() > root.size()) {
    auto empty = IsEmptyDir(dir);
    if (!empty) return Err(empty.error());
    if (*empty && rmdir(dir.c_str()) != 0) return Errf("remove {}: {}", dir, ErrnoText(errno));
    dir = std::string(DirName(dir));
  }
  return {};
}

}  // namespace

Result<> CheckPathElement(std::string_view what, std::string_view element) {
  if (element.empty() || element == "." || element == ".." || element.find('/') != std::string_view::npos ||
      element.find('\0') != std::string_view::npos) {
    // The quote stops at the first NUL and is clipped, so a huge or binary name gives a short
    // message.
    return Errf("invalid {} \"{}\": it must be a single, non-empty path element", what,
                Clip(element.substr(0, element.find('\0'))));
  }
  return {};
}

Result<bool> ExistProfile(std::string_view profile_name, const std::string& root) {
  if (auto r = CheckPathElement("profile name", profile_name); !r) return Err(r.error());
  auto library = IndexOf(root).Get();
  // A walk error is returned even when files were found before it.
  if (!library->status()) return Err(library->status().error());
  return !library->Find(profile_name).empty();
}

Result<> DeleteProfile(std::string_view profile_name, const std::string& root) {
  if (auto r = CheckPathElement("profile name", profile_name); !r) return r;
  ProfileIndex& index = IndexOf(root);
  auto library = index.Get();
  // A walk error becomes the result, but the files the partial walk did list are still removed; a
  // removal error replaces it.
  Result<> result = library->status();
  for (const LibraryFile* file : library->Find(profile_name)) {
    // index.root() has its trailing slashes stripped, the same spelling the walked file paths
    // start with, so the climb's comparison with root matches.
    if (auto r = RemoveWithEmptyParents(index.root(), file->path); !r) {
      result = r;
      break;
    }
  }
  index.Invalidate();
  return result;
}

Result<> UpdateProfile(std::string_view profile_name, std::string_view data, const std::string& root) {
  if (auto r = CheckPathElement("profile name", profile_name); !r) return r;
  ProfileIndex& index = IndexOf(root);
  auto library = index.Get();
  Result<> result = library->status();
  for (const LibraryFile* file : library->Find(profile_name)) {
    // The 0600 mode applies only when open creates the file; an existing file keeps its mode and
    // is truncated.
    if (auto r = utils::WriteFile(file->path, data, 0600, O_WRONLY | O_CREAT | O_TRUNC); !r) {
      result = r;
      break;
    }
  }
  // A file removed since the walk is made again by the write.
  index.Invalidate();
  return result;
}

Result<std::string> GetProfileInclude(std::string_view name, const std::string& root) {
  if (auto r = CheckPathElement("profile name", name); !r) return Err(r.error());
  auto library = IndexOf(root).Get();
  if (!library->status()) return Err(library->status().error());
  auto files = library->Find(name);
  if (files.empty()) return Errf("{} profile is not found", Clip(name));
  // The last file of the name wins, but an unreadable earlier one still
  // fails the lookup, as it does for loading.
  ini::Document doc;
  for (const LibraryFile* file : files) {
    auto parsed = ini::Document::ParseFile(file->path);
    if (!parsed) return Err(parsed.error());
    doc = std::move(*parsed);
  }
  const ini::Section* main = doc.Find("main");
  // No [main] section or no include key gives an empty list, not an error.
  if (main == nullptr || !main->HasKey("include")) return std::string();
  std::string out;
  const std::string include = main->Value("include");
  std::string_view list = include;
  bool first = true;
  // Splits on ',' and keeps what follows each entry's first '-', or the whole entry when it has
  // none; nothing is trimmed. For "a-b,c-d-e,f" the pieces are "b", "d-e" and "f", giving
  // "b-d-e-f". An empty value is one empty entry and gives "".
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
