/*
 * Tests the four changing handlers against a private temporary directory holding a profiles root,
 * an SQLite database built from the source tree's schema and rows, and an upgrade directory. SetUp
 * loads that database into the global store, which the handlers' sqlstore calls then use, and
 * TearDown clears the store and removes the directory. Locality is decided by an injected check
 * over a fixed address list, so the peer strings alone choose between served and refused. Results
 * are read back through the store (AppRows, ProfileRows), the filesystem (Files, ReadAll) and
 * captured logs. Most tests check both the reply and that nothing else changed.
 */
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "common/base/format.h"
#include "common/log/log_capture_testing.h"
#include "common/log/log.h"
#include "common/sqlstore/file_size_limit_testing.h"
#include "common/sqlstore/sqlstore.h"
#include "common/utils/locality.h"
#include "modules/server/profile/handlers.h"

namespace orveld::profilesvc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// kLocalPeer is the host's own address. kRemotePeer lies in the same /24 but is not listed as an
// address of the host, so it is refused: locality is decided by the host's addresses, not by its
// subnet.
constexpr const char* kLocalPeer = "ipv4:10.203.0.1:40494";
constexpr const char* kRemotePeer = "ipv4:10.203.0.2:40494";

// The file is read in binary so database files can be compared byte for byte.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parent directories are made first, so a profile or a blocking file can be planted at any depth.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses the same clock and unit as the copy name in HandleUpgradeProfile, so a copy's stamp can be
// bracketed between two calls.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A private profiles root, database and upgrade directory; the TCP locality
// check runs for a host whose addresses are 127.0.0.1 and 10.203.0.1, by
// address alone (as with mutual TLS).
class HandlerDefineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "handler_define_test_XXXXXX";
    // mkdtemp gives each test its own directory. A failed assertion in SetUp stops the test before
    // any handler runs.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    env_.profiles_root = dir_ + "/profiles";
    env_.database_file = dir_ + "/lib/orveld.db";
    env_.upgrade_dir = dir_ + "/run/orveld";
    // RequireLocal calls this instead of the configured check, so the tests do not depend on the
    // machine's interfaces or settings.
    env_.is_local = [](std::string_view peer) {
      return utils::CheckRpcIsLocalAddr(peer, "tcp", [] {
        return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1/8", "10.203.0.1/24"});
      }, utils::CallerTrust(true));
    };
    fs::create_directories(env_.profiles_root);
    fs::create_directories(dir_ + "/lib");
    MakeDatabase(env_.database_file);
    // From here on, every sqlstore call in the handlers and helpers goes to this file.
    ASSERT_TRUE(sqlstore::Reload(env_.database_file));

    // The Debug level is needed for the "Begin to upgrade profiles" message to be captured.
    log::SetLevel(log::Level::Debug);
    logs_.Start();
  }
  void TearDown() override {
    log::ResetForTesting();
    // Clearing the global store drops its handle on the database before the directory is removed,
    // so the next test's Reload starts from nothing.
    sqlstore::globalEngine.Store(nullptr);
    fs::remove_all(dir_);
  }

  // Uses a separate sqlite connection, not the store, to build or alter database files directly.
  static void Sql(const std::string& db, const std::string& statements) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }
  static void MakeDatabase(const std::string& db) {
    // ORVELD_SOURCE_DIR must be defined by the build. The schema is applied first so the rows have
    // tables to go into.
    Sql(db, ReadAll(std::string(ORVELD_SOURCE_DIR) + "/data/schema.sql"));
    Sql(db, ReadAll(std::string(ORVELD_SOURCE_DIR) + "/data/rows.sql"));
  }
  // A fresh delivered database whose "web" class has these apps. Variants
  // with apps of one length are built by the same steps, so their headers
  // are equal.
  static void MakeVariant(const std::string& db, const std::string& apps) {
    fs::remove(db);
    MakeDatabase(db);
    // Only the apps value of class "web" differs between variants.
    Sql(db, "UPDATE class_apps SET apps = '" + apps + "' WHERE class = 'web'");
  }

  // Rows of class_apps and class_profile for a class, as "apps|limit|deletable"
  // and "profile_type|active".
  static std::vector<std::string> AppRows(const std::string& cls) {
    // Reads through the store, so after an upgrade it shows what the store now serves, not what
    // the file on disk holds.
    sqlstore::GetClassApp q{.Class = cls, .Result = {}};
    EXPECT_TRUE(sqlstore::GetClassApps(q));
    std::vector<std::string> out;
    for (const auto& r : q.Result) out.push_back(r.Apps + "|" + r.ResourceLimit + "|" + (r.Deletable ? "1" : "0"));
    return out;
  }
  static std::vector<std::string> ProfileRows(const std::string& cls) {
    sqlstore::GetClass q{.Active = false, .Class = cls, .Result = {}};
    EXPECT_TRUE(sqlstore::GetClasses(q));
    std::vector<std::string> out;
    for (const auto& r : q.Result) out.push_back(r.ProfileType + "|" + (r.Active ? "1" : "0"));
    return out;
  }

  // Every file below the profiles root, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(env_.profiles_root)) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), env_.profiles_root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Profile(const std::string& rel) const { return env_.profiles_root + "/" + rel; }

  Result<::profile::Ack> Define(const std::string& service, const std::string& app, const std::string& scenario,
                                const std::string& content = "[main]\n", const char* peer = kLocalPeer) {
    ::profile::DefineMessage req;
    req.set_servicetype(service);
    req.set_applicationname(app);
    req.set_scenarioname(scenario);
    req.set_content(content);
    return HandleDefine(peer, req, env_);
  }
  static ::profile::ProfileInfo Info(const std::string& name, const std::string& content = "") {
    ::profile::ProfileInfo req;
    req.set_name(name);
    req.set_content(content);
    return req;
  }
  // Each record sent is kept as "name|status|description", and the sink reports every send as
  // accepted. With no result pointer the call is expected to succeed, and otherwise the caller
  // checks the result.
  std::vector<std::string> Upgrade(const std::string& new_file, Result<>* result = nullptr,
                                   const char* peer = kLocalPeer) {
    std::vector<std::string> records;
    AckSink sink([&](const ::profile::AckCheck& m) {
      records.push_back(m.name() + "|" + m.status() + "|" + m.description());
      return true;
    });
    Result<> r = HandleUpgradeProfile(Info(new_file), peer, sink, env_);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    return records;
  }

  bool Logged(const std::string& text) { return logs_.Logged(text); }

  std::string dir_;
  HandlerEnv env_;
  log::LogCapture logs_;
};

