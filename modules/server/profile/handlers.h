// The profile service's call handlers as plain functions over a request and
// the call's stream sink, so they run without gRPC. The RPC framework calls
// them on its own threads, any number at once; each keeps its state on the
// stack and has every task it starts joined before it returns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "common/base/error.h"
#include "common/base/stream_sink.h"
#include "common/profile/activate.h"
#include "common/profile/check.h"
#include "common/profile/profile.h"
#include "common/progress/progress.h"
#include "common/registry/checker.h"
#include "common/tuning/optimizer.h"
#include "common/tuning/sync.h"
#include "profile.pb.h"

namespace orveld::schedule {
class Scheduler;
}

namespace orveld::utils {
class CallerTable;
}

namespace orveld::profilesvc {

using AckSink = StreamSink<progress::AckCheck>;

/// Where the handlers find what they work on. The defaults are the daemon's
/// fixed paths and process-wide objects; tests point them elsewhere.
struct HandlerEnv {
  /// The tree that ListWorkload and InfoProfile walk.
  std::string profiles_root = std::string(profile::kProfilesRoot);
  /// How Profile and CheckActiveProfile load profiles.
  profile::LoadOptions load;
  /// What Profile's activation and ProfileRollback's restores talk to, and
  /// the backup root below which ProfileRollback removes directories.
  profile::ActivationEnv activation;
  /// Where CheckActiveProfile compares settings.
  profile::SettingOptions settings;
  /// How long Profile waits after the activation before the call ends.
  std::chrono::milliseconds settle = std::chrono::seconds(1);
  /// Checkers of CheckInitProfile; null means the daemon's list.
  registry::CheckerList* checkers = nullptr;
  /// Scheduler of Schedule; null means the process-wide one.
  schedule::Scheduler* scheduler = nullptr;
  /// Whether the caller with this peer text runs on this host; null means
  /// utils::CheckRpcIsLocalAddr with the daemon's TLS switch (without TLS:
  /// the verdict the listener gave the call's connection in `callers`).
  std::function<Result<bool>(std::string_view peer)> is_local;
  /// The plain-TCP connections the daemon's listener judged; null: no
  /// connection is vouched for.
  const utils::CallerTable* callers = nullptr;
  /// Whether the call has been cancelled by its client or has passed its
  /// deadline; a call waiting for the activation lock or the data file gives
  /// up then, and no step that changes the system starts. Empty: never.
  profile::CancelFn cancelled;
  /// The database file that UpgradeProfile replaces and reloads.
  std::string database_file = "/var/lib/orveld/orveld.db";
  /// Where UpgradeProfile keeps the copy of the replaced database.
  std::string upgrade_dir = "/run/orveld";
  /// Where Analysis makes its named pipe.
  std::string pipe_dir = "/run";
  /// Where Training makes (and removes) its archive; created when missing.
  std::string archive_dir = "/run/orveld";
  /// The process file system whose diskstats Collection checks a disk in.
  std::string proc_root = "/proc";
  /// Where Tuning's search finds its projects and keeps its log and restore files.
  tuning::OptimizerPaths tuning_paths;
  /// The rule file of Generate.
  std::string rules_file = "/etc/orveld/rules/tuning_rules.grl";
  /// The project directory that Generate loads projects from and writes to.
  std::string tuning_dir = "/etc/orveld/tuning/";
};

class ProfileServer;

/// Why a full Analysis or a Tuning call is refused while another one runs.
inline constexpr const char* kTryLockBusy = "dynamic optimizer search or analysis has been in running";

/// The profile list that a history entry's `profile_id` stands for: the
/// class's profile_type when the class table holds the class, else `id`.
/// "inquery workload type table faild %v" when the table cannot be read.
Result<std::string> ResolveActiveName(std::string id);

/// No error when the caller with this peer text runs on this host and the
/// call is still wanted (env.cancelled, asked after the verdict); else the
/// locality check's error or `refusal`.
Result<> RequireLocal(std::string_view peer, const HandlerEnv& env, std::string_view refusal);

/// Fails with "<step>: the call was cancelled or its deadline passed" once the
/// call was given up (env.cancelled, or the thread's http::CallScope). Asked
/// before every step that changes the system, so that a call whose client has
/// gone changes nothing more.
Result<> StillWanted(const HandlerEnv& env, std::string_view step);

/// The status a handler's result ends its call with.
grpc::Status ToStatus(const Result<>& result);

/// Switches to the profiles named in req.Name (split at ","), streaming the
/// activation's records.
Result<> HandleProfile(const ::profile::ProfileInfo& req, AckSink& sink, const HandlerEnv& env = {});

/// One item per profile file, marking the active one.
Result<> HandleListWorkload(const ::profile::ProfileInfo& req, StreamSink<::profile::ListMessage>& sink,
                            const HandlerEnv& env = {});

/// The text of every profile file named req.Name.
Result<> HandleInfoProfile(const ::profile::ProfileInfo& req, StreamSink<::profile::ProfileInfo>& sink,
                           const HandlerEnv& env = {});

/// Initialises every checker, then runs the checks that are not switched off.
Result<> HandleCheckInitProfile(const ::profile::ProfileInfo& req, AckSink& sink, const HandlerEnv& env = {});

/// Compares the system's settings with the active profile.
Result<> HandleCheckActiveProfile(const ::profile::ProfileInfo& req, AckSink& sink, const HandlerEnv& env = {});

/// Undoes every recorded activation, newest first.
Result<> HandleProfileRollback(const ::profile::ProfileInfo& req, AckSink& sink, const HandlerEnv& env = {});

/// Runs one placement run and ends the stream with a closing record.
Result<> HandleSchedule(const ::profile::ScheduleMessage& req, AckSink& sink, const HandlerEnv& env = {});

/// Replaces the database file with the file req.Name (after copying the old
/// one to <upgrade_dir>/<seconds>.db) and reloads the store; one record says
/// how it went. Refused for a caller not on this host.
Result<> HandleUpgradeProfile(const ::profile::ProfileInfo& req, std::string_view peer, AckSink& sink,
                              const HandlerEnv& env = {});

/// Creates the user-defined workload type ServiceType-ApplicationName-
/// ScenarioName: its class rows and its profile file.
Result<::profile::Ack> HandleDefine(std::string_view peer, const ::profile::DefineMessage& req,
                                    const HandlerEnv& env = {});

/// Removes a user-defined workload type: its class rows and profile files.
Result<::profile::Ack> HandleDelete(std::string_view peer, const ::profile::ProfileInfo& req,
                                    const HandlerEnv& env = {});

/// Rewrites every existing profile file of req.Name with req.Content.
Result<::profile::Ack> HandleUpdate(std::string_view peer, const ::profile::ProfileInfo& req,
                                    const HandlerEnv& env = {});

/// Collects system data, has the workload classified and, unless only the
/// characterisation is asked for, activates the class's profile and runs its
/// tuning rules; takes the server's try-lock for a full analysis.
Result<> HandleAnalysis(ProfileServer& server, const ::profile::AnalysisMessage& req, AckSink& sink,
                        const HandlerEnv& env = {});

/// Has the analysis service write a labelled CSV of samples into
/// req.OutputPath. Refused for a caller not on this host.
Result<> HandleCollection(std::string_view peer, const ::profile::CollectFlag& req, AckSink& sink,
                          const HandlerEnv& env = {});

/// Packs req.DataPath, uploads it and has the engine train from it. Refused
/// for a caller not on this host.
Result<> HandleTraining(std::string_view peer, const ::profile::TrainMessage& req, AckSink& sink,
                        const HandlerEnv& env = {});

/// The client's side of a Tuning conversation as its handler reads it.
class TuningReader {
 public:
  virtual ~TuningReader();
  /// The next message; nullopt once the client has ended its side of the
  /// stream; an error for any other end of the stream (a cancelled call).
  virtual Result<std::optional<::profile::TuningMessage>> Read() = 0;
};

using TuningSink = StreamSink<::profile::TuningMessage>;

/// Who is on the other end of a Tuning call: its peer text and what the TLS
/// layer verified about it.
struct TuningCaller {
  std::string peer;
  tuning::PeerIdentity identity;
};

/// Drives one Tuning conversation: a parameter search with its optional
/// feature-selection cycles, a restore, or the replay of a peer node's
/// commands. Takes the server's try-lock for the whole call.
Result<> HandleTuning(ProfileServer& server, TuningReader& reader, TuningSink& sink, const TuningCaller& caller,
                      const HandlerEnv& env = {});

/// Samples the system once, lets the generator's rules pick parameters of the
/// existing tuning projects and writes them as the project req.Name into the
/// project directory. A name that is not a plain file name is refused.
Result<> HandleGenerate(ProfileServer& server, const ::profile::ProfileInfo& req, AckSink& sink,
                        const HandlerEnv& env = {});

}  // namespace orveld::profilesvc
