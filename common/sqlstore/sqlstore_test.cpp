/*
 * Tests the store's free functions against a temporary SQLite file built from the delivered schema
 * plus fixture rows, checking what they return and, through a second raw connection, what they
 * left in the file. SqlstoreTest::SetUp builds the file and calls Reload, and TearDown clears
 * globalEngine before deleting the directory. Reset runs both, so each entry of a case table
 * starts from the fixture. Outcome, Join and the row formatters turn results into single strings
 * that are compared whole. Later groups cover repeated statements, reloads, Init, ReplaceDatabase
 * and threads that keep querying while the file is reloaded or replaced.
 */
#include "common/sqlstore/sqlstore.h"
#include "common/sqlstore/file_size_limit_testing.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace orveld::sqlstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the whole file as bytes; used for the schema script and to compare raw file contents and
// headers.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain connection of the test's own, outside the store.
class RawDb {
 public:
  // The five-second busy timeout lets this connection wait on the store's locks instead of failing
  // with SQLITE_BUSY. A failed open only fails the expectation, so the test goes on.
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }

  // sqlite3_exec runs every statement in the string, so a whole script such as the schema or the
  // fixture goes through one call. On failure the message and the SQL both appear in the test
  // output.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " in " << sql;
    sqlite3_free(err);
  }

  // Rows of the query, columns joined by ":", rows by ",".
  std::string Rows(const std::string& sql) {
    // For example, a query for class over class_apps gives "web,mine", and a NULL column is
    // written as the word NULL.
    std::string out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += ',';
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) out += ':';
        const unsigned char* t = sqlite3_column_text(st, c);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Fixture: only web is active in class_profile; vm.swappiness appears twice in tuned_item (ids 1
// and 3), so lookups show which row wins; profile_log has one row with id 5.
constexpr const char* kFixtureRows = R"sql(
INSERT INTO class_profile VALUES ('default', 'default', 0), ('web', 'web,tcp', 1), ('db', 'mysql', 0);
INSERT INTO class_apps VALUES ('web', 'nginx', 'cpu=2', 0), ('mine', 'mine', '', 1);
INSERT INTO tuned_item VALUES (1, 'vm.swappiness', 'memory'), (2, 'net.core.somaxconn', 'network'),
                              (3, 'vm.swappiness', 'other');
INSERT INTO rule_tuned VALUES
  (1, 'r1', 'web', 'a > 1', 'x=1', 'x=0', 'PERF.STAT', 'IPC'),
  (2, 'r2', 'db', 'b > 1', 'y=1', 'y=0', 'MEM.BANDWIDTH', 'Total'),
  (3, 'r3', 'web', 'c > 1', 'z=1', 'z=0', 'NET.STAT', 'rxkBs');
INSERT INTO collection VALUES (1, 'cpu', 'CPU', 'STAT', 'usr;sys'), (2, 'net', 'NET', 'STAT', '--nic={network}');
INSERT INTO profile_log VALUES (5, 'web', '[sysctl]' || char(10) || 'vm.swappiness=60', '/bak/5', '2020-03-04 05:06:07');
INSERT INTO schedule VALUES (1, 'numa', 'numaaware');
-- Counts every updated class_profile row, so a test sees whether a write happened.
CREATE TABLE audit (n INTEGER);
CREATE TRIGGER class_profile_updates AFTER UPDATE ON class_profile BEGIN INSERT INTO audit VALUES (1); END;
)sql";

// Builds <tmp>/orveld.db from the delivered schema plus fixture rows and
// points the store at it.
class SqlstoreTest : public ::testing::Test {
 protected:
  // The RawDb sits in its own scope so its connection is closed before Reload opens the file for
  // the store. Synchronous writes are off only to speed up building the file.
  void SetUp() override {
    char tmpl[] = "/tmp/sqlstore_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/orveld.db";
    {
      RawDb raw(path_);
      raw.Exec("PRAGMA synchronous = OFF");
      raw.Exec(ReadFile(std::string(ORVELD_SOURCE_DIR) + "/data/schema.sql"));
      raw.Exec(kFixtureRows);
    }
    ASSERT_TRUE(Reload(path_));
  }
  // The engine is dropped before the directory is removed, so no store connection is left on a
  // deleted file.
  void TearDown() override {
    globalEngine.Store(nullptr);
    fs::remove_all(dir_);
  }
  // Gives each entry of a case table a fresh file and engine, so one case's writes cannot leak
  // into the next.
  void Reset() {
    TearDown();
    SetUp();
  }