// ---- locality -------------------------------------------------------------------

class HandlerDefineLocality : public HandlerDefineTest {};

// Every handler is called from a remote address and from the IPv6 loopback, which is not in the
// list, and must give its own refusal. An empty peer must give the locality check's own error.
// Afterwards the database bytes, files, rows and log are as before.
TEST_F(HandlerDefineLocality, RemoteCallersAreRefusedAndNothingChanges) {
  Write(Profile("web/http.conf"), "old");
  // A deletable row that Delete would remove if the call were served.
  sqlstore::InsertClassApps({"own", "own", "", true});
  const std::string db_before = ReadAll(env_.database_file);

  struct Case {
    const char* method;
    std::function<Result<>(const char* peer)> call;
    const char* refusal;
  } cases[] = {
      {"UpgradeProfile",
       [&](const char* peer) {
         Result<> r;
         // A refused upgrade sends no record at all.
         EXPECT_THAT(Upgrade(dir_ + "/new.db", &r, peer), IsEmpty());
         return r;
       },
       "the upgrade command can not be remotely operated"},
      {"Define",
       [&](const char* peer) -> Result<> {
         auto r = Define("web", "nginx", "default", "x", peer);
         if (!r) return Err(r.error());
         return {};
       },
       "the define command can not be remotely operated"},
      {"Delete",
       [&](const char* peer) -> Result<> {
         auto r = HandleDelete(peer, Info("own"), env_);
         if (!r) return Err(r.error());
         return {};
       },
       "the undefine command can not be remotely operated"},
      {"Update",
       [&](const char* peer) -> Result<> {
         auto r = HandleUpdate(peer, Info("web-http", "new"), env_);
         if (!r) return Err(r.error());
         return {};
       },
       "the update command can not be remotely operated"},
  };
  // A replacement file exists, so a served upgrade would have something to install.
  Write(dir_ + "/new.db", "replacement");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    for (const char* peer : {kRemotePeer, "ipv6:%5B::1%5D:44184"}) {
      SCOPED_TRACE(peer);
      Result<> r = c.call(peer);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
    // An empty peer cannot be judged, so the check's error comes back in place of the refusal.
    Result<> r = c.call("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to get rpc client ip");
  }
  EXPECT_EQ(ReadAll(env_.database_file), db_before);
  // The upgrade directory is made only after the locality check, so its absence shows that no
  // refused upgrade got that far.
  EXPECT_FALSE(fs::exists(env_.upgrade_dir));
  EXPECT_EQ(Files(), std::vector<std::string>{"web/http.conf"});
  EXPECT_EQ(ReadAll(Profile("web/http.conf")), "old");
  EXPECT_THAT(AppRows("own"), ElementsAre("own||1"));
  EXPECT_THAT(AppRows("web-nginx-default"), IsEmpty());
  EXPECT_FALSE(Logged("Begin to upgrade profiles"));
}

