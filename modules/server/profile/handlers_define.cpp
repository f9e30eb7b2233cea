// UpgradeProfile, Define, Delete and Update: the calls that change the stored
// database and profile files, answered only for callers on this host.
#include <fcntl.h>
#include <limits.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/base/format.h"
#include "common/log/log.h"
#include "common/config/config.h"
#include "common/profile/files.h"
#include "common/profile/index.h"
#include "common/sqlstore/sqlstore.h"
#include "common/utils/locality.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {

// Gets a locality verdict for the peer, from env.is_local when one is injected or else from the
// configured transport, the host's interface addresses and the caller trust built from the TLS
// setting and env.callers. An undecidable peer, such as an empty one, returns the check's own
// error rather than the refusal text. A peer judged not local, or a call already cancelled, gets
// the given refusal.
Result<> RequireLocal(std::string_view peer, const HandlerEnv& env, std::string_view refusal) {
  const config::Settings& settings = config::Current();
  // An injected is_local takes the place of the configured check completely, and the settings are
  // not consulted for the verdict.
  Result<bool> local = env.is_local ? env.is_local(peer)
                                    : utils::CheckRpcIsLocalAddr(peer, settings.TransProtocol, utils::ListInterfaceAddrs,
                                                                 utils::CallerTrust(settings.GrpcTLS, env.callers));
  // Locality errors pass through unchanged, so the caller sees why no verdict could be reached
  // rather than a refusal.
  if (!local) return Err(local.error());
  // Asked after the verdict: a call whose connection has gone (and with it
  // the verdict that connection was given) is nobody's local call.
  if (!*local || (env.cancelled && env.cancelled())) return Err(std::string(refusal));
  return {};
}

namespace {

::profile::Ack MakeAck(std::string status) {
  ::profile::Ack ack;
  ack.set_status(OutsideText(status));
  return ack;
}

// Any failure to send is ignored. A record carries a name and a status, and the tests see its
// description as empty.
void SendUpgradeRecord(AckSink& sink, std::string name, std::string_view status) {
  (void)sink.Send(progress::Make(std::move(name), status));
}

}  // namespace

// Refusals and a failure with the upgrade directory end the call with an error and send no record.
// Once the replacement is tried, the outcome is reported as exactly one record, FAILED with the
// error text or SUCCESS, and the call itself returns success.
Result<> HandleUpgradeProfile(const ::profile::ProfileInfo& req, std::string_view peer, AckSink& sink,
                              const HandlerEnv& env) {
  if (auto r = RequireLocal(peer, env, "the upgrade command can not be remotely operated"); !r) return r;
  log::Debug("Begin to upgrade profiles\n");
  const std::string& new_file = req.name();

  // The upgrade directory is made, with mode 0750, only when missing. This happens after the
  // locality check, so refused calls never create it.
  auto exists = utils::PathExist(env.upgrade_dir);
  if (!exists) return Err(exists.error());
  if (!*exists) {
    if (auto r = utils::CreateDir(env.upgrade_dir, 0750); !r) return r;
  }

  // The copy of the replaced file is made with the store held still, so it
  // is the database exactly as it was replaced. Its name is known to anyone
  // and the directory may be writable by others: the copy is a new file.
  auto replaced = sqlstore::ReplaceDatabase(env.database_file, new_file, [&] {
    // The copy's name is the current Unix time in whole seconds, so two upgrades within one second
    // compute the same name.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return utils::CopyToNewFile(fmt::format("{}/{}.db", env.upgrade_dir, seconds), env.database_file);
  });
  // The error message becomes the record's name, so the client reads the reason in the record and
  // not in the call's status.
  if (!replaced) {
    SendUpgradeRecord(sink, replaced.error().message(), progress::kFailed);
    return {};
  }
  SendUpgradeRecord(sink, "upgrade success", progress::kSuccess);
  return {};
}

