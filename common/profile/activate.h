// Profile activation with undo: restoring earlier activations from the
// activation history, backing up the values a profile will replace, and
// applying the profile group by group through the scheduler. Everything runs
// on the caller's thread; ActivationLock() keeps activations, rollbacks and
// the start-up re-activation from interleaving their history work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/ini/ini.h"
#include "common/models/profile.h"
#include "common/profile/profile.h"
#include "common/progress/progress.h"
#include "common/sqlstore/sqlstore.h"

namespace orveld::profile {

inline constexpr std::string_view kBackupRoot = "/usr/share/orveld/backup/";

/// The one process-wide lock around history work. RollbackActive takes it
/// itself; a caller that restores history entries on its own (the rollback
/// call) holds it around Rollback. Not recursive.
std::timed_mutex& ActivationLock();

/// Asked while a call waits for ActivationLock(): true once the call's client
/// has gone or its deadline has passed. Empty: the wait is never given up.
using CancelFn = std::function<bool()>;

/// Takes ActivationLock(), asking `cancelled` every few milliseconds while
/// another holder keeps it; gives up with "gave up waiting for another profile
/// activation to finish: the call was cancelled or its deadline passed".
Result<std::unique_lock<std::timed_mutex>> LockActivation(const CancelFn& cancelled = {});

/// What activation talks to. An empty member uses the daemon's own: the
/// database store, the analysis service's "profile" resource and the
/// process-wide scheduler.
struct ActivationEnv {
  std::function<Result<std::vector<sqlstore::ProfileLog>>()> get_logs;
  std::function<Result<>(const sqlstore::ProfileLog&)> insert_log;
  std::function<Result<>(std::int64_t)> delete_log;
  std::function<Result<>(std::string_view)> active_profile;
  std::function<Result<>()> inactive_profile;
  std::function<Result<std::string>(std::string_view)> property_item;
  std::function<Result<models::RespBody>(const models::Profile&)> backup;
  std::function<Result<models::RespBody>(const models::Profile&)> resume;
  std::function<Result<>(progress::AckChannel*, const std::vector<std::string>&,
                         const std::map<std::string, ini::Document>&)>
      apply;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string backup_root = std::string(kBackupRoot);
  std::string scripts_dir = std::string(kScriptsDir);
};

/// Escaping of names and values in a backup text, so that line ends, comment
/// characters, separators, brackets, quotes and blanks at either end survive
/// a round trip through the INI reader: such bytes and "%" become "%XX",
/// which PercentDecode undoes.
std::string EscapeBackupField(std::string_view text);

/// One history entry's backup text, parsed and unescaped.
struct HistoryProfile {
  struct Setting {
    std::string section;
    std::string key;
    std::string value;
  };
  /// The recorded settings in the order of the text, which is the order in
  /// which they were applied. A section may come back more than once.
  std::vector<Setting> settings;

  /// Parses `context`; on a parse error `settings` stay as they were.
  Result<> Load(std::string_view context);
  /// Sends every recorded value back, last recorded first, so that a setting
  /// that resets others when applied is undone before them; one record per
  /// key. Fails, after trying every key, with "%d of %d settings were not
  /// restored" when any was not.
  Result<> Resume(progress::AckChannel* ch, const ActivationEnv& env = {}) const;
};

/// Undoes one history entry: restores its values and, only when all of them
/// were restored, deletes the entry and its backup directory. An entry whose
/// text does not parse restores nothing and is deleted. A backup directory is
/// removed only when it lies strictly below env.backup_root.
Result<> RestoreHistoryEntry(const sqlstore::ProfileLog& entry, progress::AckChannel* ch,
                             const ActivationEnv& env = {});

/// How far a rollback of the whole history goes; the two callers differ here.
enum class RollbackEnd {
  /// Activation: every entry, then the active marks are cleared; an error
  /// clearing them is returned.
  kWholeHistory,
  /// The rollback call: after each entry its profile_id is marked as the
  /// active class, and the first that is no class ends the rollback with
  /// success, older entries left in place. After the last entry the marks are
  /// cleared, an error doing so ignored.
  kFirstEntryWithoutClass,
};

/// Undoes the history entries newest first with RestoreHistoryEntry,
/// reporting on `ch`. The first entry that cannot be fully restored stops it
/// with an error and stays, with every older one. Returns how many entries
/// the history held. The caller holds ActivationLock().
Result<std::size_t> Rollback(progress::AckChannel* ch, RollbackEnd end, const ActivationEnv& env = {});

/// A profile's settings resolved for application (placeholders filled in,
/// script paths made absolute) in the order they are applied: item groups in
/// byte order of their names, then sections and keys as the group documents
/// list them. Backup records values in this order and Active applies it.
struct ActivationPlan {
  struct Setting {
    /// Item group; empty for an [inputs] key, which is backed up, never applied.
    std::string group;
    std::string section;
    /// The key's name in the group document.
    std::string key;
    /// The key's name as the profile writes it; records name it so.
    std::string written;
    /// What the analysis service is sent.
    std::string sent_key;
    std::string value;
    /// Why the setting is left out of the application; empty when it is not.
    std::string refused;
  };
  std::vector<std::string> groups;
  std::vector<Setting> settings;
};

/// Groups the settings of `p` by item group into p.items ("OTHERS" for a
/// setting the item table does not know; a [tip] key's value is its group).
void ItemSort(Profile& p, const ActivationEnv& env = {});

/// ItemSort, then every key of p.items resolved in place. A [script] key
/// outside the scripts directory is marked refused. Fails only on a
/// placeholder error.
Result<ActivationPlan> PlanActivation(Profile& p, const ActivationEnv& env = {});

/// Backs up the current values of the settings `plan` will change into a new
/// directory below env.backup_root and records one history entry. A setting
/// whose backup is refused is marked refused in `plan`. Sections that hold no
/// setting ("bios", "tip", "check", "schedule") are not backed up. Fails, with
/// nothing left behind, when the directory cannot be made or the entry cannot
/// be recorded.
Result<> Backup(const Profile& p, ActivationPlan& plan, const ActivationEnv& env = {});

/// Reports each refused setting as "FAILED" under its name and leaves it out
/// (with a section it empties), then hands the groups of p.items to the
/// scheduler in plan order.
Result<> Active(Profile& p, const ActivationPlan& plan, progress::AckChannel* ch, const ActivationEnv& env = {});

/// Rollback of the whole history, PlanActivation, Backup and Active in turn
/// under ActivationLock() (given up once `cancelled` says so); the first
/// error ends it.
Result<> RollbackActive(Profile& p, progress::AckChannel* ch, const ActivationEnv& env = {},
                        const CancelFn& cancelled = {});

}  // namespace orveld::profile