// The loopback address and the IPv4-mapped IPv6 form of the host's address both count as local.
// Each call writes the peer string, so each write can be told apart.
TEST_F(HandlerDefineLocality, CallersOnThisHostAreServed) {
  Write(Profile("web/http.conf"), "old");
  for (const char* peer : {kLocalPeer, "ipv4:127.0.0.1:1", "ipv6:%5B::ffff:10.203.0.1%5D:9"}) {
    SCOPED_TRACE(peer);
    auto r = HandleUpdate(peer, Info("web-http", peer), env_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), "OK");
    EXPECT_EQ(ReadAll(Profile("web/http.conf")), peer);
  }
}

// ---- UpgradeProfile -----------------------------------------------------------------

class HandlerDefineUpgrade : public HandlerDefineTest {};

TEST_F(HandlerDefineUpgrade, ReplacesTheDatabaseKeepsACopyAndReloads) {
  const std::string old_bytes = ReadAll(env_.database_file);
  const std::string new_db = dir_ + "/new.db";
  // The new file holds only a class_apps table with the row "upgraded".
  Sql(new_db, "CREATE TABLE class_apps (class TEXT, apps TEXT, resource_limit TEXT, deletable BOOLEAN);"
              "INSERT INTO class_apps VALUES ('upgraded', 'x', '', 1);");
  // The new file is smaller, so a replacement that wrote over the old file without truncating it
  // would leave a tail and fail the byte comparison below.
  ASSERT_LT(fs::file_size(new_db), old_bytes.size());

  const auto before = NowSeconds();
  EXPECT_THAT(Upgrade(new_db), ElementsAre("upgrade success|SUCCESS|"));
  const auto after = NowSeconds();

  EXPECT_TRUE(ReadAll(env_.database_file) == ReadAll(new_db));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(env_.upgrade_dir)) copies.push_back(e.path().filename().string());
  ASSERT_EQ(copies.size(), 1u);
  const auto stamp = std::stoll(copies[0]);
  EXPECT_TRUE(before <= stamp && stamp <= after) << copies[0];
  // The file name must be exactly the decimal seconds followed by ".db", with nothing else added.
  EXPECT_EQ(copies[0], std::to_string(stamp) + ".db");
  EXPECT_EQ(ReadAll(env_.upgrade_dir + "/" + copies[0]), old_bytes);
  // This expects mode 0750 on the directory the handler made, assuming the umask keeps those bits.
  EXPECT_EQ(fs::status(env_.upgrade_dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The store now answers from the new file.
  EXPECT_THAT(AppRows("upgraded"), ElementsAre("x||1"));
  // Class "web" is gone because the new file has no such row.
  EXPECT_THAT(AppRows("web"), IsEmpty());
  EXPECT_TRUE(Logged("Begin to upgrade profiles"));
}

// Each unusable input gives exactly one FAILED record with its reason, while the old database file
// and the rows the store serves stay unchanged.
TEST_F(HandlerDefineUpgrade, RefusesWhatIsNotADatabaseFileAndKeepsServing) {
  const std::string old_bytes = ReadAll(env_.database_file);
  Write(dir_ + "/text", "not a db");
  // A file that starts with the SQLite header but is garbage after it, so it passes a header check
  // and fails only when it is opened as a database.
  Write(dir_ + "/bad.db", std::string("SQLite format 3\0", 16) + std::string(4096, 'x'));
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir_, dir_ + " is not a regular file"},
      {dir_ + "/text", dir_ + "/text is not an SQLite database"},
      {dir_ + "/bad.db", "failed to connect to database: file is not a database"},
  };
  for (const auto& [file, refusal] : cases) {
    SCOPED_TRACE(file);
    std::vector<std::string> records;
    {
      // A copy that read the device would end here rather than at a full disk.
      sqlstore::ScopedFileSizeLimit limit(64 << 20);
      records = Upgrade(file);
    }
    EXPECT_THAT(records, ElementsAre(refusal + "|FAILED|"));
    EXPECT_TRUE(ReadAll(env_.database_file) == old_bytes);
    EXPECT_THAT(AppRows("web"), ElementsAre("http servers, reverse proxies, api gateways|network|0"));
  }
  // The lib directory must still hold only the database file after the refused replacements.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/lib"), fs::directory_iterator()), 1);
}

