/*
 * Adapts each ProfileMgr RPC to one handler: Serve wraps the server-streaming calls, ServeUnary
 * the unary ones, and Tuning drives the two-way stream itself. Every call builds a HandlerEnv
 * whose cancelled check turns true once the client cancels or the deadline passes. It also
 * installs an http::CallScope with that check, so the handler's REST requests end with the call.
 * Handler results become the call's status through ToStatus, and streaming sinks are closed before
 * the method returns. NewProfileServer builds the instance from the ini document at a fixed path.
 */
#include "modules/server/profile/profile_server.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include <grpcpp/server_builder.h>

#include "common/base/stream_sink.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/tuning/sync.h"
#include "common/utils/callers.h"
#include "common/utils/path.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {

// Reports healthy on every call and ignores its arguments.
Result<> ProfileServer::Healthy(const std::vector<std::any>&) { return {}; }

// Registers this object itself as the service, so it must outlive the server that is built from
// the builder.
Result<> ProfileServer::RegisterServer(grpc::ServerBuilder& server) {
  server.RegisterService(this);
  return {};
}

namespace {

// The handlers' environment for one call: it knows when the call is over.
HandlerEnv CallEnv(grpc::ServerContext* ctx) {
  HandlerEnv env;
  env.callers = utils::DaemonCallers();
  // The lambda keeps the raw context pointer, so the check is only valid while the call is
  // running. Comparing the deadline lets a call count as given up once its time is over, even
  // before the framework marks it cancelled.
  env.cancelled = [ctx] { return ctx->IsCancelled() || ctx->deadline() <= std::chrono::system_clock::now(); };
  return env;
}

}  // namespace

// Handlers call this between steps. It fails with "<step>: " followed by kCallGivenUp when either
// the env's own check or the thread's CallScope reports the call given up. An env without a
// cancelled function relies on the CallScope alone.
Result<> StillWanted(const HandlerEnv& env, std::string_view step) {
  if ((env.cancelled && env.cancelled()) || http::CallScope::Cancelled()) {
    return Errf("{}: {}", step, http::kCallGivenUp);
  }
  return {};
}

namespace {

// Runs one streaming handler on the call's writer; the sink is closed before
// the call returns, so nothing reaches the stream after it. The handler's REST
// requests end when the call is given up.
template <class Msg, class Req, class Fn>
grpc::Status Serve(grpc::ServerContext* ctx, const Req* req, grpc::ServerWriter<Msg>* w, Fn handler) {
  const HandlerEnv env = CallEnv(ctx);
  // The scope lives for the whole handler run, so requests the handler makes on this thread see
  // the cancellation.
  http::CallScope call(env.cancelled);
  StreamSink<Msg> sink(StreamWriter<Msg>(w));
  grpc::Status status = ToStatus(handler(*req, sink, env));
  // Closing before the return keeps any write from reaching the writer after the framework
  // finishes the call.
  sink.Close();
  return status;
}

// Runs one unary handler; its Ack becomes the reply only on success.
template <class Req, class Fn>
grpc::Status ServeUnary(grpc::ServerContext* ctx, const Req* req, ::profile::Ack* reply, Fn handler) {
  const HandlerEnv env = CallEnv(ctx);
  http::CallScope call(env.cancelled);
  // Unary handlers get the peer address as their first argument.
  Result<::profile::Ack> ack = handler(ctx->peer(), *req, env);
  // On failure the reply is left untouched and only the status carries the handler's text.
  if (!ack) return ToStatus(Err(ack.error()));
  *reply = std::move(*ack);
  return grpc::Status::OK;
}

}  // namespace

