// The profile service of the plug-in: the one ProfileMgr implementation,
// created by the daemon's start-up walk and kept for the life of the process.
// Handlers run on the RPC framework's threads; Raw is only read by them.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/http.h"
#include "common/ini/ini.h"
#include "common/service/service.h"
#include "common/utils/lock.h"
#include "modules/server/profile/engine.h"
#include "profile.grpc.pb.h"

namespace orveld::profilesvc {

/// Where the data files of collections are made.
inline constexpr std::string_view kDataDir = "/run/orveld";

class ProfileServer : public module::Instance,
                      public module::SvrService,
                      public ::profile::ProfileMgr::Service {
 public:
  explicit ProfileServer(ini::Document raw) : Raw(std::move(raw)) {}

  Result<> Healthy(const std::vector<std::any>& args) override;
  Result<> RegisterServer(grpc::ServerBuilder& server) override;

  // ProfileMgr calls; each adapts one handler of handlers.h.
  using Ctx = grpc::ServerContext;
  template <class Msg>
  using Writer = grpc::ServerWriter<Msg>;
  grpc::Status Profile(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status ListWorkload(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::ListMessage>* w) override;
  grpc::Status InfoProfile(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::ProfileInfo>* w) override;
  grpc::Status CheckInitProfile(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status CheckActiveProfile(Ctx* ctx, const ::profile::ProfileInfo* req,
                                  Writer<::profile::AckCheck>* w) override;
  grpc::Status ProfileRollback(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status Schedule(Ctx* ctx, const ::profile::ScheduleMessage* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status UpgradeProfile(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status Define(Ctx* ctx, const ::profile::DefineMessage* req, ::profile::Ack* reply) override;
  grpc::Status Delete(Ctx* ctx, const ::profile::ProfileInfo* req, ::profile::Ack* reply) override;
  grpc::Status Update(Ctx* ctx, const ::profile::ProfileInfo* req, ::profile::Ack* reply) override;
  grpc::Status Analysis(Ctx* ctx, const ::profile::AnalysisMessage* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status Collection(Ctx* ctx, const ::profile::CollectFlag* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status Training(Ctx* ctx, const ::profile::TrainMessage* req, Writer<::profile::AckCheck>* w) override;
  grpc::Status Tuning(Ctx* ctx,
                      grpc::ServerReaderWriter<::profile::TuningMessage, ::profile::TuningMessage>* stream) override;
  grpc::Status Generate(Ctx* ctx, const ::profile::ProfileInfo* req, Writer<::profile::AckCheck>* w) override;

  // Engine requests shared by the handlers (engine.cpp).
  /// Posts a collection of every collection row into the data file `file`,
  /// with progress lines into the named pipe `pipe` when it is not empty.
  Result<RespCollectorPost> collection(std::string_view pipe, const std::string& file);
  /// Uploads `data` and has it classified with `model` (may be empty);
  /// returns {workload type, the engine's resource limit}.
  Result<std::pair<std::string, std::string>> classify(const std::string& data, const std::string& model);
  /// collection without a pipe, then classify without a model, in a turn of
  /// its own (TakeDataTurn); "workload is empty" for an empty workload type.
  Result<std::string> Getworkload();

  /// Held from a collection until its classification has uploaded the data,
  /// so that collections run one at a time. Getworkload takes it itself; a
  /// caller that pairs collection and classify on its own (Analysis) holds it
  /// around the pair.
  std::timed_mutex data_file_mu;
  /// One call's turn at collecting: data_file_mu and the call's own data
  /// file, which goes first when the turn ends.
  struct DataTurn {
    std::unique_lock<std::timed_mutex> lock;
    DataFile file;
  };
  /// Takes data_file_mu, waiting only as long as the call lives: until
  /// `cancelled` (may be empty) or the thread's http::CallScope says the call
  /// was given up, which fails with "gave up waiting for another call's
  /// collection to finish: ..."; then makes the call's data file.
  Result<DataTurn> TakeDataTurn(const http::CancelFn& cancelled = {});
  /// Directory below which the data files are made; tests point it elsewhere.
  std::string data_dir = std::string(kDataDir);
  /// Root below which uploads ask the engine to keep its copies.
  std::string transfer_root = "/etc/orveld";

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