// The two files differ in one value of one length only, so their headers are
// equal: pages the store read from the old file must not be served after.
TEST_F(HandlerDefineUpgrade, SameSchemaReplacementIsServedAfterSuccess) {
  const std::string new_db = dir_ + "/new.db";
  MakeVariant(env_.database_file, "apps of the old file");
  MakeVariant(new_db, "apps of the new file");
  // The first 100 bytes, the SQLite header, are equal in both files, so the store cannot tell the
  // files apart by their header.
  ASSERT_EQ(ReadAll(env_.database_file).substr(0, 100), ReadAll(new_db).substr(0, 100));
  ASSERT_TRUE(sqlstore::Reload(env_.database_file));
  EXPECT_THAT(AppRows("web"), ElementsAre("apps of the old file|network|0"));

  EXPECT_THAT(Upgrade(new_db), ElementsAre("upgrade success|SUCCESS|"));
  EXPECT_THAT(AppRows("web"), ElementsAre("apps of the new file|network|0"));
  // Define writes to the live database file, not to new_db, so the two files differ afterwards.
  ASSERT_TRUE(Define("web", "nginx", "default"));
  EXPECT_TRUE(ReadAll(env_.database_file) != ReadAll(new_db));
  // Dropping the store and reopening from disk shows that the live file holds both the upgraded
  // apps and the defined row.
  sqlstore::globalEngine.Store(nullptr);
  ASSERT_TRUE(sqlstore::Reload(env_.database_file));
  EXPECT_THAT(AppRows("web"), ElementsAre("apps of the new file|network|0"));
  EXPECT_THAT(AppRows("web-nginx-default"), ElementsAre("web-nginx-default||1"));
}

