/*
 * Tests CreateCompressFileIn, CompressFileName and RemoveCompressFile against a scratch tree made
 * fresh for each test, reading each archive back with the system tar. Each test builds files under
 * root_ and writes archives below out_, so an empty out_ after a refused call shows that nothing
 * was left behind. The cases cover entry names, archive modes, links, special files, NUL bytes,
 * the byte and depth bounds, self-inclusion and failure cleanup.
 */
#include "common/utils/compress.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/utils/utils.h"

namespace orveld::utils {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; returns its output and sets `status`.
std::string RunShell(const std::string& command, int& status) {
  std::string out;
  // popen runs the command through the shell and returns a pipe to its output, which is read to
  // the end before pclose collects the exit status.
  FILE* p = ::popen(command.c_str(), "r");
  // When no pipe could be opened, status is -1 and the output is empty.
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status, so 0 means the command exited with code 0.
  status = ::pclose(p);
  return out;
}

std::vector<std::string> Entries(const std::string& archive) {
  int status = 0;
  // stderr is merged into the listing so that a tar failure shows up in the EXPECT message.
  std::istringstream listing(RunShell("tar -tzf '" + archive + "' 2>&1", status));
  EXPECT_EQ(status, 0) << listing.str();
  std::vector<std::string> lines;
  for (std::string line; std::getline(listing, line);) lines.push_back(line);
  // The lines are sorted so that tests can compare entries without depending on the order the
  // archive stores them in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string MonthName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[48];
  // The month is printed twice, as CompressFileName does: March 2024 gives "20240303".
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mon + 1);
  return buf;
}

class UtilsCompress : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX with a unique suffix, so concurrent test runs get separate
    // roots.
    std::string tmpl = (fs::temp_directory_path() / "orveld-compress-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    // out_ lies inside root_, so TearDown removes it as well; ArchiveIsNotPackedIntoItself depends
    // on this placement.
    out_ = root_ + "/out";
    fs::create_directory(out_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // Every file is written with mode 0600, truncating any earlier content.
    ASSERT_TRUE(WriteFile(p.string(), text, 0600, O_WRONLY | O_CREAT | O_TRUNC));
  }
  bool OutIsEmpty() const { return fs::is_empty(out_); }

  std::string root_, out_;
};

TEST_F(UtilsCompress, ArchiveNames) {
  std::tm march{};
  march.tm_year = 2024 - 1900;
  march.tm_mon = 2;
  march.tm_mday = 27;
  // The day (27) plays no part: only the year and the month (tm_mon 2 gives 03, twice) make up the
  // name.
  EXPECT_EQ(CompressFileName("/var/data/train", march), "train-20240303.tar.gz");
  EXPECT_EQ(CompressFileName("train", march), "train-20240303.tar.gz");
  // A trailing slash leaves an empty base name, so the name starts with "-".
  EXPECT_EQ(CompressFileName("/var/data/train/", march), "-20240303.tar.gz");
  std::tm december = march;
  december.tm_mon = 11;
  EXPECT_EQ(CompressFileName("a/b", december), "b-20241212.tar.gz");
}

