/*
 * Splits and joins path names by looking only at '/' characters; BaseName, DirName, JoinPath and
 * BelowRoot first drop trailing slashes through StripTrailingSlashes, which keeps a lone "/".
 */
#include "common/base/path_name.h"

namespace orveld {

std::string_view StripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string_view PathTail(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  path = StripTrailingSlashes(path);
  // PathTail("/") would be "", so the root is returned as itself.
  return path == "/" ? path : PathTail(path);
}

std::string_view DirName(std::string_view path) {
  path = StripTrailingSlashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = StripTrailingSlashes(path.substr(0, slash));
  // An empty prefix means the last '/' was at the front, as in "/a", so the directory is the root.
  return dir.empty() ? std::string_view("/") : dir;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  dir = StripTrailingSlashes(dir);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!dir.empty() && dir != "/") out += '/';
  out += name;
  return out;
}

std::string_view BelowRoot(std::string_view root, std::string_view path) {
  root = StripTrailingSlashes(root);
  // Root "/r" skips 3 bytes, so "/r/x" gives "x", while "/r/" is not longer than the skip and
  // gives "".
  const std::size_t skip = root == "/" ? 1 : root.size() + 1;
  return path.size() > skip ? path.substr(skip) : std::string_view();
}

}  // namespace orveld
