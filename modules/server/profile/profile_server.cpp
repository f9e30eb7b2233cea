#include "modules/server/profile/profile_server.h"

#include <cstdio>

#include <grpcpp/server_builder.h>

#include "common/log/log.h"
#include "common/utils/path.h"

namespace orveld::profilesvc {

Result<> ProfileServer::Healthy(const std::vector<std::any>&) { return {}; }

Result<> ProfileServer::RegisterServer(grpc::ServerBuilder& server) {
  server.RegisterService(this);
  return {};
}

Result<std::shared_ptr<ProfileServer>> NewProfileServerFrom(const std::string& path) {
  auto exists = utils::PathExist(path);
  if (!exists) return Err(exists.error());
  if (!*exists) return Err("could not find default config file");
  auto doc = ini::Document::ParseFile(path);
  if (!doc) return Errf("failed to parse {}, {}", path, doc.error());
  return std::make_shared<ProfileServer>(std::move(*doc));
}

Result<std::shared_ptr<module::Instance>> NewProfileServer(const module::Context&,
                                                           const std::vector<std::any>&) {
  auto s = NewProfileServerFrom("/etc/orveld/orveld.cnf");
  if (!s) return Err(s.error());
  return std::shared_ptr<module::Instance>(*s);
}

}  // namespace orveld::profilesvc