// Calls that use the database while upgrades run see the old file or the new
// one, never a failure; after each upgrade the new file is served.
TEST_F(HandlerDefineUpgrade, QueriesDuringUpgradesSeeTheOldOrTheNewDatabase) {
  // The live database starts with b's content, and the upgrades alternate between a and b.
  const std::string files[] = {dir_ + "/a.db", dir_ + "/b.db"};
  const std::string apps[] = {"apps of the file a", "apps of the file b"};
  MakeVariant(files[0], apps[0]);
  MakeVariant(files[1], apps[1]);
  MakeVariant(env_.database_file, apps[1]);
  ASSERT_TRUE(sqlstore::Reload(env_.database_file));
  std::atomic<bool> stop{false};
  // Each reader writes only its own slot, and the slots are read only after join.
  std::vector<std::string> errors(4);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // A reader stops at its first error, so the first failure it saw is what gets reported.
      while (!stop.load() && errors[t].empty()) {
        sqlstore::GetClassApp q{.Class = "web", .Result = {}};
        auto r = sqlstore::GetClassApps(q);
        if (!r) {
          errors[t] = r.error().message();
        } else if (q.Result.size() != 1 || (q.Result[0].Apps != apps[0] && q.Result[0].Apps != apps[1])) {
          errors[t] = fmt::format("{} rows, first {}", q.Result.size(), q.Result.empty() ? "" : q.Result[0].Apps);
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // i % 2 alternates a and b, and after each call the store must answer with the file just
    // installed.
    EXPECT_THAT(Upgrade(files[i % 2]), ElementsAre("upgrade success|SUCCESS|"));
    EXPECT_THAT(AppRows("web"), ElementsAre(apps[i % 2] + "|network|0"));
  }
  stop = true;
  for (auto& r : readers) r.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST_F(HandlerDefineUpgrade, FailedCopyIsOneFailedRecordAndSuccess) {
  const std::string old_bytes = ReadAll(env_.database_file);
  const std::string missing = dir_ + "/missing.db";
  EXPECT_THAT(Upgrade(missing), ElementsAre("open " + missing + ": No such file or directory|FAILED|"));
  EXPECT_TRUE(ReadAll(env_.database_file) == old_bytes);
  // One entry exists: the copy of the old database is still made, though the new file cannot be
  // opened.
  EXPECT_EQ(std::distance(fs::directory_iterator(env_.upgrade_dir), fs::directory_iterator()), 1);
  EXPECT_THAT(AppRows("web"), ElementsAre("http servers, reverse proxies, api gateways|network|0"));

  // Without a database file to save, the new file is not copied either.
  Write(dir_ + "/new.db", "new");
  // With the live database gone, the error names the database file, and the new file is not
  // installed in its place.
  fs::remove(env_.database_file);
  EXPECT_THAT(Upgrade(dir_ + "/new.db"),
              ElementsAre("open " + env_.database_file + ": No such file or directory|FAILED|"));
  EXPECT_FALSE(fs::exists(env_.database_file));
}

TEST_F(HandlerDefineUpgrade, UpgradeDirectoryThatCannotBeMadeEndsTheCallUnsent) {
  // A plain file at run makes creating run/orveld fail. The call then returns an error with no
  // record, and the database is untouched.
  Write(dir_ + "/run", "a file where the directory's parent should be");
  const std::string old_bytes = ReadAll(env_.database_file);
  Write(dir_ + "/new.db", "new");
  Result<> r;
  EXPECT_THAT(Upgrade(dir_ + "/new.db", &r), IsEmpty());
  EXPECT_FALSE(r);
  EXPECT_TRUE(ReadAll(env_.database_file) == old_bytes);
}

TEST_F(HandlerDefineUpgrade, TwoUpgradesInOneSecondShareTheCopy) {
  MakeVariant(dir_ + "/first", "apps of the first");
  MakeVariant(dir_ + "/second", "apps of the second");
  // Retried when the two calls straddle a second boundary.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(env_.upgrade_dir);
    const auto before = NowSeconds();
    Upgrade(dir_ + "/first");
    Upgrade(dir_ + "/second");
    // If the clock moved to a new second, the two upgrades may have used different names, so the
    // attempt is discarded.
    if (NowSeconds() != before) continue;
    const std::string copy = env_.upgrade_dir + "/" + std::to_string(before) + ".db";
    // The single copy holds what the second upgrade replaced, that is, the content of first.
    EXPECT_TRUE(ReadAll(copy) == ReadAll(dir_ + "/first"));
    EXPECT_EQ(std::distance(fs::directory_iterator(env_.upgrade_dir), fs::directory_iterator()), 1);
    EXPECT_TRUE(ReadAll(env_.database_file) == ReadAll(dir_ + "/second"));
    return;
  }
  GTEST_SKIP() << "every attempt crossed a second boundary";
}

// The copy's name (the second it is made) is known to anyone: in an upgrade
// directory that others may write, a symbolic or a hard link that another
// account plants at that name is not written through, and the copy is a new
// file of the daemon's own.
TEST_F(HandlerDefineUpgrade, LinksPlantedAtTheCopyNameAreNotWrittenThrough) {
  // Changing owners and running commands as another account need root.
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another account needs root";
  // The numeric id of the other account that plants the links.
  constexpr uid_t kOther = 65534;
  const std::string new_db = dir_ + "/new.db";
  MakeVariant(new_db, "upgraded apps");
  fs::create_directories(env_.upgrade_dir);
  // The parent directories are made traversable for the other account, and the upgrade directory
  // writable by anyone.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(env_.upgrade_dir.c_str(), 0777), 0);
  // A file of root's that a symbolic link may name, and one of the other
  // account's own that it may link hard (protected hard links allow that).
  const std::string roots = dir_ + "/roots-file";
  const std::string others = dir_ + "/others-file";
  Write(roots, "root's own bytes\n");
  Write(others, "the other account's bytes\n");
  ASSERT_EQ(::chown(others.c_str(), kOther, kOther), 0);

  const struct {
    const char* name;
    const char* ln;
    std::string victim;
  } cases[] = {{"symbolic link", "ln -s", roots}, {"hard link", "ln", others}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(env_.upgrade_dir)) fs::remove(e.path());
    const auto planted = NowSeconds();
    // As the other account, this plants a link at every copy name from the current second to 30
    // seconds later, so whichever second the upgrade uses is already taken.
    const std::string plant = fmt::format(
        "setpriv --reuid={0} --regid={0} --clear-groups sh -c 'for s in $(seq {1} {2}); do {3} {4} {5}/$s.db; done'",
        kOther, planted, planted + 30, c.ln, c.victim, env_.upgrade_dir);
    ASSERT_EQ(std::system(plant.c_str()), 0) << plant;
    const std::string victim_bytes = ReadAll(c.victim);
    const std::string old_bytes = ReadAll(env_.database_file);

    EXPECT_THAT(Upgrade(new_db), ElementsAre("upgrade success|SUCCESS|"));
    const auto done = NowSeconds();
    // The upgrade must finish inside the planted window, or its copy's name was never planted.
    ASSERT_LE(done, planted + 30);

    EXPECT_TRUE(ReadAll(c.victim) == victim_bytes) << "the victim file was written through";
    bool found = false;
    // Within the window, the real copy is the only regular file with one link: planted symbolic
    // links fail S_ISREG and planted hard links have two links.
    for (auto stamp = planted; stamp <= done; ++stamp) {
      const std::string copy = fmt::format("{}/{}.db", env_.upgrade_dir, stamp);
      struct stat st {};
      if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
      found = true;
      EXPECT_EQ(st.st_uid, 0u);
      // The umask can only be read by setting it, so it is set to 0 and restored at once. The copy
      // must have mode 0640 less the umask.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(st.st_mode & 07777, 0640u & ~mask);
      EXPECT_TRUE(ReadAll(copy) == old_bytes);
    }
    EXPECT_TRUE(found) << "no copy of the replaced database";
    EXPECT_TRUE(ReadAll(env_.database_file) == ReadAll(new_db));
  }
}

