// Tuning: the conversation that drives one parameter search (with its
// optional feature-selection cycles), a restore of the values a search saved,
// or the replay of a peer node's commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/sync.h"
#include "common/utils/callers.h"
#include "common/utils/locality.h"
#include "modules/server/profile/handlers.h"
#include "modules/server/profile/profile_server.h"

namespace orveld::profilesvc {

TuningReader::~TuningReader() = default;

namespace {

using ::profile::TuningMessage;

// The daemon's end of a plain-TCP caller's connection, from the listener's
// table; with TLS gRPC accepts its connections itself and nothing holds it.
std::optional<utils::TcpEnd> ServedEnd(std::string_view peer, const config::Settings& settings,
                                       const utils::CallerTable* callers) {
  if (settings.GrpcTLS || callers == nullptr) return std::nullopt;
  const std::optional<utils::TcpEnd> caller = utils::PeerEnd(peer);
  if (!caller) return std::nullopt;
  return callers->ServedEnd(*caller);
}

std::string_view StateName(int state) {
  if (TuningMessage::status_IsValid(state)) return TuningMessage::status_Name(state);
  return "unknown";
}

// One conversation: the search it drives, the queues the search reports
// through, and the step numbering of the Display texts.
class Conversation {
 public:
  Conversation(ProfileServer& server, TuningReader& reader, TuningSink& sink, const TuningCaller& caller,
               const HandlerEnv& env)
      : server_(server), reader_(reader), sink_(sink), caller_(caller), callers_(env.callers) {
    search_.paths = env.tuning_paths;
    search_.Cancelled = env.cancelled;
  }

  // Runs the loop until the call ends, then deletes the open optimizer task
  // and waits until the forwarding task has sent everything queued.
  Result<> Run() {
    Result<> result;
    {
      auto forward = Forward(msgs_, sink_);
      result = Loop();
      if (auto ok = search_.DeleteTask(); !ok) log::Errorf("delete optimizer task failed, error: {}", ok.error());
    }
    return result;
  }

 private:
  Result<> Loop() {
    for (;;) {
      // Every message put so far has been sent (the queue hands over), so a
      // direct send comes after all of them.
      if (stop_.TryGet()) {
        TuningMessage end;
        end.set_state(cycles_ > 0 ? TuningMessage::JobRestart : TuningMessage::Ending);
        sink_.Send(end);
        --cycles_;
      }
      if (cycles_ < 0) return {};
      auto next = reader_.Read();
      if (!next) return Err(std::move(next.error()));
      if (!*next) return {};
      bool done = false;
      if (auto ok = Act(**next, &done); !ok || done) return ok;
    }
  }

  Result<> Act(const TuningMessage& msg, bool* done) {
    switch (msg.state()) {
      case TuningMessage::JobInit:
        return JobInit(msg);
      case TuningMessage::JobCreate:
        return JobCreate(msg);
      case TuningMessage::JobRestart:
        return JobRestart(msg);
      case TuningMessage::BenchMark:
        if (auto ok = NeedProject(msg); !ok) return ok;
        // Without a request out the answer would be logged and reported as
        // the evaluation of a set that nobody measured.
        if (!search_.ProposalOut) {
          return Err("tuning message BenchMark came while no parameter set was waiting for its evaluation");
        }
        search_.Content = msg.content();
        search_.Evaluations = msg.tuninglog().sumeval();
        return search_.DynamicTuned(&msgs_, &stop_);
      case TuningMessage::Restore:
        *done = true;
        return Restore(msg);
      case TuningMessage::SyncConfig:
      {
        const config::Settings& settings = config::Current();
        auto ok = tuning::CheckSyncCaller(caller_.peer, caller_.identity, settings, ServedEnd(caller_.peer, settings, callers_));
        if (!ok) return ok;
      }
        search_.Content = msg.content();
        return search_.SyncTunedNode(&msgs_);
      default:
        return {};
    }
  }