TEST_F(UtilsCompress, PacksEntriesBelowTheDirectorysOwnName) {
  Put("data/a.txt", "alpha");
  Put("data/sub/b.txt", "beta");
  // Empty directories produce no entries, so the listing holds only the two files.
  fs::create_directories(fs::path(root_) / "data/empty/deeper");

  Result<std::string> archive = CreateCompressFileIn(root_ + "/data", out_);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_TRUE(fs::path(*archive).is_absolute());
  EXPECT_EQ(fs::path(*archive).filename(), "data-" + MonthName() + ".tar.gz");
  // The archive sits in its own private directory, and that directory's parent is out_.
  EXPECT_EQ(fs::path(*archive).parent_path().parent_path(), fs::path(out_));
  EXPECT_EQ(Entries(*archive), (std::vector<std::string>{"data/a.txt", "data/sub/b.txt"}));

  int status = 0;
  EXPECT_EQ(RunShell("tar -xzOf '" + *archive + "' data/sub/b.txt", status), "beta");
  EXPECT_EQ(status, 0);

  // Nobody but the owner may reach or change the archive before upload.
  struct stat st {};
  ASSERT_EQ(::stat(archive->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(fs::path(*archive).parent_path().c_str(), &st), 0);
  // The private directory must give no group or other permissions.
  EXPECT_EQ(st.st_mode & 0077, 0);

  RemoveCompressFile(*archive);
  // RemoveCompressFile also deletes the private directory, which leaves out_ empty.
  EXPECT_TRUE(OutIsEmpty());
}

TEST_F(UtilsCompress, TrailingSlashSingleFileAndEmptyDirectory) {
  Put("data/a.txt", "alpha");
  Result<std::string> slash = CreateCompressFileIn(root_ + "/data/", out_);
  ASSERT_TRUE(slash) << slash.error().message();
  // The name comes from the empty base, but the entries still carry "data", the directory's own
  // name.
  EXPECT_EQ(fs::path(*slash).filename(), "-" + MonthName() + ".tar.gz");
  EXPECT_EQ(Entries(*slash), (std::vector<std::string>{"data/a.txt"}));

  Result<std::string> file = CreateCompressFileIn(root_ + "/data/a.txt", out_);
  ASSERT_TRUE(file) << file.error().message();
  // A single file becomes one entry under its own name, with no directory part.
  EXPECT_EQ(Entries(*file), (std::vector<std::string>{"a.txt"}));

  fs::create_directory(fs::path(root_) / "hollow");
  Result<std::string> empty = CreateCompressFileIn(root_ + "/hollow", out_);
  ASSERT_TRUE(empty) << empty.error().message();
  // An empty directory still yields a valid archive, with no entries.
  EXPECT_TRUE(Entries(*empty).empty());
}

TEST_F(UtilsCompress, TwoArchivesOfTheSameNameStayApart) {
  Put("one/data/a.txt", "first");
  Put("two/data/a.txt", "second");
  Result<std::string> first = CreateCompressFileIn(root_ + "/one/data", out_);
  Result<std::string> second = CreateCompressFileIn(root_ + "/two/data", out_);
  ASSERT_TRUE(first && second);
  // Both archives have the same file name, yet each lives in a fresh directory, so the paths
  // differ and neither overwrites the other.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).filename(), fs::path(*second).filename());
  int status = 0;
  EXPECT_EQ(RunShell("tar -xzOf '" + *first + "' data/a.txt", status), "first");
  EXPECT_EQ(RunShell("tar -xzOf '" + *second + "' data/a.txt", status), "second");
}

// Links inside the packed directory go in as links: the archive carries the
// target's name, never what it points at, and a link back up the tree is not
// walked.
TEST_F(UtilsCompress, LinksArePackedAsLinks) {
  Put("secret", "root:$6$hash:19000:0:99999:7:::");
  Put("outside/b.txt", "beta");
  Put("data/a.txt", "alpha");
  // An absolute link to a file outside the packed tree.
  ASSERT_EQ(::symlink((root_ + "/secret").c_str(), (root_ + "/data/shadow").c_str()), 0);
  // A relative link that climbs out of the tree, a link to its own directory (a cycle if followed)
  // and a link whose target does not exist.
  ASSERT_EQ(::symlink("../outside", (root_ + "/data/elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink(".", (root_ + "/data/loop").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root_ + "/data/dangling").c_str()), 0);

  Result<std::string> archive = CreateCompressFileIn(root_ + "/data", out_);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(Entries(*archive), (std::vector<std::string>{"data/a.txt", "data/dangling", "data/elsewhere",
                                                         "data/loop", "data/shadow"}));
  int status = 0;
  std::string listing = RunShell("tar -tvzf '" + *archive + "'", status);
  EXPECT_NE(listing.find("data/shadow -> " + root_ + "/secret"), std::string::npos) << listing;
  EXPECT_NE(listing.find("data/elsewhere -> ../outside"), std::string::npos) << listing;
  EXPECT_NE(listing.find("data/loop -> ."), std::string::npos) << listing;
  // Extracting every entry to stdout gives only "alpha", so no link target's content went into the
  // archive.
  std::string content = RunShell("tar -xzOf '" + *archive + "'", status);
  EXPECT_EQ(content, "alpha");

  // The path the caller names may itself be a link; it is followed.
  ASSERT_EQ(::symlink((root_ + "/data").c_str(), (root_ + "/named").c_str()), 0);
  Result<std::string> named = CreateCompressFileIn(root_ + "/named", out_);
  ASSERT_TRUE(named) << named.error().message();
  // The entry prefix is the link's own name, "named", and not its target's name, "data".
  EXPECT_EQ(Entries(*named).front(), "named/a.txt");
}

// Named pipes and devices are refused (sockets below), at the top or anywhere below,
// without being read (a pipe with no writer would block, /dev/zero never ends).
TEST_F(UtilsCompress, SpecialFilesAreRefused) {
  Put("pipe/a.txt", "alpha");
  ASSERT_EQ(::mkfifo((root_ + "/pipe/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, want;
  };
  // Fifos both inside a directory and as the top path, plus two character devices; each must be
  // refused before it is read.
  const std::vector<Case> cases = {
      {root_ + "/pipe", root_ + "/pipe/fifo is a named pipe"},
      {root_ + "/fifo", root_ + "/fifo is a named pipe"},
      {"/dev/zero", "/dev/zero is a device"},
      {"/dev/null", "/dev/null is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> archive = CreateCompressFileIn(c.path, out_);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().message(),
              c.want + ", only regular files, directories and symbolic links can be archived");
    // Checked on every case, so each refused call cleans up its own private directory.
    EXPECT_TRUE(OutIsEmpty());
  }
}

// A path holding a NUL would reach the system cut short: "data\0x" opened
// as "data", and every entry below it as "data" again, without end.
TEST_F(UtilsCompress, PathWithNulIsRefused) {
  Put("data/a.txt", "alpha");
  // The NUL appears in the middle of a name, right after a slash, and at the end.
  for (const std::string& path : {root_ + "/data" + std::string("\0x", 2), root_ + std::string("/\0", 2),
                                  root_ + "/data/" + std::string("\0", 1)}) {
    SCOPED_TRACE(path);
    Result<std::string> archive = CreateCompressFileIn(path, out_);
    ASSERT_FALSE(archive);
    EXPECT_THAT(archive.error().message(), ::testing::EndsWith("is not a valid path: it holds a NUL byte"));
    // The message must not echo the raw NUL byte.
    EXPECT_EQ(archive.error().message().find('\0'), std::string::npos);
    EXPECT_TRUE(OutIsEmpty());
  }
}

// What is read is bounded: in bytes (content plus a header's worth per entry)
// and in nesting.
TEST_F(UtilsCompress, InputIsBounded) {
  Put("big/a.bin", std::string(3000, 'x'));
  // 3000 bytes of content plus 512 for the single entry make 3512, which exactly meets the limit.
  Result<std::string> fits = CreateCompressFileIn(root_ + "/big", out_, 3000 + 512);
  ASSERT_TRUE(fits) << fits.error().message();
  RemoveCompressFile(*fits);

  // One byte less than the 3512 needed is refused, and the message names the entry at which the
  // total ran over.
  Result<std::string> big = CreateCompressFileIn(root_ + "/big", out_, 3000 + 511);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), root_ + "/big/a.bin: the data to pack exceeds the maximum value which is 3511 bytes");
  EXPECT_TRUE(OutIsEmpty());

  for (int i = 0; i < 2000; ++i) Put("many/f" + std::to_string(i), "");
  // 2000 empty files count 2000 × 512 = 1024000 bytes against a limit of 1023488, so headers alone
  // exceed the bound.
  Result<std::string> many = CreateCompressFileIn(root_ + "/many", out_, 512 * 1999);
  ASSERT_FALSE(many);
  EXPECT_THAT(many.error().message(), ::testing::HasSubstr("the data to pack exceeds"));
  EXPECT_TRUE(OutIsEmpty());

  std::string deep = "deep";
  // This builds "deep" followed by 64 nested "d" directories, with leaf.txt in the innermost one.
  for (int i = 0; i < kMaxArchiveDepth; ++i) deep += "/d";
  Put(deep + "/leaf.txt", "x");
  Result<std::string> nested = CreateCompressFileIn(root_ + "/deep", out_);
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().message(),
              ::testing::EndsWith("directories nested deeper than 64 levels cannot be archived"));
  EXPECT_TRUE(OutIsEmpty());
  // Starting one level lower leaves 63 nested directories, which is accepted.
  Result<std::string> shallower = CreateCompressFileIn(root_ + "/deep/d", out_);
  ASSERT_TRUE(shallower) << shallower.error().message();
}

// The archive being written lies below the packed tree here: it is left out,
// not packed into itself.
TEST_F(UtilsCompress, ArchiveIsNotPackedIntoItself) {
  Put("a.txt", "alpha");
  // out_ is inside root_, so the walk passes over the private directory where the archive is being
  // written.
  Result<std::string> archive = CreateCompressFileIn(root_, out_);
  ASSERT_TRUE(archive) << archive.error().message();
  // Only a.txt is packed: the archive is skipped and its directories get no entries, and the entry
  // name starts with root_'s base name.
  EXPECT_EQ(Entries(*archive), (std::vector<std::string>{fs::path(root_).filename().string() + "/a.txt"}));
}

TEST_F(UtilsCompress, FailuresLeaveNothingBehind) {
  Result<std::string> missing = CreateCompressFileIn(root_ + "/nosuch", out_);
  ASSERT_FALSE(missing);
  // The error names the missing path.
  EXPECT_NE(missing.error().message().find(root_ + "/nosuch"), std::string::npos);
  EXPECT_TRUE(OutIsEmpty());

  // A socket cannot be held by a tar entry.
  Put("data/a.txt", "alpha");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = root_ + "/data/sock";
  // sun_path must hold the path plus its terminating NUL, which the value-initialised addr
  // supplies.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // bind creates the socket file in the data directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Result<std::string> with_socket = CreateCompressFileIn(root_ + "/data", out_);
  ::close(sock);
  ASSERT_FALSE(with_socket);
  EXPECT_NE(with_socket.error().message().find("sock"), std::string::npos);
  EXPECT_TRUE(OutIsEmpty());

  // When the parent directory does not exist, the call fails.
  EXPECT_FALSE(CreateCompressFileIn(root_ + "/data", root_ + "/no/such/parent"));
}

}  // namespace
}  // namespace orveld::utils