grpc::Status ProfileServer::Profile(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) {
  return Serve(ctx, req, w, HandleProfile);
}
grpc::Status ProfileServer::ListWorkload(Ctx* ctx, const ::profile::ProfileInfo* req,
                                         Writer<::profile::ListMessage>* w) {
  return Serve(ctx, req, w, HandleListWorkload);
}
grpc::Status ProfileServer::InfoProfile(Ctx* ctx, const ::profile::ProfileInfo* req,
                                        Writer<::profile::ProfileInfo>* w) {
  return Serve(ctx, req, w, HandleInfoProfile);
}
grpc::Status ProfileServer::CheckInitProfile(Ctx* ctx, const ::profile::ProfileInfo* req,
                                             Writer<::profile::AckCheck>* w) {
  return Serve(ctx, req, w, HandleCheckInitProfile);
}
grpc::Status ProfileServer::CheckActiveProfile(Ctx* ctx, const ::profile::ProfileInfo* req,
                                               Writer<::profile::AckCheck>* w) {
  return Serve(ctx, req, w, HandleCheckActiveProfile);
}
grpc::Status ProfileServer::ProfileRollback(Ctx* ctx, const ::profile::ProfileInfo* req,
                                            Writer<::profile::AckCheck>* w) {
  return Serve(ctx, req, w, HandleProfileRollback);
}
grpc::Status ProfileServer::Schedule(Ctx* ctx, const ::profile::ScheduleMessage* req,
                                     Writer<::profile::AckCheck>* w) {
  return Serve(ctx, req, w, HandleSchedule);
}
grpc::Status ProfileServer::UpgradeProfile(Ctx* ctx, const ::profile::ProfileInfo* req,
                                           Writer<::profile::AckCheck>* w) {
  // The peer is copied first because the lambda captures by reference; that is valid because Serve
  // runs the lambda before it returns.
  const std::string peer = ctx->peer();
  return Serve(ctx, req, w, [&](const ::profile::ProfileInfo& r, AckSink& sink, const HandlerEnv& env) {
    return HandleUpgradeProfile(r, peer, sink, env);
  });
}
grpc::Status ProfileServer::Collection(Ctx* ctx, const ::profile::CollectFlag* req, Writer<::profile::AckCheck>* w) {
  const std::string peer = ctx->peer();
  return Serve(ctx, req, w, [&](const ::profile::CollectFlag& r, AckSink& sink, const HandlerEnv& env) {
    return HandleCollection(peer, r, sink, env);
  });
}
grpc::Status ProfileServer::Training(Ctx* ctx, const ::profile::TrainMessage* req, Writer<::profile::AckCheck>* w) {
  const std::string peer = ctx->peer();
  return Serve(ctx, req, w, [&](const ::profile::TrainMessage& r, AckSink& sink, const HandlerEnv& env) {
    return HandleTraining(peer, r, sink, env);
  });
}
grpc::Status ProfileServer::Tuning(
    Ctx* ctx, grpc::ServerReaderWriter<::profile::TuningMessage, ::profile::TuningMessage>* stream) {
  // The sink writes to the same stream the reader below reads from.
  TuningSink sink(StreamWriter<::profile::TuningMessage>(stream));
  // The end of a cancelled call is an error, a half-close by the client is not.
  struct Reader : TuningReader {
    Ctx* ctx;
    grpc::ServerReaderWriter<::profile::TuningMessage, ::profile::TuningMessage>* stream;
    // Yields the next message, an error when the stream ended because the call was cancelled, or
    // nullopt when the client half-closed.
    Result<std::optional<::profile::TuningMessage>> Read() override {
      ::profile::TuningMessage msg;
      if (stream->Read(&msg)) return msg;
      if (ctx->IsCancelled()) return Err("context canceled");
      return std::nullopt;
    }
  } reader;
  reader.ctx = ctx;
  reader.stream = stream;
  TuningCaller caller{ctx->peer(), {}};
  // Without an auth context the caller keeps an empty identity.
  if (auto auth = ctx->auth_context()) caller.identity = tuning::PeerIdentityOf(*auth);
  const HandlerEnv env = CallEnv(ctx);
  http::CallScope call(env.cancelled);
  grpc::Status status = ToStatus(HandleTuning(*this, reader, sink, caller, env));
  // As in Serve, the sink closes before the status is returned.
  sink.Close();
  return status;
}
grpc::Status ProfileServer::Generate(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) {
  // Generate and Analysis hand the server itself to their handlers, for its engine requests and
  // data_file_mu.
  return Serve(ctx, req, w, [this](const ::profile::ProfileInfo& r, AckSink& sink, const HandlerEnv& env) {
    return HandleGenerate(*this, r, sink, env);
  });
}
grpc::Status ProfileServer::Define(Ctx* ctx, const ::profile::DefineMessage* req, ::profile::Ack* reply) {
  return ServeUnary(ctx, req, reply, HandleDefine);
}
grpc::Status ProfileServer::Delete(Ctx* ctx, const ::profile::ProfileInfo* req, ::profile::Ack* reply) {
  return ServeUnary(ctx, req, reply, HandleDelete);
}
grpc::Status ProfileServer::Update(Ctx* ctx, const ::profile::ProfileInfo* req, ::profile::Ack* reply) {
  return ServeUnary(ctx, req, reply, HandleUpdate);
}
grpc::Status ProfileServer::Analysis(Ctx* ctx, const ::profile::AnalysisMessage* req,
                                     Writer<::profile::AckCheck>* w) {
  return Serve(ctx, req, w, [this](const ::profile::AnalysisMessage& r, AckSink& sink, const HandlerEnv& env) {
    return HandleAnalysis(*this, r, sink, env);
  });
}

Result<std::shared_ptr<ProfileServer>> NewProfileServerFrom(const std::string& path) {
  auto exists = utils::PathExist(path);
  if (!exists) return Err(exists.error());
  // This message is the same whatever path was asked for; a failure to check the path passes
  // through unchanged.
  if (!*exists) return Err("could not find default config file");
  auto doc = ini::Document::ParseFile(path);
  // Parse errors are prefixed with the path.
  if (!doc) return Errf("failed to parse {}, {}", path, doc.error());
  return std::make_shared<ProfileServer>(std::move(*doc));
}

Result<std::shared_ptr<module::Instance>> NewProfileServer(const module::Context&,
                                                           const std::vector<std::any>&) {
  auto s = NewProfileServerFrom("/etc/orveld/orveld.cnf");
  if (!s) return Err(s.error());
  // Converts the ProfileServer pointer to the module::Instance pointer the daemon expects, sharing
  // ownership.
  return std::shared_ptr<module::Instance>(*s);
}

}  // namespace orveld::profilesvc
