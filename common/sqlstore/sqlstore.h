// The daemon's database: the process-wide SQLite engine, its replacement at
// run time, and every query on the seven tables. All functions may be called
// from any thread at any time; a replacement waits for the operations running
// on the old engine, and operations that start meanwhile wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace orveld::config {
class Cfg;
}

namespace orveld::sqlstore {

inline constexpr std::string_view kDefaultDir = "/var/lib/orveld";
inline constexpr std::string_view kDatabaseFile = "orveld.db";

/// The largest file ReplaceDatabase takes in (1 GiB): the delivered database
/// is a few hundred KiB, so anything near this is not one of ours.
inline constexpr std::int64_t kMaxDatabaseBytes = std::int64_t{1} << 30;

/// One serialized connection with a private page cache to one database file.
/// Opaque; closed when its slot replaces it, or when the last holder lets it go.
class Engine;

/// Holds the engine every operation uses. Each operation keeps the slot
/// shared while it runs; Store and the replacements take it exclusively, so
/// an engine is replaced and closed only when no statement runs on it.
class EngineSlot {
 public:
  std::shared_ptr<Engine> Load() const;
  /// Swaps in `engine` and closes the one it replaces.
  void Store(std::shared_ptr<Engine> engine);

 private:
  friend struct SlotAccess;
  // Held by a replacement from before it waits for the running operations
  // until it is done, and passed through by each operation before it joins
  // them, so a stream of operations cannot keep a replacement waiting.
  mutable std::mutex gate_;
  mutable std::shared_mutex users_;
  std::shared_ptr<Engine> engine_;
};

/// Set by Sqlstore::Init, replaced by Reload; empty until then (operations
/// then fail with "database is not open").
extern EngineSlot globalEngine;

struct Sqlstore {
  config::Cfg* Cfg = nullptr;  // carried for the daemon; nothing is read from it
  std::shared_ptr<Engine> engine;

  /// Creates `dir` (mode 0750, with parents) and opens <dir>/orveld.db as
  /// `engine` and globalEngine.
  Result<> Init(const std::string& dir = std::string(kDefaultDir));
};

/// Closes the current engine and opens one on the file at `path` (a missing
/// file is created empty; the file is first read by the next query). When
/// the open fails the old engine's file is opened again.
Result<> Reload(const std::string& path);

/// Replaces the database file at `path` (which must exist) with a copy of
/// `source` and reopens the store on it. `source` must be a regular file of
/// at most kMaxDatabaseBytes that starts with the SQLite header. From before
/// `before` runs until the store is open again no operation runs (later ones
/// wait), so `before` may copy the current file away; it must not use the
/// store, and its error ends the replacement. The copy is written beside
/// `path` and renamed over it once the old engine is closed; when the renamed
/// file cannot be opened and read as a database, the old file is put back and
/// served again. On every failure the database at `path` is the old one.
Result<> ReplaceDatabase(const std::string& path, const std::string& source,
                         const std::function<Result<>()>& before);

// ---- records: one per table row -------------------------------------------

struct ClassProfile {
  std::string Class;
  std::string ProfileType;  // profile names joined by ","
  bool Active = false;
};

struct ClassApps {
  std::string Class;
  std::string Apps;
  std::string ResourceLimit;
  bool Deletable = false;
};

struct TunedItem {
  std::int64_t ID = 0;
  std::string Property;
  std::string Item;
};

struct RuleTuned {
  std::int64_t ID = 0;
  std::string Name;
  std::string Class;
  std::string Expression;
  std::string Action;
  std::string OppositeAction;
  std::string Monitor;  // "module.purpose"
  std::string Field;
};

struct Collection {
  std::int64_t ID = 0;
  std::string Name;
  std::string Module;
  std::string Purpose;
  std::string Metrics;
};

struct ProfileLog {
  std::int64_t ID = 0;  // 0: the database assigns it on insert
  std::string ProfileID;
  std::string Context;
  std::string BackupPath;
  std::chrono::system_clock::time_point Timestamp;  // stored in UTC, whole seconds
};

struct Schedule {
  std::int64_t ID = 0;
  std::string Type;
  std::string Strategy;
};

// ---- query records: filters set by the caller, Result replaced ------------

struct GetClass {
  bool Active = false;  // true: only the active row; false filters nothing
  std::string Class;    // empty filters nothing
  std::vector<ClassProfile> Result;
};

struct GetClassApp {
  std::string Class;
  std::vector<ClassApps> Result;
};

struct GetRuleTuned {
  std::string Class;
  std::vector<RuleTuned> Result;
};

// ---- operations -------------------------------------------------------------
// Errors are the database's own texts unless stated. Lists come in table
// order; an empty result is an empty list.

Result<> GetClasses(GetClass& query);
Result<> InsertClassProfile(const ClassProfile& row);
Result<> DeleteClassProfile(std::string_view cls);

Result<> GetClassApps(GetClassApp& query);
Result<> InsertClassApps(const ClassApps& row);
Result<> DeleteClassApps(std::string_view cls);

/// Whether class_apps / class_profile has a row of the class.
Result<bool> ExistWorkloadType(std::string_view cls);
Result<bool> ExistProfileName(std::string_view cls);

/// Makes `cls` (blanks around it removed) the one active class, in one
/// transaction. "Profile does not exist" when it has no row; the active class
/// is then unchanged. An empty name with no active class succeeds.
Result<> ActiveProfile(std::string_view cls);
/// Leaves no class active.
Result<> InActiveProfile();

/// The group of a setting name; "property is not exist" when it has none.
Result<std::string> GetPropertyItem(std::string_view property);

/// The rule_tuned rows of a class.
Result<> GetRuleTuneds(GetRuleTuned& query);
/// Every collection row.
Result<std::vector<Collection>> GetCollections();

Result<> InsertProfileLog(const ProfileLog& row);
Result<std::vector<ProfileLog>> GetProfileLogs();
Result<> DelProfileLogByID(std::int64_t id);

/// All schedule rows; any failure gives an empty list.
std::vector<Schedule> GetSchedule();

}  // namespace orveld::sqlstore
