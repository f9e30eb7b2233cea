// Start-up of the daemon: the before-hook (configuration, logging, database,
// built-in daemon services) and the action (listener, RPC server, plug-ins,
// wait for the analysis service, readiness, serving). Main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/service/service.h"

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace orveld::cmd {

inline constexpr const char* kModulesDir = "/usr/lib/orveld/modules";

// The daemon's RPC server record: the builder until serving starts, then the
// server; owns the plug-in service instances for the life of the process.
struct SwServer {
  std::unique_ptr<grpc::ServerBuilder> builder;
  std::unique_ptr<grpc::Server> server;
  std::map<std::string, std::shared_ptr<module::Instance>> svcs;
};

Result<> DoBeforeJob(const module::Context& ctx);
// Returns only on a start-up error.
Result<> RunOrveld(const module::Context& ctx);

Result<> LoadModules(const module::Context& ctx, SwServer& sw, const std::string& dir);
Result<> CreateSvcInsts(const module::Context& ctx, SwServer& sw);

// Runs the whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace orveld::cmd
