/*
 * Tests of the file, named-pipe, network-interface, disk-statistics, number-parsing and
 * score-sorting helpers, each run against a fresh temporary directory. Three local helpers support
 * them: one reads a whole file back, one takes a path's mode without following links, and one
 * applies the process umask to an expected mode so mode checks hold under any umask. Most tests
 * walk a table of inputs with the expected result or the exact error text, so error messages are
 * part of what is checked.
 */
#include "common/base/temp_dir_testing.h"
#include "common/utils/utils.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/format.h"

namespace orveld::utils {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// Reads the file as raw bytes; a file that cannot be opened gives an empty string, so a missing
// file shows up as a content mismatch rather than a crash.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symlink's own mode; a failed call is reported, and the test goes on with the
  // zeroed mode.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

mode_t Masked(mode_t mode) {
  // umask has no read-only form: setting 0 returns the current mask, which the next line puts
  // straight back. With a mask of 022, Masked(0640) is 0640 & ~022 = 0640; with 077 it is 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

// WriteFile must add nothing to the flags it is given: no O_CREAT and no O_TRUNC unless the caller
// passes them.
TEST(UtilsWriteFile, UsesExactlyTheCallersFlagsAndMode) {
  TempDir tmp;
  const std::string path = tmp / "f";
  ASSERT_TRUE(WriteFile(path, "hello world", 0600, O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_EQ(Slurp(path), "hello world");
  EXPECT_EQ(ModeOf(path) & 0777, Masked(0600));

  // Write-only without truncation overwrites the start and keeps the rest.
  ASSERT_TRUE(WriteFile(path, "HELLO", 0600, O_WRONLY));
  EXPECT_EQ(Slurp(path), "HELLO world");

  // Without O_CREAT a missing file fails; the message must name the path, and no file may appear.
  Result<> missing = WriteFile(tmp / "absent", "x", 0600, O_WRONLY);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(tmp / "absent"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(UtilsWriteFile, ReportsWriteErrors) {
  // /dev/full opens fine but fails every write, so this reaches the write-error path, whose
  // message must still carry the path.
  Result<> full = WriteFile("/dev/full", "data", 0600, O_WRONLY);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("/dev/full"), std::string::npos);
}

// CopyFile takes the destination first. A longer old destination must be cut to the source's
// length, and a new destination is created with 0640 before the umask.
TEST(UtilsCopyFile, DestinationHoldsExactlyTheSource) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "src", "short", 0600, O_WRONLY | O_CREAT | O_TRUNC));
  ASSERT_TRUE(WriteFile(tmp / "dst", "a much longer old content", 0600,
                        O_WRONLY | O_CREAT | O_TRUNC));
  // The destination's 25 old bytes must not survive past the 5 copied ones.
  ASSERT_TRUE(CopyFile(tmp / "dst", tmp / "src"));
  EXPECT_EQ(Slurp(tmp / "dst"), "short");

  ASSERT_TRUE(CopyFile(tmp / "new", tmp / "src"));
  EXPECT_EQ(Slurp(tmp / "new"), "short");
  EXPECT_EQ(ModeOf(tmp / "new") & 0777, Masked(0640));

  // Larger than one copy buffer.
  std::string big(300000, 'x');
  // Every seventh byte varies, so a chunk written twice or out of order shows up as a mismatch.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(tmp / "big", big, 0600, O_WRONLY | O_CREAT | O_TRUNC));
  ASSERT_TRUE(CopyFile(tmp / "dst", tmp / "big"));
  EXPECT_EQ(Slurp(tmp / "dst"), big);
}

TEST(UtilsCopyFile, FailuresLeaveFilesAlone) {
  TempDir tmp;
  // A missing source fails before any destination is created.
  Result<> missing = CopyFile(tmp / "dst", tmp / "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(tmp / "dst"));

  // A copy onto the source itself (by any name) must not truncate it.
  ASSERT_TRUE(WriteFile(tmp / "db", "precious", 0600, O_WRONLY | O_CREAT | O_TRUNC));
  // A hard link gives the same file a second name.
  ASSERT_EQ(::link((tmp / "db").c_str(), (tmp / "alias").c_str()), 0);
  // The source appears under its own name, under a path with a ./ component and under the hard
  // link, so the check has to go by the file itself and not by the path text.
  for (const std::string& dst : {tmp / "db", tmp.path() + "/./db", tmp / "alias"}) {
    EXPECT_FALSE(CopyFile(dst, tmp / "db")) << dst;
    EXPECT_EQ(Slurp(tmp / "db"), "precious") << dst;
  }

  // A destination whose parent directory is missing fails.
  EXPECT_FALSE(CopyFile(tmp / "nodir/dst", tmp / "db"));
}

// Two calls made back to back must get distinct names, each a FIFO of mode 0600 before the umask,
// inside the given directory.
TEST(UtilsNamedPipe, CallsInTheSameSecondGetTheirOwnPipe) {
  TempDir tmp;
  Result<std::string> first = CreateNamedPipeIn(tmp.path());
  Result<std::string> second = CreateNamedPipeIn(tmp.path());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);
  for (const std::string& p : {*first, *second}) {
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(tmp.path()));
    EXPECT_TRUE(fs::path(p).filename().string().starts_with("orveld-analysis-")) << p;
    EXPECT_TRUE(IsNamedPipeName(fs::path(p).filename().string())) << p;
    EXPECT_TRUE(S_ISFIFO(ModeOf(p))) << p;
    EXPECT_EQ(ModeOf(p) & 0777, Masked(0600)) << p;
  }
  // The second call did not replace the first one's pipe.
  EXPECT_EQ(fs::status(*first).type(), fs::file_type::fifo);
}

TEST(UtilsNamedPipe, ClashFailsWithoutRemovingTheEntry) {
  TempDir tmp;
  const std::string path = tmp / "taken";
  ASSERT_TRUE(WriteFile(path, "not mine", 0600, O_WRONLY | O_CREAT | O_TRUNC));
  // An existing regular file is neither replaced nor truncated.
  EXPECT_FALSE(CreateNamedPipeAt(path));
  EXPECT_EQ(Slurp(path), "not mine");

  ASSERT_TRUE(CreateNamedPipeAt(tmp / "pipe"));
  // An existing FIFO also counts as a clash.
  EXPECT_FALSE(CreateNamedPipeAt(tmp / "pipe"));
  EXPECT_TRUE(S_ISFIFO(ModeOf(tmp / "pipe")));

  EXPECT_FALSE(CreateNamedPipeIn(tmp / "nodir"));
}

// What a daemon killed in an Analysis left: its named pipes go, every other
// entry of the directory stays, also one that only looks like a pipe's name
// and another program's FIFO named by numbers alone.
TEST(UtilsNamedPipe, RemovesOnlyPipesItNamed) {
  TempDir tmp;
  auto made = CreateNamedPipeIn(tmp.path());
  ASSERT_TRUE(made) << made.error().message();
  struct Entry {
    std::string name;
    enum { kFifo, kFile, kLink, kDir } kind;
    bool removed;
  };
  // Only a FIFO named with the prefix followed by exactly three dash-separated fields of digits is
  // removed. An extra field, a missing field, a non-digit, an empty field, a leading text or
  // another name keeps the entry, and so does a file, symlink or directory bearing a matching
  // name.
  const std::vector<Entry> entries = {
      {"orveld-analysis-1700000000-42-0", Entry::kFifo, true},
      {"orveld-analysis-1700000000-42-0-1", Entry::kFifo, false},
      {"orveld-analysis-1700000000-42", Entry::kFifo, false},
      {"orveld-analysis-1700000000-4x-0", Entry::kFifo, false},
      {"orveld-analysis--42-0", Entry::kFifo, false},
      {"1700000000-42-0", Entry::kFifo, false},
      {"x-orveld-analysis-1700000000-42-0", Entry::kFifo, false},
      {"orveld.fifo", Entry::kFifo, false},
      {"orveld-analysis-1700000001-42-0", Entry::kFile, false},
      {"orveld-analysis-1700000002-42-0", Entry::kLink, false},
      {"orveld-analysis-1700000003-42-0", Entry::kDir, false},
  };
  // The symlink entry points at this FIFO, so it must stay even though its target is a pipe, and
  // the target itself must survive.
  ASSERT_TRUE(CreateNamedPipeAt(tmp / "target"));
  for (const Entry& e : entries) {
    const std::string path = tmp / e.name;
    switch (e.kind) {
      case Entry::kFifo: ASSERT_TRUE(CreateNamedPipeAt(path)); break;
      case Entry::kFile: tmp.Write(e.name, "kept"); break;
      case Entry::kLink: fs::create_symlink(tmp / "target", path); break;
      case Entry::kDir: fs::create_directory(path); break;
    }
  }
  // Full paths of the removed entries come back in no fixed order, so both lists are sorted before
  // comparing.
  std::vector<std::string> removed = RemoveNamedPipes(tmp.path());
  std::sort(removed.begin(), removed.end());
  // The pipe made by CreateNamedPipeIn and the one table entry whose name and kind both match.
  std::vector<std::string> want = {*made, tmp / "orveld-analysis-1700000000-42-0"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (const Entry& e : entries) {
    // symlink_status judges a link by itself, not by its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp / e.name)), !e.removed) << e.name;
  }
  EXPECT_TRUE(S_ISFIFO(ModeOf(tmp / "target")));
  // A missing directory yields an empty list, not an error.
  EXPECT_TRUE(RemoveNamedPipes(tmp / "nodir").empty());
}

TEST(UtilsRemoveDuplicateElement, KeepsFirstOccurrences) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // First occurrences keep their order; empty strings are values like any other; comparison is
  // exact, so case and a trailing space make items different.
  const Case cases[] = {
      {{"b", "a", "b", "c", "a"}, {"b", "a", "c"}},
      {{}, {}},
      {{"x"}, {"x"}},
      {{"", "", "a", ""}, {"", "a"}},
      {{"a", "A", "a "}, {"a", "A", "a "}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> input = c.in;
    EXPECT_EQ(RemoveDuplicateElement(input), c.out) << ListText(c.in);
    // The input is left unchanged.
    EXPECT_EQ(input, c.in);
  }
}

TEST(UtilsInterfaceByName, LoopbackAndUnknownNames) {
  EXPECT_TRUE(InterfaceByName("lo"));
  // An unknown name, an empty name and one longer than the kernel's interface-name limit all fail
  // with the same text.
  for (std::string name : {"nosuch0", "", "a-name-longer-than-ifnamsiz"}) {
    Result<> got = InterfaceByName(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "interface " + name + " is not exist");
  }
}

TEST(UtilsInterfaceByName, DownInterface) {
  bool unshared = false;
  Result<> got;
  // Only this thread moves into a fresh network namespace, whose loopback
  // interface starts down.
  std::thread([&] {
    // unshare called from this thread moves only this thread into the new namespace; it needs
    // privileges, so failure skips the test instead of failing it.
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    got = InterfaceByName("lo");
  }).join();
  if (!unshared) GTEST_SKIP() << "cannot make a network namespace here";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "interface lo may be down");
}

TEST(UtilsDiskByName, MatchesTheDeviceNameColumnOnly) {
  TempDir tmp;
  // Fields are split on any run of spaces or tabs, and only the third field is the device name.
  std::string stats =
      "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
      "   8       1 sda1 1 2 3 4\n"
      " 259 0 nvme0n1 99 sdz 0\n"
      "1 2 short\n"
      "\n"
      "\t7\t0\tloop0\t1\n";
  ASSERT_TRUE(WriteFile(tmp / "diskstats", stats, 0600, O_WRONLY | O_CREAT | O_TRUNC));
  for (std::string name : {"sda", "sda1", "nvme0n1", "loop0"}) {
    // The second argument is the directory that holds the diskstats file.
    EXPECT_TRUE(DiskByName(name, tmp.path())) << name;
  }
  // "8" and "259" stand in other columns, "sdz" after the name column,
  // "short" on a line with too few fields.
  for (std::string name : {"8", "259", "sdz", "short", "sd", ""}) {
    Result<> got = DiskByName(name, tmp.path());
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "disk " + name + " is not exist");
  }
}

