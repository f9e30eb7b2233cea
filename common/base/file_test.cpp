/*
 * Checks errno wording in both cases, whole-file reads with their failed step, full writes and
 * their error text, and that UniqueFd closes its descriptor exactly once.
 */
#include "common/base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/base/fd.h"
#include "common/base/temp_dir_testing.h"

namespace orveld {
namespace {

TEST(ErrnoText, LowerOrAsTheCLibraryWordsIt) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ENOENT, ErrnoCase::kCapital), "No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // An errno the C library does not know gets "errno N" in lower case and "Unknown error N" in
  // capital case.
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_EQ(ErrnoText(99999, ErrnoCase::kCapital), "Unknown error 99999");
  EXPECT_EQ(PathError("stat", "/x", ENOTDIR).message(), "stat /x: not a directory");
  EXPECT_EQ(PathError("open", "/x", ENOENT, ErrnoCase::kCapital).message(), "open /x: No such file or directory");
}

TEST(ReadFile, WholeContentOrTheFailedStep) {
  testutil::TempDir dir;
  // 100000 bytes outgrow the first 4096-byte buffer, so it doubles up to 131072. The final 'y'
  // shows the tail survives the trim.
  std::string big(100000, 'x');
  big[99999] = 'y';
  const std::string file = dir.Write("big", big);
  EXPECT_EQ(ReadFile(file).value(), big);
  EXPECT_EQ(ReadFile(dir.Write("empty", "")).value(), "");

  EXPECT_EQ(ReadFile(dir / "missing").error().message(), "open " + dir / "missing" + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir / "missing", ErrnoCase::kCapital).error().message(),
            "open " + dir / "missing" + ": No such file or directory");
  // Opening a directory read-only succeeds, and read then fails with EISDIR, so the error names
  // the read step.
  EXPECT_EQ(ReadFile(dir.path()).error().message(), "read " + dir.path() + ": is a directory");

  // A reused buffer is replaced, also when the read fails.
  std::string buf = "old content that is longer";
  EXPECT_EQ(ReadFileInto(dir.Write("short", "new"), buf), 0);
  EXPECT_EQ(buf, "new");
  std::string_view step;
  // A failed open still empties the reused buffer and reports "open" as the failed step.
  EXPECT_EQ(ReadFileInto(dir / "missing", buf, &step), ENOENT);
  EXPECT_EQ(buf, "");
  EXPECT_EQ(step, "open");
}

TEST(WriteAll, WritesEverythingOrNamesThePath) {
  testutil::TempDir dir;
  const std::string path = dir / "out";
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // 300000 bytes may take several write calls, which WriteAll keeps issuing until all are
    // written.
    ASSERT_TRUE(WriteAll(fd.get(), std::string(300000, 'z'), path).has_value());
  }
  EXPECT_EQ(ReadFile(path).value(), std::string(300000, 'z'));
  UniqueFd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Writing to a read-only descriptor gives EBADF, quoted with the path.
  EXPECT_EQ(WriteAll(ro.get(), "x", path).error().message(), "write " + path + ": bad file descriptor");
}

TEST(UniqueFd, ClosesOnceWhateverWayItGoes) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd kept(raw);
  EXPECT_EQ(kept.release(), raw);
  // After release the owner holds -1, so reset closes nothing and raw stays open.
  kept.reset();
  EXPECT_TRUE(is_open(raw));
  UniqueFd closing(raw);
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_FALSE(is_open(raw));
  // Close on an owner that holds nothing returns 0 without calling close.
  EXPECT_EQ(closing.Close(), 0);  // nothing left to close
}

}  // namespace
}  // namespace orveld
