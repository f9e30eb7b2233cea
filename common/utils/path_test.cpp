/*
 * Tests the path helpers in a fresh mkdtemp directory per test. It covers PathExist on missing
 * paths, links and sparse files around the size cap, directory creation with modes and errors, and
 * making and clearing private directories without following links. It also times
 * WaitForPyserviceAt against loopback sockets that listen, start listening late, or never do.
 */
#include "common/utils/path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orveld::utils {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "path_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Sparse(const std::string& name, off_t size) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    // ftruncate sets the size without writing data, so the 100 MiB cases stay cheap.
    EXPECT_EQ(ftruncate(fileno(f), size), 0);
    fclose(f);
    return path;
  }

  std::string dir_;
};

TEST_F(PathTest, PathExistCases) {
  // One file at exactly kMaxFileSize and one a byte over bracket the size check.
  const std::string limit = Sparse("limit.bin", 104857600);
  const std::string big = Sparse("big.bin", 104857601);
  fs::create_directories(dir_ + "/tree/sub");
  // The link to the big file fails naming the link's own base name, since PathExist names the path
  // it was given.
  fs::create_symlink(big, dir_ + "/link-to-big");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  const std::string size_error = "the size of big.bin exceeds the maximum value which is 104857600";

  struct Case {
    std::string path;
    bool exists;
    std::string error;
  } cases[] = {
      {dir_ + "/missing", false, ""},
      {dir_ + "/dangling", false, ""},
      {limit, true, ""},
      {big, true, size_error},
      {dir_ + "/link-to-big", true, "the size of link-to-big exceeds the maximum value which is 104857600"},
      {dir_ + "/tree", true, ""},
      {dir_ + "/tree/", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = PathExist(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.exists);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(PathTest, PathExistReportsLookupFailure) {
  const std::string file = Sparse("plain", 1);
  // stat through a regular file fails with ENOTDIR, not ENOENT, so this is an error rather than
  // false.
  auto r = PathExist(file + "/below");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stat " + file + "/below: not a directory");
}

TEST_F(PathTest, CreateDirMakesParentsWithMode) {
  // umask 0 makes the created modes exactly 0750. It is restored before any assertion, so a
  // failing ASSERT cannot leave it changed.
  const mode_t old_mask = umask(0);
  const std::string path = dir_ + "/a/b/c";
  auto r = CreateDir(path, 0750);
  umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const std::string& p : {dir_ + "/a", dir_ + "/a/b", path}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
  EXPECT_TRUE(CreateDir(path, 0750).has_value());
}

TEST_F(PathTest, CreateDirLeavesExistingFileAlone) {
  const std::string file = Sparse("regular", 3);
  ASSERT_TRUE(CreateDir(file, 0750).has_value());
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 3u);
}

TEST_F(PathTest, CreateDirFailsBelowAFile) {
  const std::string file = Sparse("regular", 1);
  // CreateDir's PathExist call already fails here with "stat ...: not a directory", so only the
  // reason is checked.
  auto r = CreateDir(file + "/sub", 0750);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

TEST_F(PathTest, PrivateDirIsMadeAndRemovedWithItsFiles) {
  auto made = MakePrivateDir(dir_, ".own-");
  ASSERT_TRUE(made) << made.error().message();
  const std::string name = fs::path(*made).filename().string();
  EXPECT_TRUE(IsPrivateDirName(name, ".own-")) << name;
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // mkdtemp creates the directory with mode 0700; lstat checks the entry itself.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto other = MakePrivateDir(dir_, ".own-");
  ASSERT_TRUE(other);
  EXPECT_NE(*made, *other);

  std::ofstream(*made + "/a") << "a";
  // A link to / inside must be unlinked as a link; the check below shows / survives.
  fs::create_symlink("/", *made + "/root-link");
  RemovePrivateDir(*made);
  EXPECT_FALSE(fs::exists(fs::symlink_status(*made)));
  EXPECT_TRUE(fs::exists("/")) << "the link inside was removed, not followed";
  // A missing parent makes mkdtemp fail.
  EXPECT_FALSE(MakePrivateDir(dir_ + "/nodir", ".own-"));
}

// What a killed daemon left below its run directory: its private
// directories with what they hold go; entries that only look like one stay.
TEST_F(PathTest, RemovesOnlyPrivateDirsOfThePrefix) {
  struct Entry {
    std::string name;
    enum { kDir, kFile, kLink } kind;
    bool removed;
  };
  // Only the first name has the prefix, exactly six more letters or digits, and is a real
  // directory. The others are one character short, one long, hold a dot, use another prefix, or
  // are a file or a link to a directory.
  const std::vector<Entry> entries = {
      {".own-a1B2c3", Entry::kDir, true},  {".own-a1B2c", Entry::kDir, false},
      {".own-a1B2c34", Entry::kDir, false}, {".own-a1B.c3", Entry::kDir, false},
      {".other-a1B2c3", Entry::kDir, false}, {".own-zzzzz1", Entry::kFile, false},
      {".own-zzzzz2", Entry::kLink, false}, {"orveld.sock", Entry::kFile, false},
  };
  fs::create_directories(dir_ + "/target");
  // The file under the link target shows that the link was not followed during removal.
  std::ofstream(dir_ + "/target/kept") << "kept";
  for (const Entry& e : entries) {
    const std::string path = dir_ + "/" + e.name;
    switch (e.kind) {
      case Entry::kDir:
        fs::create_directory(path);
        std::ofstream(path + "/data.csv") << "x";
        break;
      case Entry::kFile: std::ofstream(path) << "x"; break;
      case Entry::kLink: fs::create_directory_symlink(dir_ + "/target", path); break;
    }
  }
  EXPECT_EQ(RemovePrivateDirs(dir_, ".own-"), std::vector<std::string>{dir_ + "/.own-a1B2c3"});
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ + "/" + e.name)), !e.removed) << e.name;
  }
  EXPECT_TRUE(fs::exists(dir_ + "/target/kept"));
  // A parent that cannot be opened yields an empty list.
  EXPECT_TRUE(RemovePrivateDirs(dir_ + "/nodir", ".own-").empty());
}

