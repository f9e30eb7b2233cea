/*
 * Serves the daemon's SQLite store through a single process-wide engine slot: every query runs
 * inside WithConnection, which holds the slot shared and the connection's mutex for the whole
 * call, while Init, Reload and ReplaceDatabase take the slot exclusively to swap the engine.
 * Statements are prepared through Statement, which reuses a prepared statement kept per SQL text
 * on the engine the calling thread holds, and Select turns rows into result structs with
 * per-column readers. ReplaceDatabase copies a candidate file beside the live one, closes the
 * engine, renames the copy into place and reopens it, rolling back to the old file and engine on
 * any failure. Table accessors map the class_profile, class_apps, tuned_item, rule_tuned,
 * collection, profile_log and schedule tables onto plain structs.
 */
#include "common/sqlstore/sqlstore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/base/fd.h"
#include "common/base/file.h"
#include "common/base/number.h"
#include "common/base/path_name.h"
#include "common/base/text.h"
#include "common/log/log.h"
#include "common/utils/path.h"
#include "common/utils/utils.h"

namespace orveld::sqlstore {

// Owns one connection and the statements prepared on it; Close finalises the kept statements
// first, then closes the connection, and leaves db_ null.
class Engine {
 public:
  Engine(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~Engine() { Close(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }
  void Close() {
    // Kept statements must be finalised before the close, or sqlite3_close_v2 would leave the
    // connection open until they are.
    for (auto& [sql, kept] : statements_) sqlite3_finalize(kept.stmt);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // Prepared statements kept by their SQL text, so a query made again skips
  // the parse. Used only while the connection is held (WithConnection).
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    // Set while one Statement uses the kept statement, so a nested use of the same SQL prepares
    // its own instead of resetting it.
    bool in_use = false;
  };
  // Looked up by string_view, so a query found again builds no key.
  using Statements = std::unordered_map<std::string, Kept, StringViewHash, std::equal_to<>>;
  Statements& statements() { return statements_; }

 private:
  sqlite3* db_;
  std::string path_;
  Statements statements_;
};

// The slot's locks: Use for an operation, Exclusive for a replacement.
struct SlotAccess {
  class Use {
   public:
    // The gate is held only while taking the shared lock: an Exclusive waiting for users holds the
    // gate, so new users queue behind it instead of starving it.
    explicit Use(const EngineSlot& slot) : slot_(slot) {
      std::lock_guard gate(slot_.gate_);
      slot_.users_.lock_shared();
    }
    ~Use() { slot_.users_.unlock_shared(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    const std::shared_ptr<Engine>& engine() const { return slot_.engine_; }

   private:
    const EngineSlot& slot_;
  };

  class Exclusive {
   public:
    // gate_ is declared before users_, so the gate is taken first and released last, in the same
    // order Use takes them.
    explicit Exclusive(EngineSlot& slot) : slot_(slot), gate_(slot.gate_), users_(slot.users_) {}

    std::shared_ptr<Engine>& engine() { return slot_.engine_; }

   private:
    EngineSlot& slot_;
    std::lock_guard<std::mutex> gate_;
    std::lock_guard<std::shared_mutex> users_;
  };
};

// The pointer is copied under the shared lock; a later Store may still close that engine while the
// copy is held.
std::shared_ptr<Engine> EngineSlot::Load() const {
  SlotAccess::Use use(*this);
  return use.engine();
}

void EngineSlot::Store(std::shared_ptr<Engine> engine) {
  SlotAccess::Exclusive slot(*this);
  // The engine being replaced is closed, unless the same engine is stored again.
  if (slot.engine() && slot.engine() != engine) slot.engine()->Close();
  slot.engine() = std::move(engine);
}

EngineSlot globalEngine;

namespace {

// How long a statement waits for a file that another process (the sqlite3
// tool, say) holds locked.
constexpr int kBusyTimeoutMs = 5000;

// "file:<path>?cache=private&mode=rwc". Characters that end or escape the
// path part of a URI are percent-encoded so they stay part of the file name.
// The cache is private: a connection sharing another's page cache would read
// that connection's pages of a file that has since been replaced.
std::string DataSource(std::string_view path) {
  // For example "/db/a?b" becomes "file:/db/a%3fb?cache=private&mode=rwc".
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  out += "?cache=private&mode=rwc";
  return out;
}

Result<std::shared_ptr<Engine>> OpenEngine(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX gives the connection its own mutex, which WithConnection takes to keep a call's
  // statements together.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(DataSource(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still hand back a handle that carries the message; it is closed either
    // way.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Err(std::move(text));
  }
  // A statement that meets a locked file retries for up to five seconds before failing as busy.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  try {
    return std::make_shared<Engine>(db, path);
  } catch (const std::bad_alloc&) {
    sqlite3_close_v2(db);
    // The connection is closed here because no Engine took ownership of it.
    return Err("out of memory");
  }
}

// ---- statements ---------------------------------------------------------------

using Param = std::variant<std::string_view, std::int64_t>;

std::int64_t Flag(bool b) { return b ? 1 : 0; }

Error DbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// The engine whose connection this thread holds (set by WithConnection).
thread_local Engine* t_held = nullptr;

class Statement {
 public:
  explicit Statement(sqlite3* db) : db_(db) {}
  // A one-use statement is finalised; a kept one is reset, its bindings cleared and marked free,
  // so the next use starts clean.
  ~Statement() {
    if (kept_ == nullptr) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->in_use = false;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters bind in order to ?1, ?2 and so on; SQLITE_TRANSIENT makes SQLite copy the text, so
  // the views need not outlive the call.
  Result<> Prepare(std::string_view sql, std::initializer_list<Param> params) {
    if (auto ok = Compile(sql); !ok) return ok;
    int index = 1;
    for (const Param& p : params) {
      int rc;
      if (const auto* text = std::get_if<std::string_view>(&p)) {
        rc = sqlite3_bind_text(stmt_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(p));
      }
      if (rc != SQLITE_OK) return Err(DbError(db_));
      ++index;
    }
    return {};
  }

  // Steps to the end, handing each row to `on_row`.
  template <class OnRow>
  Result<> Run(OnRow&& on_row) {
    for (;;) {
      // Each SQLITE_ROW hands the row to on_row; SQLITE_DONE ends with success, anything else with
      // the connection's error text.
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        on_row(stmt_);
        continue;
      }
      if (rc == SQLITE_DONE) return {};
      // The error text is taken before the reset, while it still describes this step.
      Error error = DbError(db_);
      sqlite3_reset(stmt_);
      return Err(std::move(error));
    }
  }

 private:
  // Takes the held engine's statement for `sql` when it is free, preparing
  // and keeping it the first time; otherwise prepares one for this use only.
  Result<> Compile(std::string_view sql) {
    // Statements are kept only on the engine this thread holds through WithConnection, and only
    // when it is the same connection.
    Engine* engine = t_held != nullptr && t_held->db() == db_ ? t_held : nullptr;
    Engine::Kept* kept = nullptr;
    Engine::Statements::iterator it;
    if (engine != nullptr) {
      it = engine->statements().find(sql);
      if (it == engine->statements().end()) {
        // The entry is added before preparing and removed again if preparing fails, so no entry is
        // left without a statement.
        it = engine->statements().emplace(std::string(sql), Engine::Kept{}).first;
        kept = &it->second;
      } else if (!it->second.in_use) {
        stmt_ = it->second.stmt;
        it->second.in_use = true;
        kept_ = &it->second;
        return {};
      }  // else in use further up this thread's stack
    }
    // PERSISTENT tells SQLite the statement will be kept and used many times.
    const unsigned flags = kept != nullptr ? SQLITE_PREPARE_PERSISTENT : 0;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt_, nullptr) != SQLITE_OK) {
      if (kept != nullptr) engine->statements().erase(it);
      return Err(DbError(db_));
    }
    if (kept != nullptr) {
      kept->stmt = stmt_;
      kept->in_use = true;
      kept_ = kept;
    }
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Engine::Kept* kept_ = nullptr;
};

// Runs a statement for its effect only; any rows it returns are dropped.
Result<> Exec(sqlite3* db, std::string_view sql, std::initializer_list<Param> params = {}) {
  Statement st(db);
  if (auto ok = st.Prepare(sql, params); !ok) return ok;
  return st.Run([](sqlite3_stmt*) {});
}

// The first row that fails to convert is kept as the error and later rows are ignored, though
// stepping goes on to the end; a step error wins over a conversion error.
template <class T, class Read>
Result<std::vector<T>> Select(sqlite3* db, std::string_view sql, std::initializer_list<Param> params,
                              Read&& read) {
  Statement st(db);
  if (auto ok = st.Prepare(sql, params); !ok) return Err(ok.error());
  std::vector<T> rows;
  Error conversion;
  bool failed = false;
  auto ok = st.Run([&](sqlite3_stmt* s) {
    if (failed) return;
    if (auto row = read(s)) {
      rows.push_back(std::move(*row));
    } else {
      failed = true;
      conversion = row.error();
    }
  });
  if (!ok) return Err(ok.error());
  if (failed) return Err(std::move(conversion));
  return rows;
}

std::string Text(sqlite3_stmt* s, int col) {
  // A NULL column reads as empty text; the byte count is read after the text, so it measures that
  // same text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col)));
}
std::int64_t Int(sqlite3_stmt* s, int col) { return sqlite3_column_int64(s, col); }
bool Bool(sqlite3_stmt* s, int col) { return sqlite3_column_int64(s, col) != 0; }

// "2020-03-04 05:06:07", UTC.
std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  // Sub-second parts are dropped: 05:06:07.900 is written as "05:06:07".
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  // Fields: value start, width, separator after it.
  static constexpr struct {
    size_t at, width;
    char sep;
  } kFields[] = {{0, 4, '-'}, {5, 2, '-'}, {8, 2, ' '}, {11, 2, ':'}, {14, 2, ':'}, {17, 2, '\0'}};
  // Fields are digits only, so they fit in an int.
  unsigned v[6];
  // Only the exact 19-character form is read: "2020-03-04 05:06:07" gives 2020, 3, 4, 5, 6, 7,
  // each followed by '-', '-', ' ', ':', ':' and nothing after the last.
  bool ok = text.size() == 19;
  for (size_t i = 0; ok && i < 6; ++i) {
    const auto& f = kFields[i];
    ok = ToNumber(text.substr(f.at, f.width), v[i]) && (f.sep == '\0' || text[f.at + f.width] == f.sep);
  }
  if (ok) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(v[0]) - 1900;
    tm.tm_mon = static_cast<int>(v[1]) - 1;
    tm.tm_mday = static_cast<int>(v[2]);
    tm.tm_hour = static_cast<int>(v[3]);
    tm.tm_min = static_cast<int>(v[4]);
    tm.tm_sec = static_cast<int>(v[5]);
    // timegm reads the fields as UTC, matching FormatTimestamp.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  // The text and the table name go into the error, so a bad row can be traced.
  return Errf("invalid timestamp \"{}\" in profile_log", text);
}

// Runs `f` with the current engine's connection held for the whole call, so
// no other thread's statement interleaves with it (a transaction stays whole
// and the error text read after a failed step is this call's own). The
// engine is not replaced until `f` returns.
template <class F>
auto WithConnection(F&& f) -> decltype(f(static_cast<sqlite3*>(nullptr))) {
  // The slot stays shared for the whole call, so Reload and ReplaceDatabase wait until f returns.
  SlotAccess::Use use(globalEngine);
  const std::shared_ptr<Engine>& engine = use.engine();
  if (!engine) return Err("database is not open");
  struct Hold {
    sqlite3_mutex* m;
    explicit Hold(sqlite3_mutex* mutex) : m(mutex) { sqlite3_mutex_enter(m); }
    ~Hold() { sqlite3_mutex_leave(m); }
  } hold(sqlite3_db_mutex(engine->db()));
  struct Held {
    Engine* outer;
    // The previous value is saved and restored, so a nested WithConnection leaves the outer call's
    // engine in place.
    explicit Held(Engine* e) : outer(t_held) { t_held = e; }
    ~Held() { t_held = outer; }
  } held(engine.get());
  return f(engine->db());
}

Result<ClassProfile> ReadClassProfile(sqlite3_stmt* s) {
  // Columns in the order of the class_profile queries: class, profile_type, active.
  return ClassProfile{Text(s, 0), Text(s, 1), Bool(s, 2)};
}

Result<> Logged(Result<> r) {
  // Failures are logged at error level and still returned to the caller.
  if (!r) log::Error(r.error().message());
  return r;
}

// ActiveProfile's work inside its transaction.
Result<> Activate(sqlite3* db, std::string_view name) {
  // Finds the currently active class; when it already is the requested one nothing changes.
  auto active = Select<ClassProfile>(
      db, "SELECT class, profile_type, active FROM class_profile WHERE active = ? LIMIT 1",
      {Flag(true)}, ReadClassProfile);
  if (!active) return Err(active.error());
  // With no active row the current class is empty text.
  const std::string current = active->empty() ? std::string() : active->front().Class;
  if (current == name) return {};

  auto target = Select<ClassProfile>(
      db, "SELECT class, profile_type, active FROM class_profile WHERE class = ? LIMIT 1", {name},
      ReadClassProfile);
  if (!target) return Logged(Err(target.error()));
  // A missing class is returned without being logged.
  if (target->empty()) return Err("Profile does not exist");

  // Every active row is cleared, so even a table that came with two active
  // rows ends with exactly one.
  if (!active->empty()) {
    // Clearing runs only when some row was active, and clears every active row at once.
    auto cleared = Exec(db, "UPDATE class_profile SET active = ? WHERE active = ?", {Flag(false), Flag(true)});
    if (!cleared) return Logged(cleared);
  }
  return Logged(Exec(db, "UPDATE class_profile SET active = ? WHERE class = ?", {Flag(true), name}));
}

// ---- replacing the file -----------------------------------------------------------

Error SysError(std::string_view op, std::string_view path) {
  return PathError(op, path, errno, ErrnoCase::kCapital);
}

// Copies the database file `source` to a new file beside `path`, with the
// mode of `path`, flushed to disk; returns the new file's name. Anything but
// a regular file of a sane size that starts with the SQLite header is
// refused; a device or a pipe is refused unread, as it could be endless.
Result<std::string> StageCopy(const std::string& source, const std::string& path) {
  // The live file must exist: its mode is copied onto the replacement.
  struct stat live {};
  if (::stat(path.c_str(), &live) != 0) return Err(SysError("stat", path));
  // O_NONBLOCK lets a FIFO open without waiting for a writer, so the type check below can refuse
  // it unread.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return Err(SysError("open", source));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Err(SysError("stat", source));
  if (!S_ISREG(st.st_mode)) return Errf("{} is not a regular file", source);
  if (st.st_size > kMaxDatabaseBytes) return Errf("{} is larger than {} bytes", source, kMaxDatabaseBytes);
  // Sixteen bytes, counting the NUL the string literal ends with.
  static constexpr char kHeader[16] = "SQLite format 3";  // with its NUL
  char header[sizeof kHeader];
  if (::pread(in.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      memcmp(header, kHeader, sizeof header) != 0) {
    return Errf("{} is not an SQLite database", source);
  }

  // The copy is made beside the live file, so the later rename stays on one file system.
  std::string staged = path + ".upgrade-XXXXXX";
  UniqueFd out(::mkostemp(staged.data(), O_CLOEXEC));
  if (out.get() < 0) return Err(SysError("create", path + ".upgrade-*"));
  // Any step that fails removes the half-made copy before its error is returned.
  Result<> copied = [&]() -> Result<> {
    if (::fchmod(out.get(), live.st_mode & 07777) != 0) return Err(SysError("chmod", staged));
    if (auto r = utils::CopyBytes(out.get(), in.get(), staged, source); !r) return r;
    if (::fsync(out.get()) != 0) return Err(SysError("sync", staged));
    // Write errors can first show at close, so the close is checked too.
    if (out.Close() != 0) return Err(SysError("close", staged));
    return {};
  }();
  if (!copied) {
    ::unlink(staged.c_str());
    return Err(copied.error());
  }
  return staged;
}

// Renames `staged` over `path`, keeping the old file's name `kept` linked to it.
Result<> Install(const std::string& staged, const std::string& path, const std::string& kept) {
  ::unlink(kept.c_str());
  // kept is a second name for the old file, so the old data stays reachable after the rename for a
  // rollback.
  if (::link(path.c_str(), kept.c_str()) != 0) return Err(SysError("link", path));
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    Error error = SysError("rename", staged);
    ::unlink(kept.c_str());
    return Err(std::move(error));
  }
  return {};
}

// Closes the slot's engine and empties the slot; returns the engine's path.
std::optional<std::string> CloseEngine(SlotAccess::Exclusive& slot) {
  // The engine is moved out, so the slot is empty from here on.
  std::shared_ptr<Engine> engine = std::move(slot.engine());
  if (!engine) return std::nullopt;
  engine->Close();
  return engine->path();
}

// Opens an engine on `path` again after a failed replacement.
void Reopen(SlotAccess::Exclusive& slot, const std::optional<std::string>& path) {
  // Nothing was open before, so nothing is reopened; a failed reopen is logged and leaves the slot
  // empty.
  if (!path) return;
  auto opened = OpenEngine(*path);
  if (!opened) {
    log::Errorf("failed to connect to database: {}", opened.error());
    return;
  }
  slot.engine() = std::move(*opened);
}

}  // namespace

// ---- opening and replacing ------------------------------------------------------

Result<> Sqlstore::Init(const std::string& dir) {
  // The directory is made first, so opening can create the database file in it.
  if (auto made = utils::MkdirAll(dir, 0750); !made) return Errf("failed to mkdir: {}({})", dir, made.error());
  const std::string path = JoinPath(dir, kDatabaseFile);
  log::Infof("Connecting to DB: {}", path);
  auto opened = OpenEngine(path);
  if (!opened) return Errf("failed to connect to database: {}", opened.error());
  // The engine is kept both in this object and in the global slot; the two share one engine.
  engine = *opened;
  globalEngine.Store(std::move(*opened));
  return {};
}

Result<> Reload(const std::string& path) {
  log::Infof("Reload DB: {}", path);
  // The slot stays exclusive for the whole swap, so no query meets a closed or half-opened engine.
  SlotAccess::Exclusive slot(globalEngine);
  const std::optional<std::string> old_path = CloseEngine(slot);
  auto opened = OpenEngine(path);
  if (!opened) {
    // The old path is opened again, so a failed reload leaves the store as it was, when that
    // reopen works.
    Reopen(slot, old_path);
    return Errf("failed to connect to database: {}", opened.error());
  }
  slot.engine() = std::move(*opened);
  return {};
}

Result<> ReplaceDatabase(const std::string& path, const std::string& source,
                         const std::function<Result<>()>& before) {
  SlotAccess::Exclusive slot(globalEngine);
  // before runs with the slot exclusive, so no query runs during it; if it fails nothing is
  // changed.
  if (auto r = before(); !r) return r;
  // The source is checked and copied while the old engine is still open, so a bad source never
  // closes it.
  auto staged = StageCopy(source, path);
  if (!staged) return Err(staged.error());
  log::Infof("Reload DB: {}", path);
  // Closed before the rename: an open connection would go on using the old
  // file's journal or write-ahead log, which are found by name beside the
  // new file.
  const std::optional<std::string> old_path = CloseEngine(slot);
  auto installed = [&]() -> Result<std::shared_ptr<Engine>> {
    const std::string kept = *staged + "-old";
    if (auto r = Install(*staged, path, kept); !r) {
      ::unlink(staged->c_str());
      return Err(r.error());
    }
    auto opened = OpenEngine(path);
    if (opened) {
      // Opening does not read the file, so one query on sqlite_master checks that the new file is
      // readable as a database.
      if (auto read = Exec((*opened)->db(), "SELECT count(*) FROM sqlite_master"); !read) opened = Err(read.error());
    }
    if (!opened) {
      // The old file is renamed back over path, undoing the install.
      if (::rename(kept.c_str(), path.c_str()) != 0) log::Error(SysError("rename", kept).message());
      return Errf("failed to connect to database: {}", opened.error());
    }
    ::unlink(kept.c_str());
    return opened;
  }();
  if (!installed) {
    Reopen(slot, old_path);
    return Err(installed.error());
  }
  slot.engine() = std::move(*installed);
  return {};
}

// ---- class_profile ----------------------------------------------------------------

Result<> GetClasses(GetClass& query) {
  return WithConnection([&](sqlite3* db) -> Result<> {
    // Four queries cover the cases: class and active, class only, active only, or every row.
    const bool by_class = !query.Class.empty();
    Result<std::vector<ClassProfile>> rows;
    if (by_class && query.Active) {
      rows = Select<ClassProfile>(
          db, "SELECT class, profile_type, active FROM class_profile WHERE class = ? AND active = ?",
          {query.Class, Flag(true)}, ReadClassProfile);
    } else if (by_class) {
      rows = Select<ClassProfile>(db, "SELECT class, profile_type, active FROM class_profile WHERE class = ?",
                                  {query.Class}, ReadClassProfile);
    } else if (query.Active) {
      rows = Select<ClassProfile>(db, "SELECT class, profile_type, active FROM class_profile WHERE active = ?",
                                  {Flag(true)}, ReadClassProfile);
    } else {
      rows = Select<ClassProfile>(db, "SELECT class, profile_type, active FROM class_profile", {},
                                  ReadClassProfile);
    }
    if (!rows) return Err(rows.error());
    // The result is replaced only after a successful read.
    query.Result = std::move(*rows);
    return {};
  });
}

Result<> InsertClassProfile(const ClassProfile& row) {
  return WithConnection([&](sqlite3* db) {
    return Exec(db, "INSERT INTO class_profile (class, profile_type, active) VALUES (?, ?, ?)",
                {row.Class, row.ProfileType, Flag(row.Active)});
  });
}

Result<> DeleteClassProfile(std::string_view cls) {
  return WithConnection([&](sqlite3* db) { return Exec(db, "delete from class_profile where class = ?", {cls}); });
}

Result<bool> ExistProfileName(std::string_view cls) {
  return WithConnection([&](sqlite3* db) -> Result<bool> {
    // One row is enough: any row means the class exists.
    auto rows = Select<bool>(db, "SELECT 1 FROM class_profile WHERE class = ? LIMIT 1", {cls},
                             [](sqlite3_stmt*) -> Result<bool> { return true; });
    if (!rows) return Err(rows.error());
    return !rows->empty();
  });
}

Result<> ActiveProfile(std::string_view cls) {
  while (!cls.empty() && cls.front() == ' ') cls.remove_prefix(1);
  while (!cls.empty() && cls.back() == ' ') cls.remove_suffix(1);
  return WithConnection([&](sqlite3* db) -> Result<> {
    // IMMEDIATE takes the write lock at the start, so another writer cannot change the rows
    // between Activate's read and its updates.
    if (auto begun = Exec(db, "BEGIN IMMEDIATE"); !begun) return Logged(begun);
    auto done = Activate(db, cls);
    if (done) done = Logged(Exec(db, "COMMIT"));
    // Any failure, the commit's included, rolls back; the rollback's own result is dropped.
    if (!done) (void)Exec(db, "ROLLBACK");
    return done;
  });
}

Result<> InActiveProfile() {
  return WithConnection([&](sqlite3* db) {
    return Exec(db, "update class_profile set active=? where active = ?", {Flag(false), Flag(true)});
  });
}

// ---- class_apps --------------------------------------------------------------------

Result<> GetClassApps(GetClassApp& query) {
  return WithConnection([&](sqlite3* db) -> Result<> {
    auto read = [](sqlite3_stmt* s) -> Result<ClassApps> {
      return ClassApps{Text(s, 0), Text(s, 1), Text(s, 2), Bool(s, 3)};
    };
    // An empty class reads every row; otherwise only that class's rows.
    auto rows = query.Class.empty()
                    ? Select<ClassApps>(db, "SELECT class, apps, resource_limit, deletable FROM class_apps", {}, read)
                    : Select<ClassApps>(
                          db, "SELECT class, apps, resource_limit, deletable FROM class_apps WHERE class = ?",
                          {query.Class}, read);
    if (!rows) return Err(rows.error());
    query.Result = std::move(*rows);
    return {};
  });
}

Result<> InsertClassApps(const ClassApps& row) {
  return WithConnection([&](sqlite3* db) {
    return Exec(db, "INSERT INTO class_apps (class, apps, resource_limit, deletable) VALUES (?, ?, ?, ?)",
                {row.Class, row.Apps, row.ResourceLimit, Flag(row.Deletable)});
  });
}

Result<> DeleteClassApps(std::string_view cls) {
  return WithConnection([&](sqlite3* db) { return Exec(db, "delete from class_apps where class = ?", {cls}); });
}

Result<bool> ExistWorkloadType(std::string_view cls) {
  return WithConnection([&](sqlite3* db) -> Result<bool> {
    auto rows = Select<bool>(db, "SELECT 1 FROM class_apps WHERE class = ? LIMIT 1", {cls},
                             [](sqlite3_stmt*) -> Result<bool> { return true; });
    if (!rows) return Err(rows.error());
    return !rows->empty();
  });
}

// ---- tuned_item, rule_tuned, collection ------------------------------------------

Result<std::string> GetPropertyItem(std::string_view property) {
  return WithConnection([&](sqlite3* db) -> Result<std::string> {
    auto rows = Select<std::string>(db, "SELECT item FROM tuned_item WHERE property = ? LIMIT 1", {property},
                                    [](sqlite3_stmt* s) -> Result<std::string> { return Text(s, 0); });
    if (!rows) return Err(rows.error());
    // A property with no row is an error, not empty text.
    if (rows->empty()) return Err("property is not exist");
    return std::move(rows->front());
  });
}

Result<> GetRuleTuneds(GetRuleTuned& query) {
  return WithConnection([&](sqlite3* db) -> Result<> {
    auto read = [](sqlite3_stmt* s) -> Result<RuleTuned> {
      return RuleTuned{Int(s, 0),  Text(s, 1), Text(s, 2), Text(s, 3),
                       Text(s, 4), Text(s, 5), Text(s, 6), Text(s, 7)};
    };
    constexpr std::string_view kAll =
        "SELECT id, name, class, expression, action, opposite_action, monitor, field FROM rule_tuned";
    // An empty class reads every rule; otherwise only that class's rules.
    auto rows = query.Class.empty()
                    ? Select<RuleTuned>(db, kAll, {}, read)
                    : Select<RuleTuned>(db,
                                        "SELECT id, name, class, expression, action, opposite_action, monitor, "
                                        "field FROM rule_tuned WHERE class = ?",
                                        {query.Class}, read);
    if (!rows) return Err(rows.error());
    query.Result = std::move(*rows);
    return {};
  });
}

Result<std::vector<Collection>> GetCollections() {
  return WithConnection([&](sqlite3* db) {
    return Select<Collection>(db, "SELECT id, name, module, purpose, metrics FROM collection", {},
                              [](sqlite3_stmt* s) -> Result<Collection> {
                                return Collection{Int(s, 0), Text(s, 1), Text(s, 2), Text(s, 3), Text(s, 4)};
                              });
  });
}

// ---- profile_log --------------------------------------------------------------------

Result<> InsertProfileLog(const ProfileLog& row) {
  const std::string stamp = FormatTimestamp(row.Timestamp);
  return WithConnection([&](sqlite3* db) {
    // An ID of 0 leaves the id to the database; any other value is written as given.
    if (row.ID == 0) {
      return Exec(db, "INSERT INTO profile_log (profile_id, context, backup_path, timestamp) VALUES (?, ?, ?, ?)",
                  {row.ProfileID, row.Context, row.BackupPath, stamp});
    }
    return Exec(db,
                "INSERT INTO profile_log (id, profile_id, context, backup_path, timestamp) VALUES (?, ?, ?, ?, ?)",
                {row.ID, row.ProfileID, row.Context, row.BackupPath, stamp});
  });
}

Result<std::vector<ProfileLog>> GetProfileLogs() {
  return WithConnection([&](sqlite3* db) {
    return Select<ProfileLog>(db, "SELECT id, profile_id, context, backup_path, timestamp FROM profile_log", {},
                              [](sqlite3_stmt* s) -> Result<ProfileLog> {
                                ProfileLog row{Int(s, 0), Text(s, 1), Text(s, 2), Text(s, 3), {}};
                                // A NULL timestamp leaves the field at its default value instead
                                // of failing the read.
                                if (sqlite3_column_type(s, 4) != SQLITE_NULL) {
                                  auto when = ParseTimestamp(Text(s, 4));
                                  if (!when) return Err(when.error());
                                  row.Timestamp = *when;
                                }
                                return row;
                              });
  });
}

Result<> DelProfileLogByID(std::int64_t id) {
  return WithConnection([&](sqlite3* db) { return Exec(db, "delete from profile_log where id = ?", {id}); });
}

// ---- schedule ----------------------------------------------------------------------------

std::vector<Schedule> GetSchedule() {
  auto rows = WithConnection([&](sqlite3* db) {
    return Select<Schedule>(db, "SELECT id, type, strategy FROM schedule", {},
                            [](sqlite3_stmt* s) -> Result<Schedule> {
                              return Schedule{Int(s, 0), Text(s, 1), Text(s, 2)};
                            });
  });
  // Any failure yields an empty list, the same as a table with no rows.
  if (!rows) return {};
  return std::move(*rows);
}

}  // namespace orveld::sqlstore
