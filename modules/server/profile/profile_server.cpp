#include "modules/server/profile/profile_server.h"

#include <cstdio>

#include <grpcpp/server_builder.h>

#include "common/base/stream_sink.h"
#include "common/log/log.h"
#include "common/utils/path.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {

Result<> ProfileServer::Healthy(const std::vector<std::any>&) { return {}; }

Result<> ProfileServer::RegisterServer(grpc::ServerBuilder& server) {
  server.RegisterService(this);
  return {};
}

namespace {

// Runs one streaming handler on the call's writer; the sink is closed before
// the call returns, so nothing reaches the stream after it.
template <class Msg, class Req, class Fn>
grpc::Status Serve(const Req* req, grpc::ServerWriter<Msg>* w, Fn handler) {
  StreamSink<Msg> sink(StreamWriter<Msg>(w));
  grpc::Status status = ToStatus(handler(*req, sink, HandlerEnv{}));
  sink.Close();
  return status;
}

}  // namespace

grpc::Status ProfileServer::Profile(Ctx*, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) {
  return Serve(req, w, HandleProfile);
}
grpc::Status ProfileServer::ListWorkload(Ctx*, const ::profile::ProfileInfo* req, Writer<::profile::ListMessage>* w) {
  return Serve(req, w, HandleListWorkload);
}
grpc::Status ProfileServer::InfoProfile(Ctx*, const ::profile::ProfileInfo* req, Writer<::profile::ProfileInfo>* w) {
  return Serve(req, w, HandleInfoProfile);
}
grpc::Status ProfileServer::CheckInitProfile(Ctx*, const ::profile::ProfileInfo* req,
                                             Writer<::profile::AckCheck>* w) {
  return Serve(req, w, HandleCheckInitProfile);
}
grpc::Status ProfileServer::CheckActiveProfile(Ctx*, const ::profile::ProfileInfo* req,
                                               Writer<::profile::AckCheck>* w) {
  return Serve(req, w, HandleCheckActiveProfile);
}
grpc::Status ProfileServer::ProfileRollback(Ctx*, const ::profile::ProfileInfo* req,
                                            Writer<::profile::AckCheck>* w) {
  return Serve(req, w, HandleProfileRollback);
}
grpc::Status ProfileServer::Schedule(Ctx*, const ::profile::ScheduleMessage* req, Writer<::profile::AckCheck>* w) {
  return Serve(req, w, HandleSchedule);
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
