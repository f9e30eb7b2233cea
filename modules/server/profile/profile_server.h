// The profile service of the plug-in: the one ProfileMgr implementation,
// created by the daemon's start-up walk and kept for the life of the process.
// Handlers run on the RPC framework's threads; Raw is only read by them.
#pragma once

#include <any>
#include <memory>
#include <vector>

#include "common/ini/ini.h"
#include "common/service/service.h"
#include "common/utils/lock.h"
#include "profile.grpc.pb.h"

namespace orveld::profilesvc {

class ProfileServer : public module::Instance,
                      public module::SvrService,
                      public ::profile::ProfileMgr::Service {
 public:
  explicit ProfileServer(ini::Document raw) : Raw(std::move(raw)) {}

  Result<> Healthy(const std::vector<std::any>& args) override;
  Result<> RegisterServer(grpc::ServerBuilder& server) override;

  utils::MutexLock lock;
  std::string ConfPath;
  std::string ScriptPath;
  ini::Document Raw;
};

// Reads /etc/orveld/orveld.cnf (or `path`) into a new instance.
Result<std::shared_ptr<module::Instance>> NewProfileServer(const module::Context& ctx,
                                                           const std::vector<std::any>& args);
Result<std::shared_ptr<ProfileServer>> NewProfileServerFrom(const std::string& path);

}  // namespace orveld::profilesvc