TEST(PathMkdirAll, ReportsFileInTheWay) {
  std::string tmpl = ::testing::TempDir() + "mkdirall_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/f";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  auto r = MkdirAll(file, 0750);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mkdir " + file + ": not a directory");
  fs::remove_all(tmpl);
}

// A TCP socket bound on loopback; listening or not.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding with a zeroed port lets the kernel pick a free one, read back with getsockname. A
    // bound socket that does not listen refuses connects on that port.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = std::to_string(ntohs(addr.sin_port));
    if (listening) Listen();
  }
  ~LoopbackSocket() { close(fd_); }
  void Listen() { EXPECT_EQ(listen(fd_, 4), 0); }
  const std::string& port() const { return port_; }

 private:
  int fd_;
  std::string port_;
};

TEST(PathWaitForPyservice, ListenerPresentSucceedsAtFirstAttempt) {
  LoopbackSocket server(true);
  const auto start = Clock::now();
  // With a 200 ms period the only try is at 200 ms, so the wait lasts at least that and stays
  // under the second try at 400 ms.
  auto r = WaitForPyserviceAt("127.0.0.1", server.port(), milliseconds(200), milliseconds(2000));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(390));  // the second attempt would be at 400 ms
}

TEST(PathWaitForPyservice, ListenerAppearingLaterIsFound) {
  LoopbackSocket server(false);
  std::thread later([&] {
    // Tries fall every 50 ms, and those at 50, 100 and 150 ms are refused. The earliest success is
    // therefore the 200 ms try, after listen at 170 ms.
    std::this_thread::sleep_for(milliseconds(170));
    server.Listen();
  });
  const auto start = Clock::now();
  auto r = WaitForPyserviceAt("localhost", server.port(), milliseconds(50), milliseconds(2000));
  const auto took = Clock::now() - start;
  later.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(1000));
}

TEST(PathWaitForPyservice, NeverListeningTimesOutAfterDeadline) {
  LoopbackSocket refused(false);  // bound, so connects are refused
  const auto start = Clock::now();
  // Tries from 50 to 300 ms are all refused. The one at 300 ms equals the deadline and the loop
  // stops after it, so the wait is at least 300 ms.
  auto r = WaitForPyserviceAt("127.0.0.1", refused.port(), milliseconds(50), milliseconds(300));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "waiting for pyservice timeout");
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(600));
}

}  // namespace
}  // namespace orveld::utils