  // Each call opens and closes its own connection, so it reads what has been committed to the file
  // at that moment.
  std::string Raw(const std::string& sql) { return RawDb(path_).Rows(sql); }
  void RawExec(const std::string& sql) { RawDb(path_).Exec(sql); }

  // Which classes are active and how many rows were updated so far.
  std::string State() {
    // The audit count is the number of class_profile rows updated since the fixture was loaded, or
    // since a case's setup emptied audit.
    return fmt::format("active=[{}] updates={}", Raw("SELECT class FROM class_profile WHERE active = 1"),
                       Raw("SELECT count(*) FROM audit"));
  }

  std::string dir_;
  std::string path_;
};

// Builds a database at `path` from the schema and fixture rows with the
// network group of tuned_item renamed to `group`. Files built with groups of
// one length have equal headers, change counter included.
void BuildDatabase(const std::string& path, const std::string& group) {
  // The old file is removed first, so a rebuild at the same path starts from an empty database.
  fs::remove(path);
  RawDb raw(path);
  raw.Exec("PRAGMA synchronous = OFF");
  raw.Exec(ReadFile(std::string(ORVELD_SOURCE_DIR) + "/data/schema.sql"));
  raw.Exec(kFixtureRows);
  // Only row 2 changes. Groups of equal length, such as "before" and "after_", keep the first 100
  // bytes, the SQLite header, identical between two builds.
  raw.Exec(fmt::format("UPDATE tuned_item SET item = '{}' WHERE id = 2", group));
}

template <class T>
std::string Outcome(const Result<T>& r) {
  if (!r) return "err: " + r.error().message();
  if constexpr (std::is_same_v<T, void>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else {
    return fmt::format("ok {} rows", r->size());
  }
}

// Joins in order: the parts of a braced list are evaluated left to right.
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Each row becomes class:profile type:active, joined by commas; fmt prints the bool as true or
// false.
std::string Classes(const std::vector<ClassProfile>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{}{}:{}:{}", out.empty() ? "" : ",", r.Class, r.ProfileType, r.Active);
  return out;
}

// sys_days gives midnight UTC of the date, so Utc(2020, 3, 4, 1, 30, 0) is 01:30:00 UTC on that
// day.
std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

std::string Apps(const std::vector<ClassApps>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{}{}:{}:{}:{}", out.empty() ? "" : ",", r.Class, r.Apps, r.ResourceLimit, r.Deletable);
  return out;
}

// An empty class means no class filter, and active=false means no filter on the active flag.
TEST_F(SqlstoreTest, GetClassesFilters) {
  const struct {
    bool active;
    std::string cls;
    std::string want;
  } cases[] = {
      {false, "", "default:default:false,web:web,tcp:true,db:mysql:false"},
      {true, "", "web:web,tcp:true"},
      {false, "db", "db:mysql:false"},
      {true, "web", "web:web,tcp:true"},
      {true, "db", ""},
      {false, "x' OR '1'='1", ""},  // the filter is bound, not spliced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("active={} class={}", c.active, c.cls));
    // Result starts with a stale row that no wanted string contains, so the test also checks that
    // GetClasses replaces the vector rather than appending to it.
    GetClass q{c.active, c.cls, {{"stale", "", false}}};
    ASSERT_EQ(Outcome(GetClasses(q)), "ok");
    EXPECT_EQ(Classes(q.Result), c.want);
  }
}

TEST_F(SqlstoreTest, ActiveProfile) {
  // This setup also empties audit, so the later count shows only the writes made by ActiveProfile.
  constexpr const char* kNoneActive = "UPDATE class_profile SET active = 0; DELETE FROM audit;";
  const struct {
    const char* name;
    const char* setup;
    std::string want;
  } cases[] = {
      {"web", "", "ok active=[web] updates=0"},  // already active: nothing written
      {"  db  ", "", "ok active=[db] updates=2"},
      {"\tdb", "", "err: Profile does not exist active=[web] updates=0"},
      {"nosuch", "", "err: Profile does not exist active=[web] updates=0"},
      {"", kNoneActive, "ok active=[] updates=0"},
      {"default", kNoneActive, "ok active=[default] updates=1"},
      {"db", "UPDATE class_profile SET active = 1 WHERE class = 'default'; DELETE FROM audit;",
       "ok active=[db] updates=3"},  // two active rows end as one
  };
  // The cases show that surrounding spaces are trimmed but a tab is not. An unknown name changes
  // nothing. A class that is already the only active one causes no write. Switching from web to db
  // updates two rows. When both default and web start active, three updates leave db as the only
  // active class.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("name \"{}\" after \"{}\"", c.name, c.setup));
    Reset();
    if (*c.setup != '\0') RawExec(c.setup);
    EXPECT_EQ(Join({Outcome(ActiveProfile(c.name)), State()}), c.want);
  }
}

