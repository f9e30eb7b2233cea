/*
 * Activates a tuning profile and rolls back earlier activations. RollbackActive holds the
 * process-wide activation lock and first restores every history entry, newest first.
 * PlanActivation then substitutes parameters and sorts keys into groups, and Backup saves the
 * current values of the planned settings through the profile service into one history row. Finally
 * Active withholds refused settings and hands the groups to the scheduler. Every step takes an
 * ActivationEnv whose unset hooks Resolve fills with store, service, scheduler and clock defaults.
 * The history text is INI with fields percent-escaped by EscapeBackupField and decoded by Load.
 */
#include "common/profile/activate.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "common/base/text.h"
#include "common/config/config.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/profile/files.h"
#include "common/schedule/scheduler.h"
#include "common/utils/lock.h"
#include "common/utils/path.h"

namespace orveld::profile {
namespace {

// Only hooks left empty are filled, and backup_root and scripts_dir are copied as given. Calling
// this again on an already resolved env changes nothing.
ActivationEnv Resolve(const ActivationEnv& in) {
  ActivationEnv env = in;
  if (!env.get_logs) env.get_logs = [] { return sqlstore::GetProfileLogs(); };
  if (!env.insert_log) env.insert_log = [](const sqlstore::ProfileLog& r) { return sqlstore::InsertProfileLog(r); };
  if (!env.delete_log) env.delete_log = [](std::int64_t id) { return sqlstore::DelProfileLogByID(id); };
  if (!env.active_profile) env.active_profile = [](std::string_view c) { return sqlstore::ActiveProfile(c); };
  if (!env.inactive_profile) env.inactive_profile = [] { return sqlstore::InActiveProfile(); };
  if (!env.property_item) env.property_item = [](std::string_view k) { return sqlstore::GetPropertyItem(k); };
  // The backup and resume defaults read the current configuration's Rest services each time they
  // are called.
  if (!env.backup) env.backup = [](const models::Profile& b) { return b.Backup(config::Current().Rest); };
  if (!env.resume) env.resume = [](const models::Profile& b) { return b.Resume(config::Current().Rest); };
  if (!env.apply) {
    env.apply = [](progress::AckChannel* ch, const std::vector<std::string>& groups,
                   const std::map<std::string, ini::Document>& items) {
      return schedule::GetScheduler().Active(ch, groups, items);
    };
  }
  if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

// Control characters, DEL and the listed INI-special characters are always escaped. A space is
// escaped only at the first or last position: " a b" becomes "%20a b".
bool NeedsEscape(unsigned char c, bool at_edge) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '%': case ';': case '#': case '[': case ']': case '=': case ':': case '"':
      return true;
    case ' ':
      return at_edge;
    default:
      return false;
  }
}

// "<name>_YYYY_MM_DD_hh_mm_ss" in local time.
std::string BackupDirName(const std::string& name, std::chrono::system_clock::time_point at) {
  // localtime_r converts to local time. tm_year counts from 1900 and tm_mon from 0, which is why
  // both are offset.
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}_{:04}_{:02}_{:02}_{:02}_{:02}_{:02}", name, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Removes a backup directory read back from the history, but only one that
// lies strictly below the backup root; anything else is left alone.
Result<> RemoveBackupDir(const std::string& path, const std::string& root) {
  // An empty path names nothing to remove, so this counts as success.
  if (path.empty()) return {};
  const std::string clean = CleanPath(path);
  std::string base = CleanPath(root);
  // The trailing slash keeps a sibling such as "/var/bak2/x" from matching root "/var/bak". A root
  // of "/" keeps its single slash.
  if (base != "/") base += '/';
  // The length check rejects the root itself: for root "/var/bak", the clean path "/var/bak" is
  // shorter than the base "/var/bak/".
  if (clean.size() <= base.size() || clean.compare(0, base.size(), base) != 0) {
    log::Errorf("backup path {} is not below {}, left in place", path, base);
    // Refusing is logged but still returns success, so the caller's history deletion stands.
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(clean, ec);
  // A directory that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errf("remove {}: {}", clean, ec.message());
  }
  return {};
}

// Sections whose keys are no settings of the analysis service, or that the
// service cannot read back: nothing of them is backed up.
bool BackedUp(std::string_view section) {
  // Settings in these four sections are neither sent for backup nor written to the history text.
  return section != "bios" && section != "tip" && section != "check" && section != "schedule";
}

// The lines of a backup text cut before every section header, so that a
// section that comes back later is read apart from its earlier run.
std::vector<std::string_view> SectionRuns(std::string_view text) {
  // For "[a]\nk=1\n[b]\nx=2\n[a]\nk=3\n" this yields three runs, cut at each header line. Leading
  // blanks before '[' are ignored.
  std::vector<std::string_view> runs;
  std::size_t run_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    const std::size_t first = line.find_first_not_of(" \t\r\f\v");
    // The pos > run_start test prevents an empty first run when the text starts with a header.
    if (first != std::string_view::npos && line[first] == '[' && pos > run_start) {
      runs.push_back(text.substr(run_start, pos - run_start));
      run_start = pos;
    }
    // When the last line has no newline, eol + 1 passes the end and the loop stops.
    pos = eol + 1;
  }
  // The text after the last cut, or the whole text when there is no cut, forms the final run.
  if (run_start < text.size()) runs.push_back(text.substr(run_start));
  return runs;
}

