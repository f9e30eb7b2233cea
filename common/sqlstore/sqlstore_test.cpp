#include "common/sqlstore/sqlstore.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace orveld::sqlstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A plain connection of the test's own, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " in " << sql;
    sqlite3_free(err);
  }

  // Rows of the query, columns joined by ":", rows by ",".
  std::string Rows(const std::string& sql) {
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
  void TearDown() override {
    globalEngine.Store(nullptr);
    fs::remove_all(dir_);
  }

  std::string Raw(const std::string& sql) { return RawDb(path_).Rows(sql); }
  void RawExec(const std::string& sql) { RawDb(path_).Exec(sql); }

  // Which classes are active and how many rows were updated so far.
  std::string State() {
    return fmt::format("active=[{}] updates={}", Raw("SELECT class FROM class_profile WHERE active = 1"),
                       Raw("SELECT count(*) FROM audit"));
  }

  std::string dir_;
  std::string path_;
};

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

std::string Classes(const std::vector<ClassProfile>& rows) {
  std::string out;
  for (const auto& r : rows) out += fmt::format("{}{}:{}:{}", out.empty() ? "" : ",", r.Class, r.ProfileType, r.Active);
  return out;
}

std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

TEST_F(SqlstoreTest, Operations) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  auto classes = [](bool active, std::string cls) {
    GetClass q{active, std::move(cls), {{"stale", "", false}}};
    auto r = GetClasses(q);
    return r ? Classes(q.Result) : Outcome(r);
  };
  const Case cases[] = {
      {"all classes", [&] { return classes(false, ""); }, "default:default:false,web:web,tcp:true,db:mysql:false"},
      {"active only", [&] { return classes(true, ""); }, "web:web,tcp:true"},
      {"class only", [&] { return classes(false, "db"); }, "db:mysql:false"},
      {"active and class, active", [&] { return classes(true, "web"); }, "web:web,tcp:true"},
      {"active and class, inactive", [&] { return classes(true, "db"); }, ""},
      {"filter value is bound, not spliced", [&] { return classes(false, "x' OR '1'='1"); }, ""},

      {"activate the active class writes nothing", [&] { return Join({Outcome(ActiveProfile("web")), State()}); },
       "ok active=[web] updates=0"},
      {"activate trims blanks", [&] { return Join({Outcome(ActiveProfile("  db  ")), State()}); },
       "ok active=[db] updates=2"},
      {"activate keeps a tab as part of the name", [&] { return Join({Outcome(ActiveProfile("\tdb")), State()}); },
       "err: Profile does not exist active=[web] updates=0"},
      {"activate unknown class keeps the active one",
       [&] { return Join({Outcome(ActiveProfile("nosuch")), State()}); },
       "err: Profile does not exist active=[web] updates=0"},
      {"activate empty name with nothing active",
       [&] { return Join({Outcome(InActiveProfile()), Outcome(ActiveProfile("")), State()}); },
       "ok ok active=[] updates=1"},
      {"activate with nothing active",
       [&] { return Join({Outcome(InActiveProfile()), Outcome(ActiveProfile("default")), State()}); },
       "ok ok active=[default] updates=2"},
      {"activate repairs two active rows",
       [&] {
         RawExec("UPDATE class_profile SET active = 1 WHERE class = 'default'; DELETE FROM audit;");
         return Join({Outcome(ActiveProfile("db")), State()});
       },
       "ok active=[db] updates=3"},
      {"inactivate twice", [&] { return Join({Outcome(InActiveProfile()), Outcome(InActiveProfile()), State()}); },
       "ok ok active=[] updates=1"},

      {"property item, first of two rows", [&] { return Outcome(GetPropertyItem("vm.swappiness")); }, "ok memory"},
      {"property item missing", [&] { return Outcome(GetPropertyItem("vm.nosuch")); }, "err: property is not exist"},

      {"exists", [&] {
         return Join({Outcome(ExistWorkloadType("web")), Outcome(ExistWorkloadType("db")),
                      Outcome(ExistProfileName("db")), Outcome(ExistProfileName("mine"))});
       },
       "true false true false"},

      {"class apps insert, filter, delete",
       [&] {
         std::string out = Outcome(InsertClassApps({"new", "a,b", "mem=1", true}));
         GetClassApp q{"new", {}};
         out += " " + Outcome(GetClassApps(q));
         for (const auto& r : q.Result) out += fmt::format(" {}:{}:{}:{}", r.Class, r.Apps, r.ResourceLimit, r.Deletable);
         GetClassApp all{"", {}};
         (void)GetClassApps(all);
         out += fmt::format(" all={}", all.Result.size());
         out += " " + Join({Outcome(DeleteClassApps("new")), Raw("SELECT count(*) FROM class_apps")});
         return out;
       },
       "ok ok new:a,b:mem=1:true all=3 ok 2"},
      {"class profile insert and delete",
       [&] {
         std::string out = Outcome(InsertClassProfile({"new", "a,b", false}));
         out += " " + Raw("SELECT * FROM class_profile WHERE class = 'new'");
         return Join({out, Outcome(DeleteClassProfile("new")), Raw("SELECT count(*) FROM class_profile")});
       },
       "ok new:a,b:0 ok 3"},
      {"deleting missing keys succeeds",
       [&] {
         return Join({Outcome(DelProfileLogByID(999)), Outcome(DeleteClassApps("nosuch")),
                      Outcome(DeleteClassProfile("nosuch")),
                      Raw("SELECT (SELECT count(*) FROM profile_log) || (SELECT count(*) FROM class_apps) || "
                          "(SELECT count(*) FROM class_profile)")});
       },
       "ok ok ok 123"},

      {"rules by class in id order",
       [&] {
         GetRuleTuned q{"web", {}};
         std::string out = Outcome(GetRuleTuneds(q));
         for (const auto& r : q.Result)
           out += fmt::format(" {}:{}:{}:{}:{}:{}:{}:{}", r.ID, r.Name, r.Class, r.Expression, r.Action,
                              r.OppositeAction, r.Monitor, r.Field);
         GetRuleTuned all{"", {}};
         (void)GetRuleTuneds(all);
         return out + fmt::format(" all={}", all.Result.size());
       },
       "ok 1:r1:web:a > 1:x=1:x=0:PERF.STAT:IPC 3:r3:web:c > 1:z=1:z=0:NET.STAT:rxkBs all=3"},
      {"collections",
       [&] {
         auto rows = GetCollections();
         if (!rows) return Outcome(rows);
         std::string out;
         for (const auto& r : *rows) out += fmt::format("{}:{}:{}:{}:{} ", r.ID, r.Name, r.Module, r.Purpose, r.Metrics);
         return out;
       },
       "1:cpu:CPU:STAT:usr;sys 2:net:NET:STAT:--nic={network} "},
      {"schedule rows", [&] {
         auto rows = GetSchedule();
         return rows.size() == 1 ? fmt::format("{}:{}:{}", rows[0].ID, rows[0].Type, rows[0].Strategy) : "bad";
       },
       "1:numa:numaaware"},
      {"schedule without its table is empty",
       [&] {
         RawExec("DROP TABLE schedule");
         return fmt::format("{}", GetSchedule().size());
       },
       "0"},

      {"profile log: read back, assigned and explicit ids, UTC text",
       [&] {
         // 2020-03-04 01:30 at UTC+8.
         const auto when = Utc(2020, 3, 4, 1, 30, 0) - 8h;
         std::string out = Outcome(InsertProfileLog({0, "db", "[s]\nk=v", "/bak/6", when}));
         out += Outcome(InsertProfileLog({42, "web", "", "/bak/42", when + 1500ms}));
         out += " " + Raw("SELECT id, timestamp FROM profile_log");
         auto logs = GetProfileLogs();
         if (!logs) return out + " " + Outcome(logs);
         for (const auto& l : *logs) {
           out += fmt::format(" {}|{}|{}|{}|{}", l.ID, l.ProfileID, l.Context, l.BackupPath,
                              (l.Timestamp - Utc(2020, 3, 3, 0, 0, 0)) / 1s);
         }
         return out;
       },
       "okok 5:2020-03-04 05:06:07,6:2020-03-03 17:30:00,42:2020-03-03 17:30:01"
       " 5|web|[sysctl]\nvm.swappiness=60|/bak/5|104767"
       " 6|db|[s]\nk=v|/bak/6|63000 42|web||/bak/42|63001"},
      {"profile log with an unreadable timestamp",
       [&] {
         RawExec("UPDATE profile_log SET timestamp = '2020-03-04T05:06:07'");
         return Outcome(GetProfileLogs());
       },
       "err: invalid timestamp \"2020-03-04T05:06:07\" in profile_log"},

      {"missing table", [&] { RawExec("DROP TABLE tuned_item"); return Outcome(GetPropertyItem("vm.swappiness")); },
       "err: no such table: tuned_item"},
      {"missing column",
       [&] {
         RawExec("ALTER TABLE class_apps DROP COLUMN resource_limit");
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
    TearDown();
    SetUp();
    EXPECT_EQ(c.run(), c.want);
  }
}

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
  globalEngine.Store(nullptr);
  GetClass q;
  EXPECT_EQ(Outcome(GetClasses(q)), "err: database is not open");
  EXPECT_EQ(Outcome(ActiveProfile("web")), "err: database is not open");
  EXPECT_TRUE(GetSchedule().empty());
}

TEST_F(SqlstoreTest, InitCreatesTheDirectoryAndOpensTheFile) {
  const std::string dir = dir_ + "/var/lib/orveld";
  Sqlstore store;
  ASSERT_TRUE(store.Init(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);  // 0750 less the creation mask
  EXPECT_EQ(store.engine, globalEngine.Load());
  EXPECT_EQ(Outcome(GetPropertyItem("x")), "err: no such table: tuned_item");
  EXPECT_TRUE(fs::exists(dir + "/orveld.db"));

  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  Sqlstore blocked;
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
            if (q.Result.size() > 1) ++failures;
            break;
          }
          case 1: check(GetPropertyItem("vm.swappiness")); break;
          case 2: check(ActiveProfile(kClasses[(t + i) % 3])); break;
          case 3: {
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
  for (int r = 0; r < 200; ++r) {
    ASSERT_TRUE(Reload(path_));
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  for (auto& w : workers) w.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(ops.load(), 0);
  EXPECT_EQ(Raw("SELECT count(*) FROM class_profile WHERE active = 1"), "1");
  EXPECT_EQ(Raw("SELECT count(*) FROM profile_log"), "1");
}

}  // namespace
}  // namespace orveld::sqlstore