TEST_F(SqlstoreTest, InActiveProfileLeavesNoClassActive) {
  // The first call clears web with one update; the second finds nothing active and writes nothing,
  // so the count stays at 1.
  EXPECT_EQ(Join({Outcome(InActiveProfile()), State()}), "ok active=[] updates=1");
  EXPECT_EQ(Join({Outcome(InActiveProfile()), State()}), "ok active=[] updates=1");
}

TEST_F(SqlstoreTest, GetPropertyItemGivesTheFirstRow) {
  // vm.swappiness maps to memory (id 1) and to other (id 3); the answer is id 1's group.
  EXPECT_EQ(Outcome(GetPropertyItem("vm.swappiness")), "ok memory");
  EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok network");
  EXPECT_EQ(Outcome(GetPropertyItem("vm.nosuch")), "err: property is not exist");
}

TEST_F(SqlstoreTest, ExistWorkloadTypeAndProfileNameLookAtTheirOwnTable) {
  // web is in class_apps and db is not, while db is in class_profile and mine is not. The answers
  // show that ExistWorkloadType checks class_apps and ExistProfileName checks class_profile.
  EXPECT_EQ(Join({Outcome(ExistWorkloadType("web")), Outcome(ExistWorkloadType("db")),
                  Outcome(ExistProfileName("db")), Outcome(ExistProfileName("mine"))}),
            "true false true false");
}

TEST_F(SqlstoreTest, ClassAppsInsertFilterDelete) {
  // The new row is read back on its own, then with an empty class filter, which lists every row in
  // insertion order. Then it is deleted and the fixture's two rows remain.
  ASSERT_EQ(Outcome(InsertClassApps({"new", "a,b", "mem=1", true})), "ok");
  GetClassApp one{"new", {}};
  ASSERT_EQ(Outcome(GetClassApps(one)), "ok");
  EXPECT_EQ(Apps(one.Result), "new:a,b:mem=1:true");
  GetClassApp all{"", {}};
  ASSERT_EQ(Outcome(GetClassApps(all)), "ok");
  EXPECT_EQ(Apps(all.Result), "web:nginx:cpu=2:false,mine:mine::true,new:a,b:mem=1:true");
  EXPECT_EQ(Outcome(DeleteClassApps("new")), "ok");
  EXPECT_EQ(Raw("SELECT class FROM class_apps ORDER BY rowid"), "web,mine");
}

TEST_F(SqlstoreTest, ClassProfileInsertDelete) {
  ASSERT_EQ(Outcome(InsertClassProfile({"new", "a,b", false})), "ok");
  EXPECT_EQ(Raw("SELECT * FROM class_profile WHERE class = 'new'"), "new:a,b:0");
  EXPECT_EQ(Outcome(DeleteClassProfile("new")), "ok");
  EXPECT_EQ(Raw("SELECT class FROM class_profile ORDER BY rowid"), "default,web,db");
}

TEST_F(SqlstoreTest, DeletingMissingKeysSucceeds) {
  // Deleting a key that is not there succeeds. The counts 1, 2 and 3 are concatenated to "123" to
  // show that nothing else was removed.
  EXPECT_EQ(Join({Outcome(DelProfileLogByID(999)), Outcome(DeleteClassApps("nosuch")),
                  Outcome(DeleteClassProfile("nosuch"))}),
            "ok ok ok");
  EXPECT_EQ(Raw("SELECT (SELECT count(*) FROM profile_log) || (SELECT count(*) FROM class_apps) || "
                "(SELECT count(*) FROM class_profile)"),
            "123");
}

TEST_F(SqlstoreTest, GetRuleTunedsByClassInIdOrder) {
  // Only rules of class web come back, ids 1 then 3; an empty class returns all three rules.
  GetRuleTuned web{"web", {}};
  ASSERT_EQ(Outcome(GetRuleTuneds(web)), "ok");
  std::string out;
  for (const auto& r : web.Result) {
    out += fmt::format("{}:{}:{}:{}:{}:{}:{}:{} ", r.ID, r.Name, r.Class, r.Expression, r.Action, r.OppositeAction,
                       r.Monitor, r.Field);
  }
  EXPECT_EQ(out, "1:r1:web:a > 1:x=1:x=0:PERF.STAT:IPC 3:r3:web:c > 1:z=1:z=0:NET.STAT:rxkBs ");
  GetRuleTuned all{"", {}};
  ASSERT_EQ(Outcome(GetRuleTuneds(all)), "ok");
  EXPECT_EQ(all.Result.size(), 3u);
}