// ---- Define ----------------------------------------------------------------------

class HandlerDefineDefine : public HandlerDefineTest {};

// A first Define makes both rows and a file of mode 0600. A second Define gets the "already exist"
// status and changes neither the file nor the rows.
TEST_F(HandlerDefineDefine, CreatesRowsAndFileThenReportsTheExistingFile) {
  auto r = Define("web", "nginx", "default", "[main]\ninclude = web-http\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), "OK");
  EXPECT_THAT(AppRows("web-nginx-default"), ElementsAre("web-nginx-default||1"));
  EXPECT_THAT(ProfileRows("web-nginx-default"), ElementsAre("web-nginx-default|0"));
  EXPECT_EQ(ReadAll(Profile("web/nginx/default.conf")), "[main]\ninclude = web-http\n");
  EXPECT_EQ(fs::status(Profile("web/nginx/default.conf")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  r = Define("web", "nginx", "default", "other");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), "web-nginx-default is already exist");
  EXPECT_EQ(ReadAll(Profile("web/nginx/default.conf")), "[main]\ninclude = web-http\n");
  EXPECT_THAT(AppRows("web-nginx-default"), ElementsAre("web-nginx-default||1"));
  EXPECT_THAT(ProfileRows("web-nginx-default"), ElementsAre("web-nginx-default|0"));
}

TEST_F(HandlerDefineDefine, ExistingRowsAreKeptAndOnlyTheFileIsWritten) {
  // Rows with other values already exist. Define must keep them and write only the file.
  ASSERT_TRUE(sqlstore::InsertClassApps({"db-pg-oltp", "postgres", "io", false}));
  ASSERT_TRUE(sqlstore::InsertClassProfile({"db-pg-oltp", "database-oltp", true}));
  auto r = Define("db", "pg", "oltp", "text");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), "OK");
  EXPECT_THAT(AppRows("db-pg-oltp"), ElementsAre("postgres|io|0"));
  EXPECT_THAT(ProfileRows("db-pg-oltp"), ElementsAre("database-oltp|1"));
  EXPECT_EQ(Files(), std::vector<std::string>{"db/pg/oltp.conf"});
}