// A group document without the sections of `names` that hold no key.
ini::Document WithoutEmptied(const ini::Document& doc, const std::set<std::string>& names) {
  ini::Document out;
  for (const ini::Section& section : doc.sections()) {
    // Only sections named in `names` are dropped, and only when empty. Other empty sections are
    // kept, and keys are copied in their order.
    if (names.contains(section.name()) && section.keys().empty()) continue;
    ini::Section& copy = out.Ensure(section.name());
    for (const ini::Key& key : section.keys()) copy.Set(key.name, key.value);
  }
  return out;
}

}  // namespace

// A function-local static, so one mutex is shared by every caller in the process and is created on
// first use.
std::timed_mutex& ActivationLock() {
  static std::timed_mutex mu;
  return mu;
}

Result<std::unique_lock<std::timed_mutex>> LockActivation(const CancelFn& cancelled) {
  auto lock = utils::LockUnlessCancelled(ActivationLock(), cancelled);
  // An unowned lock means cancellation won before the lock was taken.
  if (!lock.owns_lock()) {
    return Errf("gave up waiting for another profile activation to finish: {}", http::kCallGivenUp);
  }
  return lock;
}

std::string EscapeBackupField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // For a one-character text, that character is both first and last.
    if (NeedsEscape(c, i == 0 || i + 1 == text.size())) {
      // The escape is "%" and two uppercase hex digits: '=' (0x3D) becomes "%3D".
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<> HistoryProfile::Load(std::string_view context) {
  // The reader merges a repeated section into its first run: the whole text
  // is read for its errors, each run of one section for the order.
  if (auto whole = ini::Document::Parse(context); !whole) return Err(std::move(whole.error()));
  // The result is collected locally, so settings changes only when every run parses.
  std::vector<Setting> read;
  for (std::string_view run : SectionRuns(context)) {
    auto doc = ini::Document::Parse(run);
    if (!doc) return Err(std::move(doc.error()));
    for (const ini::Section& section : doc->sections()) {
      // The default section name is kept as the reader gives it. Every other name, and every key
      // and value, is decoded because Backup escaped them.
      const std::string name =
          section.name() == ini::kDefaultSection ? section.name() : PercentDecode(section.name());
      for (const ini::Key& key : section.keys()) {
        read.push_back(Setting{name, PercentDecode(key.name), PercentDecode(key.value)});
      }
    }
  }
  settings = std::move(read);
  return {};
}

// Restores in reverse of the recorded order, so the [inputs] settings, recorded first, are
// restored last. A failure is reported on the channel and counted, and the loop continues.
Result<> HistoryProfile::Resume(progress::AckChannel* ch, const ActivationEnv& in) const {
  const ActivationEnv env = Resolve(in);
  int failed = 0;
  for (auto it = settings.rbegin(); it != settings.rend(); ++it) {
    // The setting's value is sent as the profile Config, with an empty path.
    auto reply = env.resume(models::Profile{it->section, it->value, ""});
    if (!reply) {
      const std::string text = fmt::format("key: {}, resume failed: {}", it->key, reply.error());
      log::Errorf("{}", text);
      progress::Send(ch, it->key, progress::kFailed, text);
      ++failed;
      continue;
    }
    // The status is upper-cased before comparing, so "ok" is accepted here.
    const std::string status = AsciiUpper(reply->Status);
    if (status == "OK") {
      progress::Send(ch, it->key, progress::kSuccess, fmt::format("value: {}", it->value));
    } else {
      progress::Send(ch, it->key, progress::kFailed, fmt::format("failed: {}", status));
      ++failed;
    }
  }
  // The error gives the count, for example "2 of 5 settings were not restored".
  if (failed > 0) return Errf("{} of {} settings were not restored", failed, settings.size());
  return {};
}

Result<> RestoreHistoryEntry(const sqlstore::ProfileLog& entry, progress::AckChannel* ch,
                             const ActivationEnv& in) {
  http::ConnectionScope connections;
  const ActivationEnv env = Resolve(in);
  HistoryProfile history;
  if (auto parsed = history.Load(entry.Context); !parsed) {
    // An unreadable text can never be restored; keeping it would block
    // every later activation.
    log::Errorf("{}", parsed.error());
  } else if (auto ok = history.Resume(ch, env); !ok) {
    log::Errorf("restore profile id {} failed, entry and backup kept: {}", entry.ID, ok.error());
    return Errf("restore profile id {} failed: {}", entry.ID, ok.error());
  }
  // The entry is deleted after a full restore and also after unreadable text. A failed restore has
  // already returned with both the entry and its backup kept.
  if (auto ok = env.delete_log(entry.ID); !ok) return ok;
  // The backup directory is removed only once its history row is gone.
  return RemoveBackupDir(entry.BackupPath, env.backup_root);
}

Result<std::size_t> Rollback(progress::AckChannel* ch, RollbackEnd end, const ActivationEnv& in) {
  http::ConnectionScope connections;
  const ActivationEnv env = Resolve(in);
  auto logs = env.get_logs();
  if (!logs) {
    log::Errorf("get profile history failed, {}", logs.error());
    return Err(std::move(logs.error()));
  }
  // Empty history restores nothing and does not call inactive_profile.
  if (logs->empty()) return 0;
  // Sorted newest first by descending ID. The stable sort keeps entries with equal IDs in store
  // order.
  std::stable_sort(logs->begin(), logs->end(),
                   [](const sqlstore::ProfileLog& a, const sqlstore::ProfileLog& b) { return a.ID > b.ID; });
  for (const sqlstore::ProfileLog& entry : *logs) {
    log::Infof("begin to restore profile id: {}", entry.ID);
    // The first failed entry stops the rollback, leaving it and all older entries in place.
    if (auto ok = RestoreHistoryEntry(entry, ch, env); !ok) return Err(std::move(ok.error()));
    // A profile list is no class: the older entries stay as they are.
    if (end == RollbackEnd::kFirstEntryWithoutClass && !env.active_profile(entry.ProfileID)) {
      return logs->size();
    }
  }
  auto cleared = env.inactive_profile();
  // A failure to mark profiles inactive is fatal only for a whole-history rollback. Otherwise it
  // is ignored.
  if (!cleared && end == RollbackEnd::kWholeHistory) return Err(std::move(cleared.error()));
  return logs->size();
}

// Rebuilds p.items from the config. Each key's group is the key's value in [tip], otherwise the
// property item found for the key name, otherwise "OTHERS".
void ItemSort(Profile& p, const ActivationEnv& in) {
  if (!p.config) return;
  const ActivationEnv env = Resolve(in);
  p.items.clear();
  for (const ini::Section& section : p.config->sections()) {
    const std::string& name = section.name();
    // [main], the default section and [inputs] are never grouped.
    if (name == "main" || name == ini::kDefaultSection || name == "inputs") continue;
    for (const ini::Key& key : section.keys()) {
      std::string group;
      if (name == "tip") {
        group = key.value;
      } else if (auto item = env.property_item(key.name)) {
        group = std::move(*item);
      } else {
        log::Errorf("key {} is not exist in tuned_item", key.name);
        group = "OTHERS";
      }
      // Ensure creates the section in the group's document when needed. Set overwrites a key of
      // the same name.
      p.items[group].Ensure(name).Set(key.name, key.value);
    }
  }
}

Result<ActivationPlan> PlanActivation(Profile& p, const ActivationEnv& in) {
  ActivationPlan plan;
  // Without a config, the plan is empty, so Backup and Active do nothing with it.
  if (!p.config) return plan;
  const ActivationEnv env = Resolve(in);

  // [inputs] is backed up but never applied: recorded first, it is restored last.
  if (const ini::Section* inputs = p.config->Find("inputs")) {
    for (const ini::Key& key : inputs->keys()) {
      auto sent_key = p.ReplaceParameter(key.name);
      if (!sent_key) return Err(std::move(sent_key.error()));
      auto sent_value = p.ReplaceParameter(key.value);
      if (!sent_value) return Err(std::move(sent_value.error()));
      // An empty group marks an inputs setting: Backup records it, while Active skips it and apply
      // never receives it.
      plan.settings.push_back({"", "inputs", key.name, key.name, std::move(*sent_key), std::move(*sent_value), ""});
    }
  }

  ItemSort(p, env);
  // p.items is a std::map, so groups are planned and passed to apply in name order.
  for (auto& [group, doc] : p.items) {
    plan.groups.push_back(group);
    for (const std::string& section_name : doc.SectionNames()) {
      if (section_name == "main" || section_name == ini::kDefaultSection) continue;
      ini::Section* section = doc.Find(section_name);
      // Name in the document -> name as written, name sent, why refused.
      struct Origin {
        std::string written, sent, refused;
      };
      std::map<std::string, Origin> origin;
      // The keys are copied because the loop below renames and removes keys in the live section.
      const std::vector<ini::Key> keys = section->keys();
      for (const ini::Key& key : keys) {
        auto new_key = p.ReplaceParameter(key.name);
        if (!new_key) return Err(std::move(new_key.error()));
        auto new_value = p.ReplaceParameter(key.value);
        if (!new_value) return Err(std::move(new_value.error()));
        if (section_name == "script") {
          // A script key is replaced by its path under scripts_dir. When resolution fails, the key
          // keeps its original name and is marked refused with the error text.
          auto script = ScriptPath(*new_key, env.scripts_dir);
          if (!script) {
            origin[key.name] = {key.name, *new_key, script.error().message()};
            continue;
          }
          *new_key = std::move(*script);
        }
        // When the resolved name already exists in the section, as it does when substitution
        // changed nothing, only the original key's value is updated. Otherwise the key is moved to
        // its new name.
        if (section->HasKey(*new_key)) {
          section->Set(key.name, *new_value);
          origin[key.name] = {key.name, *new_key, ""};
        } else {
          section->Set(*new_key, *new_value);
          section->Remove(key.name);
          origin[*new_key] = {key.name, *new_key, ""};
        }
      }
      // One plan setting is added per key in the section's final order. A key with no recorded
      // origin falls back to its own name.
      for (const ini::Key& key : section->keys()) {
        auto it = origin.find(key.name);
        Origin from = it != origin.end() ? it->second : Origin{key.name, key.name, ""};
        plan.settings.push_back({group, section_name, key.name, std::move(from.written), std::move(from.sent),
                                 key.value, std::move(from.refused)});
      }
    }
  }
  return plan;
}

Result<> Backup(const Profile& p, ActivationPlan& plan, const ActivationEnv& in) {
  // A profile without units writes no backup directory and no history row.
  if (p.Units().empty()) return {};
  const ActivationEnv env = Resolve(in);

  const std::string dir_name = BackupDirName(p.name, env.now());
  const std::string dir = CleanPath(env.backup_root + "/" + dir_name);
  // The directory name must pass the path-element check, and the directory is created with mode
  // 0750 under backup_root.
  if (!CheckPathElement("backup directory", dir_name) || !utils::MkdirAll(dir, 0750)) {
    // Without a backup nothing could be restored later: apply nothing.
    log::Error("failed to create backup path");
    return Err("failed to create backup path");
  }

  std::string text;
  // A header is written only when the section changes, so a section that recurs later gets a
  // second header, which Load reads as a separate run.
  const std::string* header = nullptr;
  for (ActivationPlan::Setting& s : plan.settings) {
    // Settings in excluded sections and settings already refused are neither backed up nor
    // recorded.
    if (!BackedUp(s.section) || !s.refused.empty()) continue;
    if (header == nullptr || *header != s.section) {
      text += "[" + EscapeBackupField(s.section) + "]\n";
      header = &s.section;
    }
    // Config is sent as "key=value", for example "vm.swappiness=10", with the backup directory as
    // the path.
    auto reply = env.backup(models::Profile{s.section, s.sent_key + "=" + s.value, dir});
    if (!reply) {
      log::Errorf("{}", reply.error());
      // Marking the setting as refused makes Active withhold it.
      s.refused = fmt::format("not applied, its backup failed: {}", reply.error());
      continue;
    }
    // Only the exact status "FAILED" counts as a failure. Any other word accepts the returned
    // value.
    if (reply->Status == "FAILED") {
      log::Errorf("backup failed: {}", reply->Value);
      s.refused = fmt::format("not applied, its backup failed: {}", reply->Value);
      continue;
    }
    // The text records the sent key with the value the service returned, both escaped.
    text += EscapeBackupField(s.sent_key) + "=" + EscapeBackupField(reply->Value) + "\n";
  }

  // The row is inserted even when no setting was recorded and the text is empty.
  sqlstore::ProfileLog row;
  row.ProfileID = p.name;
  row.Context = std::move(text);
  row.BackupPath = dir;
  row.Timestamp = env.now();
  if (auto ok = env.insert_log(row); !ok) {
    // A backup that no history entry names would never be restored or removed.
    if (auto removed = RemoveBackupDir(dir, env.backup_root); !removed) log::Errorf("{}", removed.error());
    return Err(std::move(ok.error()));
  }
  return {};
}

Result<> Active(Profile& p, const ActivationPlan& plan, progress::AckChannel* ch, const ActivationEnv& in) {
  if (!p.config) return {};
  const ActivationEnv env = Resolve(in);

  std::map<std::string, std::set<std::string>> touched;  // group -> sections a removal touched
  for (const ActivationPlan::Setting& s : plan.settings) {
    // Inputs settings, which have no group, and accepted settings are skipped.
    if (s.group.empty() || s.refused.empty()) continue;
    log::Errorf("key {} is not applied: {}", s.written, s.refused);
    progress::Send(ch, s.written, progress::kFailed, s.refused);
    auto doc = p.items.find(s.group);
    if (doc == p.items.end()) continue;
    // The setting's key is removed from its group document by the name it has in that document.
    if (ini::Section* section = doc->second.Find(s.section)) section->Remove(s.key);
    touched[s.group].insert(s.section);
  }
  for (const auto& [group, sections] : touched) {
    // A section left without keys would report "SUCCESS" for nothing.
    p.items[group] = WithoutEmptied(p.items[group], sections);
  }

  (void)env.apply(ch, plan.groups, p.items);
  return {};
}

Result<> RollbackActive(Profile& p, progress::AckChannel* ch, const ActivationEnv& in,
                        const CancelFn& cancelled) {
  http::ConnectionScope connections;
  const ActivationEnv env = Resolve(in);
  // The lock is held until return, covering the rollback, planning, backup and apply.
  auto lock = LockActivation(cancelled);
  if (!lock) return Err(std::move(lock.error()));
  // Rollback runs without a progress channel. In whole-history mode, a failure to mark profiles
  // inactive also fails.
  if (auto ok = Rollback(nullptr, RollbackEnd::kWholeHistory, env); !ok) return Err(std::move(ok.error()));
  auto plan = PlanActivation(p, env);
  if (!plan) return Err(std::move(plan.error()));
  // A failed backup returns before anything is applied.
  if (auto ok = Backup(p, *plan, env); !ok) return ok;
  return Active(p, *plan, ch, env);
}

}  // namespace orveld::profile