  Result<> JobInit(const TuningMessage& msg) {
    if (auto ok = NoProjectYet(msg); !ok) return ok;
    std::string name = msg.name();
    if (Trim(name).empty()) {
      Display(fmt::format("{}.Begin to Analysis the system......", step_));
      auto workload = server_.Getworkload();
      if (!workload) return Err(std::move(workload.error()));
      Display(fmt::format("{}.Current runing application is: {}", step_ + 1, *workload));
      step_ += 2;
      name = std::move(*workload);
    }
    Display(fmt::format("{}.Loading its corresponding tuning project: {}", step_, name));
    if (auto ok = tuning::CheckServerPrj(name, search_); !ok) return ok;
    search_.Engine = msg.engine();
    search_.Content = msg.content();
    search_.Restart = msg.restart();
    search_.RandomStarts = msg.randomstarts();
    search_.FeatureFilterEngine = msg.featurefilterengine();
    search_.FeatureFilterIters = msg.featurefilteriters();
    search_.SplitCount = msg.splitcount();
    cycles_ = msg.featurefiltercycle();
    TuningMessage created;
    created.set_state(TuningMessage::JobCreate);
    Report(&msgs_, std::move(created));
    ++step_;
    return {};
  }

  Result<> JobCreate(const TuningMessage& msg) {
    if (auto ok = NeedProject(msg); !ok) return ok;
    search_.EvalBase = msg.tuninglog().baseeval();
    search_.Evaluations = msg.tuninglog().sumeval();
    if (cycles_ != 0) {
      Display(fmt::format("{}.Starting to select the important parameters......", step_++));
      return search_.InitFeatureSel(&msgs_, &stop_);
    }
    Display(search_.Restart ? fmt::format("{}.Continue to tuning the system......", step_++)
                            : fmt::format("{}.Start to tuning the system......", step_++));
    return search_.InitTuned(&msgs_, &stop_);
  }

  Result<> JobRestart(const TuningMessage& msg) {
    if (auto ok = NeedProject(msg); !ok) return ok;
    log::Infof("restart cycles is: {}", cycles_);
    search_.Content = msg.content();
    if (cycles_ > 0) {
      Display(fmt::format("{}\u3001Starting the next cycle of parameter selection......", step_++));
      return search_.InitFeatureSel(&msgs_, &stop_);
    }
    Display(fmt::format("{}\u3001Start to tuning the system......", step_++));
    return search_.InitTuned(&msgs_, &stop_);
  }

  Result<> Restore(const TuningMessage& msg) {
    if (auto ok = NoProjectYet(msg); !ok) return ok;
    log::Infof("begin to restore project: {}", msg.name());
    if (auto ok = tuning::CheckServerPrj(msg.name(), search_); !ok) return ok;
    if (auto ok = search_.RestoreConfigTuned(&msgs_); !ok) return ok;
    log::Infof("restore project {} success", msg.name());
    return {};
  }

  // The search's steps work on the project a JobInit loaded.
  Result<> NeedProject(const TuningMessage& msg) const {
    if (search_.Prj) return {};
    return Errf("tuning message {} came before a JobInit loaded a tuning project", StateName(msg.state()));
  }

  // A conversation searches or restores one project; loading a second one
  // would merge its parameters into the first.
  Result<> NoProjectYet(const TuningMessage& msg) const {
    if (!search_.Prj) return {};
    return Errf("tuning message {} came after project {} was loaded: a conversation handles one project",
                StateName(msg.state()), search_.Prj->Project);
  }

  void Display(std::string text) {
    TuningMessage msg;
    msg.set_state(TuningMessage::Display);
    msg.set_content(OutsideText(text));
    Report(&msgs_, std::move(msg));
  }

  ProfileServer& server_;
  TuningReader& reader_;
  TuningSink& sink_;
  const TuningCaller& caller_;
  const utils::CallerTable* callers_;
  tuning::Optimizer search_;
  tuning::MessageQueue msgs_{0};
  tuning::StopQueue stop_{1};
  std::int32_t step_ = 1;
  std::int32_t cycles_ = 0;
};

}  // namespace

Result<> HandleTuning(ProfileServer& server, TuningReader& reader, TuningSink& sink, const TuningCaller& caller,
                      const HandlerEnv& env) {
  utils::TryLockGuard busy(server.lock);
  if (!busy.Holds()) return Err(kTryLockBusy);
  // Replays to other nodes end when this call is cancelled.
  tuning::ReplayBounds replays(env.cancelled);
  return Conversation(server, reader, sink, caller, env).Run();
}

}  // namespace orveld::profilesvc
