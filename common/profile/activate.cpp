#include "common/profile/activate.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/config/config.h"
#include "common/http/http.h"
#include "common/log/log.h"
#include "common/profile/files.h"
#include "common/schedule/scheduler.h"
#include "common/utils/path.h"

namespace orveld::profile {
namespace {

ActivationEnv Resolve(const ActivationEnv& in) {
  ActivationEnv env = in;
  if (!env.get_logs) env.get_logs = [] { return sqlstore::GetProfileLogs(); };
  if (!env.insert_log) env.insert_log = [](const sqlstore::ProfileLog& r) { return sqlstore::InsertProfileLog(r); };
  if (!env.delete_log) env.delete_log = [](std::int64_t id) { return sqlstore::DelProfileLogByID(id); };
  if (!env.inactive_profile) env.inactive_profile = [] { return sqlstore::InActiveProfile(); };
  if (!env.property_item) env.property_item = [](std::string_view k) { return sqlstore::GetPropertyItem(k); };
  if (!env.backup)
    env.backup = [](const models::Profile& b) { return b.Backup(config::Current().Rest); };
  if (!env.resume)
    env.resume = [](const models::Profile& b) { return b.Resume(config::Current().Rest); };
  if (!env.apply) {
    env.apply = [](AckChannel* ch, const std::vector<std::string>& groups,
                   const std::map<std::string, ini::Document>& items) {
      return schedule::GetScheduler().Active(ch, groups, items);
    };
  }
  if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };
  return env;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "<name>_YYYY_MM_DD_hh_mm_ss" in local time.
std::string BackupDirName(const std::string& name, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}_{:04}_{:02}_{:02}_{:02}_{:02}_{:02}", name, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Removes a backup directory read back from the history, but only one that
// lies strictly below the backup root; anything else is left alone.
Result<> RemoveBackupDir(const std::string& path, const std::string& root) {
  if (path.empty()) return {};
  const std::string clean = CleanPath(path);
  std::string base = CleanPath(root);
  if (base != "/") base += '/';
  if (clean.size() <= base.size() || clean.compare(0, base.size(), base) != 0) {
    log::Errorf("backup path {} is not below {}, left in place", path, base);
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(clean, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errf("remove {}: {}", clean, ec.message());
  }
  return {};
}

Result<> RollbackLocked(const ActivationEnv& env) {
  http::ConnectionScope connections;
  auto logs = env.get_logs();
  if (!logs) {
    log::Errorf("get profile history failed, {}", logs.error());
    return Err(std::move(logs.error()));
  }
  if (logs->empty()) return {};
  std::sort(logs->begin(), logs->end(),
            [](const sqlstore::ProfileLog& a, const sqlstore::ProfileLog& b) { return a.ID > b.ID; });
  for (const sqlstore::ProfileLog& entry : *logs) {
    log::Infof("begin to restore profile id: {}", entry.ID);
    if (auto ok = RestoreHistoryEntry(entry, nullptr, env); !ok) return ok;
  }
  return env.inactive_profile();
}

}  // namespace

std::mutex& ActivationLock() {
  static std::mutex mu;
  return mu;
}

std::string EscapeBackupField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (NeedsEscape(c, i == 0 || i + 1 == text.size())) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UnescapeBackupField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<> HistoryProfile::Load(std::string_view context) {
  auto doc = ini::Document::Parse(context);
  if (!doc) return Err(std::move(doc.error()));
  ini::Document decoded;
  for (const ini::Section& section : doc->sections()) {
    ini::Section& out = section.name() == ini::kDefaultSection
                            ? decoded.Ensure(ini::kDefaultSection)
                            : decoded.Ensure(UnescapeBackupField(section.name()));
    for (const ini::Key& key : section.keys()) {
      out.Set(UnescapeBackupField(key.name), UnescapeBackupField(key.value));
    }
  }
  config = std::move(decoded);
  return {};
}

Result<> HistoryProfile::Resume(AckChannel* ch, const ActivationEnv& in) const {
  const ActivationEnv env = Resolve(in);
  int total = 0;
  int failed = 0;
  for (const ini::Section& section : config.sections()) {
    const auto& keys = section.keys();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      ++total;
      auto reply = env.resume(models::Profile{section.name(), it->value, ""});
      if (!reply) {
        const std::string text = fmt::format("key: {}, resume failed: {}", it->name, reply.error());
        log::Errorf("{}", text);
        SendAck(ch, it->name, "FAILED", text);
        ++failed;
        continue;
      }
      const std::string status = Upper(reply->Status);
      if (status == "OK") {
        SendAck(ch, it->name, "SUCCESS", fmt::format("value: {}", it->value));
      } else {
        SendAck(ch, it->name, "FAILED", fmt::format("failed: {}", status));
        ++failed;
      }
    }
  }
  if (failed > 0) return Errf("{} of {} settings were not restored", failed, total);
  return {};
}

Result<> RestoreHistoryEntry(const sqlstore::ProfileLog& entry, AckChannel* ch,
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
  if (auto ok = env.delete_log(entry.ID); !ok) return ok;
  return RemoveBackupDir(entry.BackupPath, env.backup_root);
}

Result<> Rollback(const ActivationEnv& env) { return RollbackLocked(Resolve(env)); }

Result<BackupSkips> Backup(const Profile& p, const ActivationEnv& in) {
  BackupSkips skips;
  if (p.Units().empty()) return skips;
  const ActivationEnv env = Resolve(in);

  const std::string dir_name = BackupDirName(p.name, env.now());
  const std::string dir = CleanPath(env.backup_root + "/" + dir_name);
  if (!CheckPathElement("backup directory", dir_name) || !utils::MkdirAll(dir, 0750)) {
    // Without a backup nothing could be restored later: apply nothing.
    log::Error("failed to create backup path");
    return Err("failed to create backup path");
  }

  std::string text;
  for (const ini::Section* section : p.Units()) {
    const std::string& name = section->name();
    if (name == "bios" || name == "tip" || name == "check") continue;
    text += "[" + EscapeBackupField(name) + "]\n";
    for (const ini::Key& key : section->keys()) {
      auto sent_key = p.ReplaceParameter(key.name);
      if (!sent_key) return Err(std::move(sent_key.error()));
      auto sent_value = p.ReplaceParameter(key.value);
      if (!sent_value) return Err(std::move(sent_value.error()));
      if (name == "script") {
        auto script = ScriptPath(*sent_key, env.scripts_dir);
        if (!script) {
          log::Errorf("{}", script.error());
          skips.emplace(name, key.name);
          continue;
        }
        *sent_key = std::move(*script);
      }
      auto reply = env.backup(models::Profile{name, *sent_key + "=" + *sent_value, dir});
      if (!reply) {
        log::Errorf("{}", reply.error());
        skips.emplace(name, key.name);
        continue;
      }
      if (reply->Status == "FAILED") {
        log::Errorf("backup failed: {}", reply->Value);
        skips.emplace(name, key.name);
        continue;
      }
      text += EscapeBackupField(*sent_key) + "=" + EscapeBackupField(reply->Value) + "\n";
    }
  }

  sqlstore::ProfileLog row;
  row.ProfileID = p.name;
  row.Context = std::move(text);
  row.BackupPath = dir;
  row.Timestamp = env.now();
  if (auto ok = env.insert_log(row); !ok) return Err(std::move(ok.error()));
  return skips;
}

void ItemSort(Profile& p, const ActivationEnv& in) {
  if (!p.config) return;
  const ActivationEnv env = Resolve(in);
  p.items.clear();
  for (const ini::Section& section : p.config->sections()) {
    const std::string& name = section.name();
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
      p.items[group].Ensure(name).Set(key.name, key.value);
    }
  }
}

