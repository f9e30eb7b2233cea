// Profile activation with undo: restoring earlier activations from the
// activation history, backing up the values a profile will replace, and
// applying the profile group by group through the scheduler. Everything runs
// on the caller's thread; ActivationLock() keeps activations, rollbacks and
// the start-up re-activation from interleaving their history work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/profile/check.h"

#include "common/base/error.h"
#include "common/ini/ini.h"
#include "common/models/profile.h"
#include "common/profile/profile.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profile {

inline constexpr std::string_view kBackupRoot = "/usr/share/orveld/backup/";

/// The one process-wide lock around history work. RollbackActive takes it
/// itself; a caller that restores history entries on its own (the rollback
/// call) holds it around Rollback / RestoreHistoryEntry. Not recursive.
std::mutex& ActivationLock();

/// What activation talks to. An empty member uses the daemon's own: the
/// database store, the analysis service's "profile" resource and the
/// process-wide scheduler.
struct ActivationEnv {
  std::function<Result<std::vector<sqlstore::ProfileLog>>()> get_logs;
  std::function<Result<>(const sqlstore::ProfileLog&)> insert_log;
  std::function<Result<>(std::int64_t)> delete_log;
  std::function<Result<>()> inactive_profile;
  std::function<Result<std::string>(std::string_view)> property_item;
  std::function<Result<models::RespBody>(const models::Profile&)> backup;
  std::function<Result<models::RespBody>(const models::Profile&)> resume;
  std::function<Result<>(AckChannel*, const std::vector<std::string>&,
                         const std::map<std::string, ini::Document>&)>
      apply;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string backup_root = std::string(kBackupRoot);
  std::string scripts_dir = std::string(kScriptsDir);
};

/// Settings, as (section, key name as written), whose backup failed; they
/// are left out when the profile is applied.
using BackupSkips = std::set<std::pair<std::string, std::string>>;

/// Escaping of names and values in a backup text, so that line ends, comment
/// characters, separators, brackets, quotes and blanks at either end survive
/// a round trip through the INI reader: such bytes and "%" become "%XX".
std::string EscapeBackupField(std::string_view text);
std::string UnescapeBackupField(std::string_view text);

/// One history entry's backup text, parsed and unescaped.
struct HistoryProfile {
  ini::Document config;

  /// Parses `context`; on a parse error `config` stays as it was.
  Result<> Load(std::string_view context);
  /// Sends every recorded value back, sections in order and keys of a
  /// section last to first, one record per key. Fails, after trying every
  /// key, with "%d of %d settings were not restored" when any was not.
  Result<> Resume(AckChannel* ch, const ActivationEnv& env = {}) const;
};

/// Undoes one history entry: restores its values and, only when all of them
/// were restored, deletes the entry and its backup directory. An entry whose
/// text does not parse restores nothing and is deleted. A backup directory is
/// removed only when it lies strictly below env.backup_root.
Result<> RestoreHistoryEntry(const sqlstore::ProfileLog& entry, AckChannel* ch,
                             const ActivationEnv& env = {});

/// Undoes every history entry, newest first, then clears the active class.
/// The first entry that cannot be fully restored stops it and stays, with
/// every older one. The caller holds ActivationLock().
Result<> Rollback(const ActivationEnv& env = {});

/// Backs up the current values of the settings `p` will change into a new
/// directory below env.backup_root and records one history entry. A
/// directory that cannot be made is logged and nothing is recorded.
Result<BackupSkips> Backup(const Profile& p, const ActivationEnv& env = {});

/// Groups the settings of `p` by item group into p.items ("OTHERS" for a
/// setting the item table does not know; a [tip] key's value is its group).
void ItemSort(Profile& p, const ActivationEnv& env = {});

/// Groups `p`, drops `skips`, fills in placeholders and script paths, and
/// hands the groups to the scheduler in byte order of their names. Fails
/// only on a placeholder error, before anything is applied.
Result<> Active(Profile& p, AckChannel* ch, const BackupSkips& skips = {},
                const ActivationEnv& env = {});

/// Rollback, Backup and Active in turn under ActivationLock(); the first
/// error ends it.
Result<> RollbackActive(Profile& p, AckChannel* ch, const ActivationEnv& env = {});

}  // namespace orveld::profile