Result<::profile::Ack> HandleDefine(std::string_view peer, const ::profile::DefineMessage& req,
                                    const HandlerEnv& env) {
  if (auto r = RequireLocal(peer, env, "the define command can not be remotely operated"); !r) {
    return Err(r.error());
  }
  // Each of the three parts must be one path element and at most NAME_MAX bytes; for example, 256
  // bytes are refused and 255 are accepted. All checks run before any row is written, so a refused
  // request leaves no trace.
  for (auto [what, element] : {std::pair{"service type", &req.servicetype()},
                               std::pair{"application name", &req.applicationname()},
                               std::pair{"scenario name", &req.scenarioname()}}) {
    if (auto r = profile::CheckPathElement(what, *element); !r) return Err(r.error());
    if (element->size() > NAME_MAX) {
      return Errf("invalid {} \"{}\": it is longer than {} bytes", what, Clip(*element), NAME_MAX);
    }
  }
  // For example, "web", "nginx" and "default" give the class "web-nginx-default".
  const std::string name = req.servicetype() + "-" + req.applicationname() + "-" + req.scenarioname();

  // Rows are inserted only when missing, so existing rows keep their values and only the file may
  // still be written. The class_apps row is marked deletable, which is what later lets Delete
  // remove it.
  auto has_apps = sqlstore::ExistWorkloadType(name);
  if (!has_apps) return Err(has_apps.error());
  if (!*has_apps) {
    if (auto r = sqlstore::InsertClassApps({name, name, "", true}); !r) return Err(r.error());
  }
  auto has_profile = sqlstore::ExistProfileName(name);
  if (!has_profile) return Err(has_profile.error());
  if (!*has_profile) {
    if (auto r = sqlstore::InsertClassProfile({name, name, false}); !r) return Err(r.error());
  }

  // An existing file is answered with a status text, not an error, and the rows inserted just
  // above stay.
  auto has_file = profile::ExistProfile(name, env.profiles_root);
  if (!has_file) return Err(has_file.error());
  if (*has_file) return MakeAck(fmt::format("{} is already exist", name));

  // For example, the class above maps to <root>/web/nginx/default.conf.
  const std::string dir = env.profiles_root + "/" + req.servicetype() + "/" + req.applicationname();
  const std::string file = dir + "/" + req.scenarioname() + ".conf";
  Result<> made = utils::CreateDir(dir, 0600);
  // The write is attempted only once the directory exists. Otherwise written is left as success,
  // so only the directory error is reported.
  Result<> written = made ? utils::WriteFile(file, req.content(), 0600, O_WRONLY | O_CREAT) : Result<>();
  // Directories made before a failure are part of the tree as well.
  profile::IndexOf(env.profiles_root).Invalidate();
  if (!made) return Err(made.error());
  // Write failures are logged as well as returned, and the database rows are not rolled back.
  if (!written) {
    log::Error(written.error().message());
    return Err(written.error());
  }
  return MakeAck("OK");
}

// Deletes only a class with exactly one class_apps row that is marked deletable. Zero rows,
// several rows or a delivered class all get the same status text, not an error. After the
// class_apps row is gone, every later failure is only logged, and the reply is still OK.
Result<::profile::Ack> HandleDelete(std::string_view peer, const ::profile::ProfileInfo& req,
                                    const HandlerEnv& env) {
  if (auto r = RequireLocal(peer, env, "the undefine command can not be remotely operated"); !r) {
    return Err(r.error());
  }
  const std::string& name = req.name();

  sqlstore::GetClassApp query{.Class = name, .Result = {}};
  if (auto r = sqlstore::GetClassApps(query); !r) return Err(r.error());
  if (query.Result.size() != 1 || !query.Result.front().Deletable) {
    return MakeAck("only self defined type can be deleted");
  }
  if (auto r = sqlstore::DeleteClassApps(name); !r) return Err(r.error());

  auto has_profile = sqlstore::ExistProfileName(name);
  if (!has_profile) return Err(has_profile.error());
  // A failure to delete from class_profile is logged but does not stop the file removal.
  if (*has_profile) {
    if (auto r = sqlstore::DeleteClassProfile(name); !r) {
      log::Errorf("delete item from class_profile table failed {} ", r.error());
    }
  }
  // DeleteProfile takes a missing file for done; a missing file is reported.
  auto present = profile::ExistProfile(name, env.profiles_root);
  // This yields a lookup error, a "not exist" error for a missing file, or the result of the
  // deletion. All three are handled alike, by the log line below.
  Result<> removed = !present    ? Result<>(Err(present.error()))
                     : !*present ? Result<>(Errf("profile {} is not exist", Clip(name)))
                                 : profile::DeleteProfile(name, env.profiles_root);
  if (!removed) log::Errorf("delete item from profile table failed {}", removed.error());
  return MakeAck("OK");
}

// Rewrites only a profile file that already exists. Unlike Delete, a missing profile is returned
// as an error, and the name is clipped in the message so huge names do not flood it.
Result<::profile::Ack> HandleUpdate(std::string_view peer, const ::profile::ProfileInfo& req,
                                    const HandlerEnv& env) {
  if (auto r = RequireLocal(peer, env, "the update command can not be remotely operated"); !r) {
    return Err(r.error());
  }
  auto exists = profile::ExistProfile(req.name(), env.profiles_root);
  if (!exists) return Err(exists.error());
  if (!*exists) return Errf("profile {} is not exist", Clip(req.name()));
  if (auto r = profile::UpdateProfile(req.name(), req.content(), env.profiles_root); !r) return Err(r.error());
  return MakeAck("OK");
}

}  // namespace orveld::profilesvc