// The cases are dot names, empty parts, a slash, a path with "..", and an embedded NUL byte. Each
// must fail before any row or directory is made, so the profiles root stays empty.
TEST_F(HandlerDefineDefine, NamesThatAreNotSinglePathElementsAreRefused) {
  struct Case {
    std::string service, app, scenario;
  } cases[] = {
      {"web", "nginx", ".."}, {"web", "nginx", "."},   {"", "nginx", "default"}, {"web", "", "default"},
      {"web", "nginx", ""},   {"a/b", "nginx", "x"},   {"web", "..", "x"},       {"web", "ng/../..", "x"},
      {"web", "nginx", std::string("de\0f", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "|" + c.app + "|" + c.scenario);
    auto r = Define(c.service, c.app, c.scenario);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("single, non-empty path element"));
    const std::string name = c.service + "-" + c.app + "-" + c.scenario;
    EXPECT_THAT(AppRows(name), IsEmpty());
    EXPECT_THAT(ProfileRows(name), IsEmpty());
  }
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(env_.profiles_root));
}

TEST_F(HandlerDefineDefine, UnwritableFileIsLoggedAndTheRowsStay) {
  // The scenario's file name is taken by a directory.
  fs::create_directories(Profile("web/nginx/busy.conf/inner"));
  auto r = Define("web", "nginx", "busy");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Logged(r.error().message()));
  EXPECT_THAT(AppRows("web-nginx-busy"), ElementsAre("web-nginx-busy||1"));
  EXPECT_THAT(ProfileRows("web-nginx-busy"), ElementsAre("web-nginx-busy|0"));

  // A file where the application's directory should be.
  Write(Profile("db/pg"), "");
  r = Define("db", "pg", "oltp");
  ASSERT_FALSE(r);
  EXPECT_THAT(AppRows("db-pg-oltp"), ElementsAre("db-pg-oltp||1"));
}

TEST_F(HandlerDefineDefine, DatabaseErrorEndsTheCallBeforeAnyFile) {
  // With the store closed, the first row lookup fails, so no directory or file is made.
  sqlstore::globalEngine.Store(nullptr);
  auto r = Define("web", "nginx", "default");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is not open");
  EXPECT_THAT(Files(), IsEmpty());
}

// ---- Delete ----------------------------------------------------------------------

class HandlerDefineDelete : public HandlerDefineTest {};

// The names cover a delivered non-deletable class, an unknown class with zero rows, a class with
// two rows, and an empty name. All of them get the status text and nothing is removed.
TEST_F(HandlerDefineDelete, OnlyASingleDeletableClassIsRemoved) {
  Write(Profile("web/http.conf"), "delivered");
  ASSERT_TRUE(sqlstore::InsertClassApps({"twice", "a", "", true}));
  ASSERT_TRUE(sqlstore::InsertClassApps({"twice", "b", "", true}));
  for (const char* name : {"web", "no-such-class", "twice", ""}) {
    SCOPED_TRACE(name);
    auto r = HandleDelete(kLocalPeer, Info(name), env_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), "only self defined type can be deleted");
  }
  EXPECT_THAT(AppRows("web"), ElementsAre("http servers, reverse proxies, api gateways|network|0"));
  EXPECT_THAT(ProfileRows("web"), ElementsAre("web-http|0"));
  EXPECT_THAT(AppRows("twice"), ElementsAre("a||1", "b||1"));
  EXPECT_EQ(Files(), std::vector<std::string>{"web/http.conf"});
}