// A missing file fails with the open error prefixed by the full path of diskstats.
TEST(UtilsDiskByName, UnreadableFileAndOverlongLine) {
  TempDir tmp;
  Result<> missing = DiskByName("sda", tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open file " + tmp.path() +
                                                    "/diskstats error: "))
      << missing.error().message();

  // The 70000-byte line lies between sda and sdb: sda before it is found, sdb after it is not.
  std::string stats = "8 0 sda 1\n" + std::string(70000, 'x') + "\n8 16 sdb 1\n";
  ASSERT_TRUE(WriteFile(tmp / "diskstats", stats, 0600, O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_TRUE(DiskByName("sda", tmp.path()));
  EXPECT_FALSE(DiskByName("sdb", tmp.path()));  // reading ends at the overlong line
}

TEST(UtilsCalculateBenchMark, Table) {
  struct Case {
    std::string text;
    double value;
    std::string error;  // empty: success
  };
  // One '=' exactly, an empty name allowed, and after it a whole number with one optional sign and
  // no spaces; a value beyond double range fails as out of range. The error texts are matched word
  // for word.
  const Case cases[] = {
      {"time=12.5", 12.5, ""},
      {"=3", 3, ""},
      {"x=-1e3", -1000, ""},
      {"x=+2", 2, ""},
      {"x=0", 0, ""},
      {"a=b=1", 0, "evaluation format error"},
      {"12.5", 0, "evaluation format error"},
      {"", 0, "evaluation format error"},
      {"x= 12.5", 0, "parsing \" 12.5\": invalid syntax"},
      {"x=12.5 ", 0, "parsing \"12.5 \": invalid syntax"},
      {"x=", 0, "parsing \"\": invalid syntax"},
      {"x=abc", 0, "parsing \"abc\": invalid syntax"},
      {"x=+-1", 0, "parsing \"+-1\": invalid syntax"},
      {"x=1e999", 0, "parsing \"1e999\": value out of range"},
  };
  for (const Case& c : cases) {
    Result<double> got = CalculateBenchMark(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_DOUBLE_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(UtilsSortedPair, HighestAbsoluteScoreFirst) {
  // Sort orders by absolute score, largest first, so -3 comes before 2.
  SortedPair sorted{{{"c", 0.5}, {"a", -3}, {"b", 2}, {"d", -0.5}, {"e", 0}}};
  sorted.Sort();
  std::vector<std::string> names;
  for (const Pair& p : sorted.pairs) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Less(i, j) holds when pair i's absolute score is larger; 0.5 and -0.5 tie, so neither is less.
  EXPECT_TRUE(sorted.Less(0, 1));
  EXPECT_FALSE(sorted.Less(2, 3));  // equal absolute scores
  // ListText prints each pair as {Name:<name> Score:<score>} with the scores in shortest form.
  EXPECT_EQ(ListText(sorted.pairs),
            "[{Name:a Score:-3} {Name:b Score:2} {Name:c Score:0.5} {Name:d Score:-0.5} "
            "{Name:e Score:0}]");
}

}  // namespace
}  // namespace orveld::utils