Result<> Active(Profile& p, AckChannel* ch, const BackupSkips& skips, const ActivationEnv& in) {
  if (!p.config) return {};
  const ActivationEnv env = Resolve(in);
  ItemSort(p, env);

  for (auto& [group, doc] : p.items) {
    for (const std::string& section_name : doc.SectionNames()) {
      if (section_name == "main" || section_name == ini::kDefaultSection) continue;
      ini::Section* section = doc.Find(section_name);
      const std::vector<ini::Key> keys = section->keys();
      for (const ini::Key& key : keys) {
        if (skips.contains({section_name, key.name})) {
          log::Errorf("key {} is not applied: its backup failed", key.name);
          section->Remove(key.name);
          continue;
        }
        auto new_key = p.ReplaceParameter(key.name);
        if (!new_key) return Err(std::move(new_key.error()));
        auto new_value = p.ReplaceParameter(key.value);
        if (!new_value) return Err(std::move(new_value.error()));
        if (section_name == "script") {
          auto script = ScriptPath(*new_key, env.scripts_dir);
          if (!script) {
            SendAck(ch, key.name, "FAILED", script.error().message());
            section->Remove(key.name);
            continue;
          }
          *new_key = std::move(*script);
        }
        if (section->HasKey(*new_key)) {
          section->Set(key.name, *new_value);
        } else {
          section->Set(*new_key, *new_value);
          section->Remove(key.name);
        }
      }
    }
  }

  std::vector<std::string> groups;
  groups.reserve(p.items.size());
  for (const auto& entry : p.items) groups.push_back(entry.first);
  (void)env.apply(ch, groups, p.items);
  return {};
}

Result<> RollbackActive(Profile& p, AckChannel* ch, const ActivationEnv& in) {
  http::ConnectionScope connections;
  const ActivationEnv env = Resolve(in);
  std::lock_guard lock(ActivationLock());
  if (auto ok = RollbackLocked(env); !ok) return ok;
  auto skips = Backup(p, env);
  if (!skips) return Err(std::move(skips.error()));
  return Active(p, ch, *skips, env);
}

}  // namespace orveld::profile