TEST_F(HandlerDefineDelete, DefinedTypeLosesRowsAndFile) {
  Write(Profile("web/http.conf"), "delivered");
  ASSERT_TRUE(Define("web", "nginx", "default"));
  auto r = HandleDelete(kLocalPeer, Info("web-nginx-default"), env_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), "OK");
  EXPECT_THAT(AppRows("web-nginx-default"), IsEmpty());
  EXPECT_THAT(ProfileRows("web-nginx-default"), IsEmpty());
  EXPECT_EQ(Files(), std::vector<std::string>{"web/http.conf"});
  EXPECT_FALSE(Logged("delete item from"));
}

// One class has both rows but no file, and the other has only a class_apps row. Both replies are
// OK with all rows gone, and the missing file is only logged.
TEST_F(HandlerDefineDelete, MissingProfileRowOrFileIsLoggedAndStillOK) {
  ASSERT_TRUE(Define("web", "nginx", "default"));
  fs::remove(Profile("web/nginx/default.conf"));
  ASSERT_TRUE(sqlstore::InsertClassApps({"apps-only", "x", "", true}));

  for (const char* name : {"web-nginx-default", "apps-only"}) {
    SCOPED_TRACE(name);
    auto r = HandleDelete(kLocalPeer, Info(name), env_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), "OK");
    EXPECT_THAT(AppRows(name), IsEmpty());
    EXPECT_THAT(ProfileRows(name), IsEmpty());
  }
  EXPECT_TRUE(Logged("delete item from profile table failed profile web-nginx-default is not exist"));
  EXPECT_FALSE(Logged("delete item from class_profile table failed"));
}

// ---- Update ----------------------------------------------------------------------

class HandlerDefineUpdate : public HandlerDefineTest {};

TEST_F(HandlerDefineUpdate, RewritesAnExistingProfileOnly) {
  Write(Profile("web/http.conf"), "old");
  auto r = HandleUpdate(kLocalPeer, Info("web-http", "new text"), env_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status(), "OK");
  EXPECT_EQ(ReadAll(Profile("web/http.conf")), "new text");

  // Only the first name's message is checked. The others must merely fail and must not create
  // files.
  for (const char* name : {"web-nginx", "web", "a/b", ""}) {
    SCOPED_TRACE(name);
    r = HandleUpdate(kLocalPeer, Info(name, "x"), env_);
    ASSERT_FALSE(r);
    if (std::string_view(name) == "web-nginx") {
      EXPECT_EQ(r.error().message(), "profile web-nginx is not exist");
    }
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"web/http.conf"});
  EXPECT_EQ(ReadAll(Profile("web/http.conf")), "new text");
}

// ---- client names in error texts ----------------------------------------------------

class HandlerDefineLongNames : public HandlerDefineTest {};

TEST_F(HandlerDefineLongNames, AHugeNameGetsTheRealErrorWithTheNameCut) {
  // 1 << 20 is 1048576 bytes, the count that appears in the clipped text.
  const std::string huge(1 << 20, 'h');
  const std::string cut = std::string(kQuoteLimit, 'h') + "... (1048576 bytes)";
  // This row lets Delete pass its class checks and reach the missing-file log line.
  ASSERT_TRUE(sqlstore::InsertClassApps({huge, huge, "", true}));

  auto defined = Define("web", huge, "x");
  ASSERT_FALSE(defined);
  EXPECT_EQ(defined.error().message(), "invalid application name \"" + cut + "\": it is longer than 255 bytes");
  // 256 bytes is one more than NAME_MAX, so the name is refused before any row is written.
  defined = Define("web", std::string(256, 'a'), "x");
  EXPECT_FALSE(defined);
  EXPECT_THAT(AppRows("web-" + std::string(256, 'a') + "-x"), IsEmpty());
  // The longest name a directory can have is still served.
  defined = Define("web", std::string(255, 'a'), "x");
  ASSERT_TRUE(defined) << defined.error().message();
  EXPECT_EQ(defined->status(), "OK");

  auto updated = HandleUpdate(kLocalPeer, Info(huge, "x"), env_);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "profile " + cut + " is not exist");

  // Delete still answers OK with no file, and the log line carries the clipped name.
  auto deleted = HandleDelete(kLocalPeer, Info(huge), env_);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status(), "OK");
  EXPECT_TRUE(Logged("delete item from profile table failed profile " + cut + " is not exist"));
  EXPECT_THAT(AppRows(huge), IsEmpty());
}

}  // namespace
}  // namespace orveld::profilesvc
