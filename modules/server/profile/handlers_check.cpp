// CheckInitProfile, CheckActiveProfile and ProfileRollback: the initial
// environment check, the check of the active profile, and undoing every
// recorded activation.
#include "modules/server/profile/handlers.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/base/channel.h"
#include "common/log/log.h"
#include "common/profile/activate.h"
#include "common/profile/check.h"
#include "common/profile/profile.h"
#include "common/registry/checker.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profilesvc {
namespace {

// Removes a history entry's backup directory. The path comes back from the
// database, so only a directory strictly below the backup root is removed;
// any other path is left alone. A directory already gone counts as removed.
Result<> RemoveBackup(const std::string& path, const std::string& backup_root) {
  const std::string root = profile::CleanPath(backup_root);
  const std::string dir = profile::CleanPath(path);
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.empty() || dir.size() <= prefix.size() || !dir.starts_with(prefix)) {
    if (!path.empty()) log::Warnf("backup path {} is not below {}, left in place", path, root);
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Errf("remove {}: {}", dir, ec.message());
  return {};
}

}  // namespace

Result<> HandleCheckInitProfile(const ::profile::ProfileInfo&, AckSink& sink, const HandlerEnv& env) {
  registry::CheckerList& list = env.checkers != nullptr ? *env.checkers : registry::checkerServices();
  const auto checkers = list.Services();

  Channel<::profile::AckCheck> progress;
  auto forward = Forward(progress, sink);
  for (const registry::CheckerService* c : checkers) {
    log::Infof("initializing checker service: {}", c->Name);
    if (auto r = c->Instance->Init(); !r) return Errf("service init failed: {}", r.error());
  }
  for (const registry::CheckerService* c : checkers) {
    auto* check = dynamic_cast<registry::CheckService*>(c->Instance.get());
    if (check == nullptr || registry::IsCheckDisabled(*c->Instance)) continue;
    if (auto r = check->Check(&progress); !r) {
      log::Errorf("service {} running failed, reason: {}", c->Name, r.error());
    }
  }
  return {};
}

Result<> HandleCheckActiveProfile(const ::profile::ProfileInfo&, AckSink& sink, const HandlerEnv& env) {
  log::Debug("Begin to check active profiles\n");
  auto logs = sqlstore::GetProfileLogs();
  if (!logs) return Err(logs.error());
  if (logs->empty() || logs->front().ProfileID.empty()) {
    return Err("no active profile or more than 1 active profile");
  }
  auto active = ResolveActiveName(logs->front().ProfileID);
  if (!active) return Err(active.error());
  log::Debugf("active name is {}", *active);

  auto [loaded, ok] = profile::LoadFromProfile(*active, env.load);
  if (!ok) {
    log::WithField("profile", *active).Errorf("Load profile {} Faild", *active);
    return Errf("load profile {} Faild", *active);
  }

  Channel<::profile::AckCheck> progress;
  auto forward = Forward(progress, sink);
  return profile::Check(loaded, &progress, env.settings);
}

Result<> HandleProfileRollback(const ::profile::ProfileInfo&, AckSink& sink, const HandlerEnv& env) {
  // Activations and the start-up re-activation rewrite the same history.
  std::unique_lock guard(profile::ActivationLock());
  auto logs = sqlstore::GetProfileLogs();
  if (!logs) return Err(logs.error());
  if (logs->empty()) {
    guard.unlock();
    ::profile::AckCheck none;
    none.set_name("no profile need to rollback");
    sink.Send(none);
    return {};
  }
  std::stable_sort(logs->begin(), logs->end(), [](const auto& a, const auto& b) { return a.ID > b.ID; });

  Channel<::profile::AckCheck> progress;
  auto forward = Forward(progress, sink);
  for (const sqlstore::ProfileLog& row : *logs) {
    log::Infof("begin to restore profile id: {}", row.ID);
    profile::HistoryProfile history;
    if (history.Load(row.Context)) (void)history.Resume(&progress, env.activation);
    if (auto r = sqlstore::DelProfileLogByID(row.ID); !r) return r;
    if (auto r = RemoveBackup(row.BackupPath, env.activation.backup_root); !r) return r;
    // A profile list is no class: the older entries stay as they are.
    if (!sqlstore::ActiveProfile(row.ProfileID)) return {};
  }
  (void)sqlstore::InActiveProfile();
  return {};
}

}  // namespace orveld::profilesvc