TEST_F(SqlstoreTest, GetCollectionsReadsEveryColumn) {
  auto rows = GetCollections();
  ASSERT_TRUE(rows) << rows.error().message();
  std::string out;
  for (const auto& r : *rows) out += fmt::format("{}:{}:{}:{}:{} ", r.ID, r.Name, r.Module, r.Purpose, r.Metrics);
  EXPECT_EQ(out, "1:cpu:CPU:STAT:usr;sys 2:net:NET:STAT:--nic={network} ");
}

TEST_F(SqlstoreTest, GetScheduleIsEmptyWhenTheTableIsMissing) {
  // GetSchedule returns a plain vector, so a missing table gives an empty result rather than an
  // error.
  auto rows = GetSchedule();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(fmt::format("{}:{}:{}", rows[0].ID, rows[0].Type, rows[0].Strategy), "1:numa:numaaware");
  RawExec("DROP TABLE schedule");
  EXPECT_TRUE(GetSchedule().empty());
}

TEST_F(SqlstoreTest, ProfileLogIdsAndUtcTimestamps) {
  // 2020-03-04 01:30 at UTC+8.
  const auto when = Utc(2020, 3, 4, 1, 30, 0) - 8h;
  // An ID of 0 lets the database pick the next id, 6 after the fixture's 5. An explicit 42 is
  // kept.
  ASSERT_EQ(Outcome(InsertProfileLog({0, "db", "[s]\nk=v", "/bak/6", when})), "ok");
  ASSERT_EQ(Outcome(InsertProfileLog({42, "web", "", "/bak/42", when + 1500ms})), "ok");
  // Timestamps are stored as UTC "YYYY-MM-DD HH:MM:SS" with fractions dropped, so the extra 1500
  // ms becomes :01.
  EXPECT_EQ(Raw("SELECT id, timestamp FROM profile_log"),
            "5:2020-03-04 05:06:07,6:2020-03-03 17:30:00,42:2020-03-03 17:30:01");
  auto logs = GetProfileLogs();
  ASSERT_TRUE(logs) << logs.error().message();
  std::string out;
  for (const auto& l : *logs) {
    out += fmt::format("{}|{}|{}|{}|{} ", l.ID, l.ProfileID, l.Context, l.BackupPath,
                       (l.Timestamp - Utc(2020, 3, 3, 0, 0, 0)) / 1s);
  }
  EXPECT_EQ(out, "5|web|[sysctl]\nvm.swappiness=60|/bak/5|104767 6|db|[s]\nk=v|/bak/6|63000 42|web||/bak/42|63001 ");

  // A text with a T between date and time is not accepted when profile_log is read back.
  RawExec("UPDATE profile_log SET timestamp = '2020-03-04T05:06:07' WHERE id = 6");
  EXPECT_EQ(Outcome(GetProfileLogs()), "err: invalid timestamp \"2020-03-04T05:06:07\" in profile_log");
}

// SQLite's own messages reach the caller as they are. The junk-file case shows that Reload
// succeeds on a file that is not a database, and the error appears only at the first query.
TEST_F(SqlstoreTest, DatabaseErrorsComeUnchanged) {
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"missing table",
       [&] {
         RawExec("DROP TABLE tuned_item");
         return Outcome(GetPropertyItem("vm.swappiness"));
       },
       "err: no such table: tuned_item"},
      {"missing column",
       [&] {
         RawExec("ALTER TABLE class_apps DROP COLUMN resource_limit");
         // A default GetClassApp has an empty class, which selects every row and so touches the
         // dropped column.
         GetClassApp q;
         return Outcome(GetClassApps(q));
       },
       "err: no such column: resource_limit"},
      {"file that is no database",
       [&] {
         const std::string junk = dir_ + "/junk.db";
         std::ofstream(junk) << std::string(4096, 'x');
         return Join({Outcome(Reload(junk)), Outcome(ExistProfileName("web"))});
       },
       "ok err: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    EXPECT_EQ(c.run(), c.want);
  }
}

