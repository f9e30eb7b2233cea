// CheckInitProfile, CheckActiveProfile and ProfileRollback: the initial
// environment check, the check of the active profile, and undoing every
// recorded activation.
#include "modules/server/profile/handlers.h"

#include "common/log/log.h"
#include "common/profile/activate.h"
#include "common/profile/check.h"
#include "common/profile/profile.h"
#include "common/progress/progress.h"
#include "common/registry/checker.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profilesvc {

// The checker list comes from env.checkers when set, else the registry's defaults. The forward
// object lives until the function ends, so records the checkers write to ch reach sink while the
// environment pass runs.
Result<> HandleCheckInitProfile(const ::profile::ProfileInfo&, AckSink& sink, const HandlerEnv& env) {
  const registry::CheckerList& list = env.checkers != nullptr ? *env.checkers : registry::checkerServices();
  progress::AckChannel ch;
  auto forward = Forward(ch, sink);
  return registry::InitAndRunCheckers(list, &ch, registry::CheckerPass::kEnvironment);
}

Result<> HandleCheckActiveProfile(const ::profile::ProfileInfo&, AckSink& sink, const HandlerEnv& env) {
  log::Debug("Begin to check active profiles\n");
  auto logs = sqlstore::GetProfileLogs();
  if (!logs) return Err(logs.error());
  // Only the first log entry is consulted, and it names the active profile; an empty log or an
  // empty ProfileID in that entry is refused before anything is loaded.
  if (logs->empty() || logs->front().ProfileID.empty()) {
    return Err("no active profile or more than 1 active profile");
  }
  auto active = ResolveActiveName(logs->front().ProfileID);
  if (!active) return Err(active.error());
  log::Debugf("active name is {}", *active);

  auto [loaded, ok] = profile::LoadFromProfile(*active, env.load);
  // A failed load is logged and returned before any channel exists, so the caller gets no records,
  // only the error.
  if (!ok) {
    log::WithField("profile", *active).Errorf("Load profile {} Faild", *active);
    return Errf("load profile {} Faild", *active);
  }

  progress::AckChannel ch;
  auto forward = Forward(ch, sink);
  return profile::Check(loaded, &ch, env.settings);
}

Result<> HandleProfileRollback(const ::profile::ProfileInfo&, AckSink& sink, const HandlerEnv& env) {
  // Activations and the start-up re-activation rewrite the same history.
  auto lock = profile::LockActivation(env.cancelled);
  if (!lock) return Err(lock.error());
  Result<std::size_t> entries;
  {
    progress::AckChannel ch;
    auto forward = Forward(ch, sink);
    entries = profile::Rollback(&ch, profile::RollbackEnd::kFirstEntryWithoutClass, env.activation);
  }
  // The activation lock is still held here and is released only when the function returns.
  if (!entries) return Err(entries.error());
  // The forwarding task has ended: this record is sent alone.
  if (*entries == 0) sink.Send(progress::Make("no profile need to rollback"));
  return {};
}

}  // namespace orveld::profilesvc
