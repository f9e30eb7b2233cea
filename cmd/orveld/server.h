// Start-up of the daemon: the before-hook (configuration, logging, database,
// built-in daemon services) and the action (listener, RPC server, plug-ins,
// wait for the analysis service, readiness, serving). Both run on the one
// start-up thread; main owns the process and alone ends it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orveld/lifetime.h"
#include "common/base/error.h"
#include "common/registry/registry.h"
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

/// The threads of the daemon services that offer Run. Start and StopForExit
/// may be called from any thread; threads still held are joined by the destructor.
class ServiceThreads {
 public:
  /// Runs `service` on a thread of its own; an error it returns is logged as
  /// "service %s running failed, reason: %v".
  void Start(std::string name, registry::BackgroundService* service);
  /// Asks every service to stop, then joins the threads that have ended and
  /// lets the others go: one may still be in a REST call, and the process is
  /// about to end.
  void StopForExit();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

/// Initialises the daemon services in registration order, wires the
/// analysis-service supervisor's failure to `life`, then starts them.
Result<> DoBeforeJob(const module::Context& ctx, Lifetime& life, ServiceThreads& services);
/// Returns an error for a start-up error that is printed; a failure to
/// listen or to serve is logged as a fatal record, handed to `life` (status
/// 1, nothing printed) and returned.
/// Otherwise it hands the serve loop to `life` (main runs it) and returns.
Result<> RunOrveld(const module::Context& ctx, Lifetime& life);

Result<> LoadModules(const module::Context& ctx, SwServer& sw, const std::string& dir);
Result<> CreateSvcInsts(const module::Context& ctx, SwServer& sw);

// Runs the whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace orveld::cmd