// Every query is made twice or more on one engine, so its second run uses
// the statement the first one left, while another connection changes the file.
TEST_F(SqlstoreTest, ARepeatedQueryAnswersAsAFreshOne) {
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"rows changed by another connection",
       [&] {
         std::string first = Outcome(GetPropertyItem("vm.swappiness"));
         // The change is committed through another connection between the two calls, so the second
         // lookup must read the file again rather than return the first answer.
         RawExec("UPDATE tuned_item SET item = 'changed' WHERE id = 1");
         return Join({first, Outcome(GetPropertyItem("vm.swappiness"))});
       },
       "ok memory ok changed"},
      {"other parameters",
       [&] {
         return Join({Outcome(GetPropertyItem("vm.swappiness")), Outcome(GetPropertyItem("net.core.somaxconn")),
                      Outcome(GetPropertyItem("vm.nosuch"))});
       },
       "ok memory ok network err: property is not exist"},
      {"table dropped by another connection",
       [&] {
         std::string first = Outcome(GetPropertyItem("vm.swappiness"));
         RawExec("DROP TABLE tuned_item");
         // Both lookups after the drop report the same error, so one failed run does not turn the
         // next into a different failure.
         return Join({first, Outcome(GetPropertyItem("vm.swappiness")), Outcome(GetPropertyItem("vm.swappiness"))});
       },
       "ok memory err: no such table: tuned_item err: no such table: tuned_item"},
      {"insert after a failed insert",
       [&] {
         const auto when = Utc(2020, 3, 4, 5, 6, 7);
         // Id 5 already exists, so the first insert fails. The next insert on the same engine
         // succeeds, and row 5 keeps /bak/5.
         return Join({Outcome(InsertProfileLog({5, "db", "", "/bak/x", when})),
                      Outcome(InsertProfileLog({7, "db", "", "/bak/7", when})),
                      Raw("SELECT id, backup_path FROM profile_log ORDER BY id")});
       },
       "err: UNIQUE constraint failed: profile_log.id ok 5:/bak/5,7:/bak/7"},
      {"writer of another connection right after a query",
       [&] {
         std::string first = Outcome(GetPropertyItem("vm.swappiness"));
         // No wait for locks: a statement left holding its read lock fails this.
         sqlite3* db = nullptr;
         sqlite3_open(path_.c_str(), &db);
         char* err = nullptr;
         // This connection has no busy timeout, so BEGIN EXCLUSIVE fails at once if the store
         // still holds a read lock from the query above.
         int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE tuned_item SET item = 'w' WHERE id = 1; COMMIT",
                               nullptr, nullptr, &err);
         std::string second = rc == SQLITE_OK ? "written" : err;
         sqlite3_free(err);
         sqlite3_close(db);
         return Join({first, second, Outcome(GetPropertyItem("vm.swappiness"))});
       },
       "ok memory written ok w"},
      {"engine reopened",
       [&] {
         std::string first = Outcome(GetPropertyItem("vm.swappiness"));
         RawExec("UPDATE tuned_item SET item = 'again' WHERE id = 1");
         // Reload on the same path gives a new engine that reads the row as it now is in the file.
         return Join({first, Outcome(Reload(path_)), Outcome(GetPropertyItem("vm.swappiness"))});
       },
       "ok memory ok ok again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    EXPECT_EQ(c.run(), c.want);
  }
}

// The cases show three things. A failed Reload keeps the old engine serving. A missing file is
// created by the open. Characters such as ?, # and % stay literal in the file name, so no file
// named "a" appears.
TEST_F(SqlstoreTest, ReloadSwapsOnlyAfterASuccessfulOpen) {
  // A path whose directory is missing cannot be opened: the old engine stays.
  EXPECT_EQ(Outcome(Reload(dir_ + "/nodir/orveld.db")),
            "err: failed to connect to database: unable to open database file");
  EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok network");

  // A missing file is accepted; the first query finds no table in it.
  const std::string fresh = dir_ + "/fresh.db";
  ASSERT_TRUE(Reload(fresh));
  EXPECT_EQ(Outcome(GetPropertyItem("vm.swappiness")), "err: no such table: tuned_item");
  EXPECT_TRUE(fs::exists(fresh));

  // Characters that mean something in a URI stay part of the file name.
  const std::string odd = dir_ + "/a?b#c%41.db";
  fs::copy_file(path_, odd);
  ASSERT_TRUE(Reload(odd));
  EXPECT_EQ(Outcome(GetPropertyItem("vm.swappiness")), "ok memory");
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
}

