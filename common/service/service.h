// The service table: plug-in service declarations by name, under a
// reader-writer lock. Declarations are added by plug-in initialisers while the
// daemon opens the plug-in; the frame walks them to create instances.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace grpc {
class ServerBuilder;
}

namespace orveld::module {

// The command-line context handed to plug-in constructors.
struct Context {
  std::vector<std::string> args;
};

// What a created plug-in service instance offers the daemon.
class SvrService {
 public:
  virtual ~SvrService();
  virtual Result<> Healthy(const std::vector<std::any>& args) = 0;
  // Registers the instance's RPC services; called before serving starts.
  virtual Result<> RegisterServer(grpc::ServerBuilder& server) = 0;
};

// An instance as created by a declaration's constructor.
class Instance {
 public:
  virtual ~Instance();
};

struct ProfileService {
  std::string Name;
  std::vector<std::string> Requires;
  std::string Desc;
  std::string Path;
  std::function<Result<std::shared_ptr<Instance>>(const Context&, const std::vector<std::any>&)>
      NewInst;

  const std::string& String() const { return Name; }
};

// Fails with "service existed : %s" when the name is taken.
Result<> AddService(ProfileService declaration);
// Calls `fn` for every declaration under the write lock; the first error ends
// the walk. `fn` must not call AddService or WalkServices.
Result<> WalkServices(const std::function<Result<>(const std::string&, ProfileService&)>& fn);

// Opens every entry of `dir` (sorted by name, dot-files included) as a
// plug-in; entries that cannot be opened print "load %s failed : err:%s\n".
Result<> LoadPlugins(const std::string& dir);

}  // namespace orveld::module
