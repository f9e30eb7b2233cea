/*
 * Keeps a process-wide table of plug-in service declarations keyed by name, built lazily on first
 * use and guarded by a reader-writer lock, and loads plug-in libraries from a directory. Loading a
 * library runs its initialisers, which are expected to register declarations through AddService;
 * the frame then walks the table.
 */
#include "common/service/service.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/base/file.h"

namespace orveld::module {

SvrService::~SvrService() = default;
Instance::~Instance() = default;

namespace {
struct Table {
  std::shared_mutex mu;
  std::map<std::string, ProfileService> services;
};
// A function-local static is built on first call, so plug-in initialisers that run before main
// still find the table ready.
Table& OptServices() {
  static Table table;
  return table;
}
}  // namespace

Result<> AddService(ProfileService declaration) {
  Table& t = OptServices();
  std::unique_lock lock(t.mu);
  // A name already present is refused and the earlier declaration stays.
  if (t.services.contains(declaration.Name)) {
    return Errf("service existed : {}", declaration.Name);
  }
  // The key is copied before the declaration is moved into the map.
  std::string name = declaration.Name;
  t.services.emplace(std::move(name), std::move(declaration));
  return {};
}

Result<> WalkServices(const std::function<Result<>(const std::string&, ProfileService&)>& fn) {
  Table& t = OptServices();
  // The walk takes the exclusive lock because fn gets a mutable declaration.
  std::unique_lock lock(t.mu);
  for (auto& [name, decl] : t.services) {
    if (auto r = fn(name, decl); !r) return r;
  }
  return {};
}

Result<> LoadPlugins(const std::string& dir) {
  char abs[PATH_MAX];
  // The directory is resolved to an absolute path, so each library is opened by a full path.
  if (::realpath(dir.c_str(), abs) == nullptr) {
    return Errf("{}: {}", dir, ErrnoText(errno, ErrnoCase::kCapital));
  }
  DIR* d = ::opendir(abs);
  if (d == nullptr) return Err(PathError("open", abs, errno, ErrnoCase::kCapital));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  // Sorting fixes the load order, and with it the order in which plug-ins register.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = std::string(abs) + "/" + n;
    // RTLD_GLOBAL makes each library's symbols visible to libraries loaded after it.
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      const char* err = ::dlerror();
      std::string text = fmt::format("load {} failed : err:{}\n", path, err ? err : "unknown");
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
  // Libraries that fail only print a line; the call still succeeds.
  return {};
}

}  // namespace orveld::module