TEST_F(SqlstoreTest, ClosedStoreFailsCleanly) {
  // With no engine, every call that returns a Result fails with "database is not open", and
  // GetSchedule is empty.
  globalEngine.Store(nullptr);
  GetClass q;
  EXPECT_EQ(Outcome(GetClasses(q)), "err: database is not open");
  EXPECT_EQ(Outcome(ActiveProfile("web")), "err: database is not open");
  EXPECT_TRUE(GetSchedule().empty());
}

TEST_F(SqlstoreTest, InitCreatesTheDirectoryAndOpensTheFile) {
  const std::string dir = dir_ + "/var/lib/orveld";
  Sqlstore store;
  // Init creates every missing directory level down to dir, opens orveld.db there and installs its
  // engine as globalEngine.
  ASSERT_TRUE(store.Init(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Any permission bit outside 0750 fails this; the umask may only take bits away.
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);  // 0750 less the creation mask
  EXPECT_EQ(store.engine, globalEngine.Load());
  EXPECT_EQ(Outcome(GetPropertyItem("x")), "err: no such table: tuned_item");
  EXPECT_TRUE(fs::exists(dir + "/orveld.db"));

  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  Sqlstore blocked;
  // A regular file in the path makes mkdir fail. The error names the file, the engine stays null,
  // and globalEngine keeps the first store's engine.
  EXPECT_EQ(Outcome(blocked.Init(file + "/sub")),
            fmt::format("err: failed to mkdir: {0}/sub(mkdir {0}: not a directory)", file));
  EXPECT_EQ(blocked.engine, nullptr);
  EXPECT_EQ(globalEngine.Load(), store.engine);
}

// Eight threads read and write while the file is reloaded under them, the way
// a database upgrade does; no statement may fail or touch a closed engine.
TEST_F(SqlstoreTest, ReloadWhileEightThreadsQuery) {
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> ops{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> workers;
  const char* const kClasses[] = {"default", "web", "db"};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread steps through five operations, and (t + i) % 5 makes threads start at different
    // ones. errors[t] is written only by thread t and read after the join.
    workers.emplace_back([&, t] {
      auto check = [&](const auto& r) {
        if (!r) {
          ++failures;
          errors[t] = r.error().message();
        }
      };
      for (int i = 0; !stop.load(); ++i) {
        switch ((t + i) % 5) {
          case 0: {
            GetClass q{true, "", {}};
            check(GetClasses(q));
            // More than one active class counts as a failure, so a switch made by ActiveProfile
            // must never be visible half done.
            if (q.Result.size() > 1) ++failures;
            break;
          }
          case 1: check(GetPropertyItem("vm.swappiness")); break;
          case 2: check(ActiveProfile(kClasses[(t + i) % 3])); break;
          case 3: {
            // Each thread uses its own id, 1000 + t, so inserts never collide across threads and
            // each one deletes only its own row.
            const std::int64_t id = 1000 + t;
            check(InsertProfileLog({id, "p", "c", "/b", std::chrono::system_clock::now()}));
            check(DelProfileLogByID(id));
            break;
          }
          case 4: check(GetProfileLogs()); break;
        }
        ++ops;
      }
    });
  }
  // Two hundred reloads one millisecond apart swap the engine many times while the workers run.
  for (int r = 0; r < 200; ++r) {
    ASSERT_TRUE(Reload(path_));
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& w : workers) w.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(ops.load(), 0);
  // Once the workers stop, one class is active and profile_log is back to its single fixture row,
  // because every inserted row was deleted.
  EXPECT_EQ(Raw("SELECT count(*) FROM class_profile WHERE active = 1"), "1");
  EXPECT_EQ(Raw("SELECT count(*) FROM profile_log"), "1");
}

// A connection that shared the old connection's page cache would serve the
// pages it had read before the file changed, since the header says nothing
// changed.
TEST_F(SqlstoreTest, ReloadAfterTheFileChangedServesTheFileAsItIsNow) {
  const std::string live = dir_ + "/live.db";
  const std::string other = dir_ + "/other.db";
  BuildDatabase(live, "before");
  BuildDatabase(other, "after_");
  // Same first 100 bytes: the header, change counter included, gives no sign that the content
  // differs.
  ASSERT_EQ(ReadFile(live).substr(0, 100), ReadFile(other).substr(0, 100));
  ASSERT_TRUE(Reload(live));
  EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok before");

  // The file is overwritten in place at the same path, so only pages read from the new bytes can
  // give after_.
  fs::copy_file(other, live, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Reload(live));
  EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok after_");
}

// ---- ReplaceDatabase ------------------------------------------------------------

// Names of the files in `dir`, sorted.
std::string Listing(const std::string& dir) {
  // Used to check that a replacement leaves no extra or temporary files in the directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, " "));
}

// A before-step for ReplaceDatabase that does nothing and succeeds.
Result<> NoCopy() { return {}; }

TEST_F(SqlstoreTest, ReplaceDatabaseServesTheNewFileWithTheOldMode) {
  const std::string lib = dir_ + "/lib";
  fs::create_directory(lib);
  const std::string live = lib + "/orveld.db";
  const std::string source = dir_ + "/new.db";
  BuildDatabase(live, "before");
  BuildDatabase(source, "after_");
  ASSERT_EQ(ReadFile(live).substr(0, 100), ReadFile(source).substr(0, 100));
  // An unusual mode on the live file, so the test can check that the replacement takes over the
  // live file's mode and not the source's.
  ASSERT_EQ(::chmod(live.c_str(), 0604), 0);
  ASSERT_TRUE(Reload(live));
  EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok before");

  const std::string saved = dir_ + "/saved.db";
  // The callback copies the live file while it still holds the old content, which is why saved
  // reads "before".
  auto r = ReplaceDatabase(live, source, [&] {
    fs::copy_file(live, saved);
    return Result<>();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok after_");
  // A write after the swap must land in the live file and leave the source untouched: its
  // class_apps still has the fixture's 2 rows.
  EXPECT_EQ(Outcome(InsertClassApps({"written", "", "", true})), "ok");
  EXPECT_EQ(RawDb(live).Rows("SELECT item FROM tuned_item WHERE id = 2"), "after_");
  EXPECT_EQ(RawDb(live).Rows("SELECT class FROM class_apps WHERE class = 'written'"), "written");
  EXPECT_EQ(RawDb(saved).Rows("SELECT item FROM tuned_item WHERE id = 2"), "before");
  EXPECT_EQ(RawDb(source).Rows("SELECT count(*) FROM class_apps"), "2");
  EXPECT_EQ(fs::status(live).permissions(), static_cast<fs::perms>(0604));
  EXPECT_EQ(Listing(lib), "orveld.db");
}

TEST_F(SqlstoreTest, ReplaceDatabaseRefusesAnythingButAnSQLiteFileAndKeepsServing) {
  // The 16-byte SQLite magic string, with its trailing NUL included by the explicit length.
  const std::string header("SQLite format 3\0", 16);
  const struct {
    const char* name;
    std::function<std::string()> source;  // makes the file, returns its path
    std::function<Result<>()> before;
    std::string want;  // {} for the source path
  } cases[] = {
      {"missing file", [&] { return dir_ + "/missing"; }, NoCopy, "open {}: No such file or directory"},
      {"directory", [&] { return dir_; }, NoCopy, "{} is not a regular file"},
      {"device", [] { return std::string("/dev/zero"); }, NoCopy, "{} is not a regular file"},
      {"pipe",
       [&] {
         const std::string fifo = dir_ + "/fifo";
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       },
       NoCopy, "{} is not a regular file"},
      {"empty file",
       [&] {
         std::ofstream(dir_ + "/empty");
         return dir_ + "/empty";
       },
       NoCopy, "{} is not an SQLite database"},
      {"text",
       [&] {
         std::ofstream(dir_ + "/text") << "SQLite format 2 and then some";
         return dir_ + "/text";
       },
       NoCopy, "{} is not an SQLite database"},
      {"too large",
       [&] {
         const std::string big = dir_ + "/big.db";
         std::ofstream(big) << header;
         // One byte over kMaxDatabaseBytes, the limit quoted in the wanted message.
         fs::resize_file(big, kMaxDatabaseBytes + 1);
         return big;
       },
       NoCopy, "{} is larger than 1073741824 bytes"},
      {"header, then no database",
       [&] {
         std::ofstream(dir_ + "/bad.db") << header << std::string(4096, 'x');
         return dir_ + "/bad.db";
       },
       NoCopy, "failed to connect to database: file is not a database"},
      {"copy of the old file failed",
       [&] {
         BuildDatabase(dir_ + "/new.db", "after_");
         return dir_ + "/new.db";
       },
       [] { return Result<>(Err("no room for the copy")); }, "no room for the copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string lib = dir_ + "/lib";
    const std::string live = lib + "/orveld.db";
    fs::create_directory(lib);
    BuildDatabase(live, "before");
    ASSERT_TRUE(Reload(live));
    // Kept so each case can check that a refused replacement leaves the live file byte for byte as
    // it was.
    const std::string old_bytes = ReadFile(live);
    const std::string source = c.source();

    auto r = [&] {
      // A copy that read the device would end here rather than at a full disk.
      ScopedFileSizeLimit limit(64 << 20);
      return ReplaceDatabase(live, source, c.before);
    }();
    ASSERT_FALSE(r);
    // fmt::runtime is needed because want is not a constant format string; {} becomes the source
    // path, and a message without {} stays as it is.
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.want), source));
    EXPECT_TRUE(ReadFile(live) == old_bytes);
    EXPECT_EQ(Listing(lib), "orveld.db");
    // After every refusal the old engine still serves the old content and takes writes into the
    // live file: class_apps grows from 2 rows to 3.
    EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok before");
    EXPECT_EQ(Outcome(InsertClassApps({"written", "", "", true})), "ok");
    EXPECT_EQ(RawDb(live).Rows("SELECT count(*) FROM class_apps"), "3");
  }
}

// While the file is being replaced no operation runs; one that starts then
// waits and runs on the new file.
TEST_F(SqlstoreTest, ReplaceDatabaseHoldsOperationsOffUntilTheNewFileServes) {
  const std::string live = dir_ + "/live.db";
  const std::string source = dir_ + "/new.db";
  BuildDatabase(live, "before");
  BuildDatabase(source, "after_");
  ASSERT_TRUE(Reload(live));
  std::atomic<bool> answered{false};
  std::string seen;
  std::thread reader;
  // The reader starts inside the before-step. After 100 ms it must still be waiting, and once
  // ReplaceDatabase returns it must see the new file.
  auto r = ReplaceDatabase(live, source, [&] {
    reader = std::thread([&] {
      seen = Outcome(GetPropertyItem("net.core.somaxconn"));
      answered = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(answered.load()) << "an operation ran while the file was being replaced";
    return Result<>();
  });
  reader.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, "ok after_");
}

// Eight threads read and write while the file is replaced under them again
// and again: every statement succeeds, reads see one file or the other, and
// after each replacement the new file is what is served.
TEST_F(SqlstoreTest, ReplaceDatabaseWhileEightThreadsQuery) {
  const std::string live = dir_ + "/live.db";
  const std::string sources[] = {dir_ + "/a.db", dir_ + "/b.db"};
  const std::string groups[] = {"group_a", "group_b"};
  // The live file starts with the same content as b.db, so the first replacement, with a.db, is a
  // real change.
  BuildDatabase(live, groups[1]);
  BuildDatabase(sources[0], groups[0]);
  BuildDatabase(sources[1], groups[1]);
  ASSERT_TRUE(Reload(live));

  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<long> ops{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto fail = [&](std::string what) {
        if (errors[t].empty()) errors[t] = std::move(what);
      };
      for (int i = 0; !stop.load(); ++i) {
        // One iteration in three writes and then removes a row; the rest read, and a read must
        // give one of the two groups.
        if ((t + i) % 3 == 0) {
          const std::int64_t id = 1000 + t;
          auto in = InsertProfileLog({id, "p", "c", "/b", std::chrono::system_clock::now()});
          auto out = DelProfileLogByID(id);
          if (!in || !out) fail(Outcome(in) + " " + Outcome(out));
        } else if (auto group = GetPropertyItem("net.core.somaxconn"); !group) {
          fail(group.error().message());
        } else if (*group != groups[0] && *group != groups[1]) {
          fail("read " + *group);
        }
        ++ops;
      }
    });
  }
  for (int r = 0; r < 40; ++r) {
    // After each replacement the main thread must read the group of the file just installed.
    ASSERT_TRUE(ReplaceDatabase(live, sources[r % 2], NoCopy));
    EXPECT_EQ(Outcome(GetPropertyItem("net.core.somaxconn")), "ok " + groups[r % 2]);
  }
  stop = true;
  for (auto& w : workers) w.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_GT(ops.load(), 0);
  // orveld.db is the file SetUp built; nothing else may be left in the directory by forty
  // replacements.
  EXPECT_EQ(Listing(dir_), "a.db b.db live.db orveld.db");
}

}  // namespace
}  // namespace orveld::sqlstore
