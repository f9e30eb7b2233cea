/*
 * Exercises the profile file operations on a fresh temporary tree per test, passed as the root so
 * each test gets its own index from IndexOf. The fixture writes files with Put, reads them with
 * Read and checks the whole tree as a sorted, space-joined list of relative paths with Tree. The
 * tests rely on a file's name being its path below the root with "/" read as "-" and the extension
 * dropped, so web/a.conf and web-a.ini both carry "web-a".
 */
#include "common/profile/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/base/format.h"

namespace orveld::profile {
namespace {

namespace fs = std::filesystem;

class ProfileFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "profile_files_XXXXXX";
    // mkdtemp makes a unique directory, so no test sees files or an index left by another; IndexOf
    // keeps each root's index for the whole process.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent directories and replaces an existing file, which IncludeLists relies on
  // to rewrite p.conf for each case.
  void Put(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(fs::path(root_) / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every path below the root, sorted.
  std::string Tree() {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root_)) all.push_back(fs::relative(e.path(), root_));
    std::sort(all.begin(), all.end());
    std::string out;
    for (const auto& p : all) out += (out.empty() ? "" : " ") + p;
    return out;
  }

  std::string root_;
};

TEST_F(ProfileFilesTest, EveryFileOfANameIsFoundWrittenAndRemoved) {
  Put("web/a.conf", "[main]\ninclude = x-old\n");
  Put("web-a.ini", "[main]\ninclude = a-b,c-d-e,f\n");
  Put("web/keep.conf", "");

  EXPECT_EQ(ExistProfile("web-a", root_).value(), true);
  EXPECT_EQ(ExistProfile("web-b", root_).value(), false);
  EXPECT_EQ(ExistProfile("WEB-A", root_).value(), false);
  EXPECT_EQ(GetProfileInclude("web-a", root_).value(), "b-d-e-f");  // the later file, web-a.ini

  ASSERT_TRUE(UpdateProfile("web-a", "[sysctl]\nk = 1\n", root_));
  EXPECT_EQ(Read("web/a.conf"), "[sysctl]\nk = 1\n");
  EXPECT_EQ(Read("web-a.ini"), "[sysctl]\nk = 1\n");
  // A name no file carries writes nothing and is no error.
  ASSERT_TRUE(UpdateProfile("nobody", "x", root_));
  EXPECT_EQ(Tree(), "web web-a.ini web/a.conf web/keep.conf");

  // web still holds keep.conf, so it stays.
  ASSERT_TRUE(DeleteProfile("web-a", root_));
  EXPECT_EQ(Tree(), "web web/keep.conf");
  // keep.conf was the last entry of web, so web goes too, but the root itself stays.
  ASSERT_TRUE(DeleteProfile("web-keep", root_));
  EXPECT_EQ(Tree(), "");
  EXPECT_TRUE(fs::is_directory(root_));
  // A second delete of a name with no files left is still no error.
  ASSERT_TRUE(DeleteProfile("web-keep", root_));
}

TEST_F(ProfileFilesTest, DeleteClimbsThroughEmptyDirectoriesOnly) {
  Put("x/y/z.conf", "");
  Put("p/q/r.conf", "");
  Put("p/s.conf", "");
  // IndexOf strips trailing slashes, so both calls share root_'s index; x/y and then x are removed
  // as they empty.
  ASSERT_TRUE(DeleteProfile("x-y-z", root_ + "/"));  // a trailing "/" on the root changes nothing
  ASSERT_TRUE(DeleteProfile("p-q-r", root_));
  EXPECT_EQ(Tree(), "p p/s.conf");
}

TEST_F(ProfileFilesTest, UpdateKeepsTheModeOfAnExistingFile) {
  Put("m.conf", "old");
  // 0644 differs from the 0600 the write passes, so keeping 0644 shows the file was not created
  // anew.
  fs::permissions(fs::path(root_) / "m.conf", fs::perms(0644));
  ASSERT_TRUE(UpdateProfile("m", "new text", root_));
  struct stat st;
  ASSERT_EQ(stat((root_ + "/m.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Read("m.conf"), "new text");
}

TEST_F(ProfileFilesTest, IncludeLists) {
  struct {
    std::string file, want;
  } cases[] = {
      {"[main]\ninclude = a-b, c-d\n", "b-d"},  // nothing is trimmed
      {"[main]\ninclude = plain,x-y\n", "plain-y"},
      {"[main]\ninclude =\n", ""},
      {"[main]\nother = 1\n", ""},
      {"[sysctl]\nk = 1\n", ""},
      {"[script]\nshell = ../../x\n[main]\ninclude = a-b\n", "b"},  // no script check here
  };
  // The index lists files only and GetProfileInclude parses them on each call, so rewriting p.conf
  // between cases needs no invalidation.
  for (const auto& c : cases) {
    Put("p.conf", c.file);
    auto r = GetProfileInclude("p", root_);
    ASSERT_TRUE(r) << c.file << r.error().message();
    EXPECT_EQ(*r, c.want) << c.file;
  }
  // bad.conf appears after the index has walked, so the lookup finds it only because the index
  // notices the root directory changed; its unclosed section header then fails parsing.
  Put("bad.conf", "[main\n");
  EXPECT_FALSE(GetProfileInclude("bad", root_));
}

TEST_F(ProfileFilesTest, ErrorsEndTheWalk) {
  const std::string missing = root_ + "/none";
  // A missing root fails the walk, and ExistProfile reports that error rather than false.
  EXPECT_FALSE(ExistProfile("a", missing));
  EXPECT_FALSE(DeleteProfile("a", missing));
  EXPECT_FALSE(UpdateProfile("a", "x", missing));
  EXPECT_FALSE(GetProfileInclude("a", missing));

  // The second file of the name is a link into a missing directory: the
  // first is written, the write error stops the walk before the third.
  Put("w/a.conf", "old");
  fs::create_symlink(root_ + "/nodir/target", root_ + "/w-a.conf");
  Put("w-a.ini", "old");
  auto r = UpdateProfile("w-a", "new", root_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("w-a.conf"), std::string::npos) << r.error().message();
  EXPECT_EQ(Read("w/a.conf"), "new");
  EXPECT_EQ(Read("w-a.ini"), "old");
}

TEST_F(ProfileFilesTest, NamesThatCannotBePathElementsAreRefused) {
  Put("a.conf", "");
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../a"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ExistProfile(bad, root_)) << bad;
    EXPECT_FALSE(DeleteProfile(bad, root_)) << bad;
    EXPECT_FALSE(UpdateProfile(bad, "x", root_)) << bad;
    auto r = GetProfileInclude(bad, root_);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid profile name"), std::string::npos);
  }
  EXPECT_TRUE(CheckPathElement("scenario", "web.conf"));
  EXPECT_EQ(Tree(), "a.conf");
}

TEST_F(ProfileFilesTest, ErrorsQuoteAtMostTheStartOfAHugeName) {
  const std::string huge(1 << 20, 'h');
  const std::string cut = std::string(kQuoteLimit, 'h') + "... (1048576 bytes)";
  struct {
    std::string element, quoted;
  } refused[] = {
      {"a/b", "a/b"},
      {std::string("a\0b", 3), "a"},
      {huge + "/", std::string(kQuoteLimit, 'h') + "... (1048577 bytes)"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(CheckPathElement("scenario", c.element).error().message(),
              "invalid scenario \"" + c.quoted + "\": it must be a single, non-empty path element");
  }
  // Without a slash the huge name is a valid element, so it is looked up, and the not-found
  // message quotes it clipped.
  EXPECT_EQ(GetProfileInclude(huge, root_).error().message(), cut + " profile is not found");
  EXPECT_EQ(GetProfileInclude("gone", root_).error().message(), "gone profile is not found");
  EXPECT_EQ(ExistProfile(huge, root_).value(), false);
}

}  // namespace
}  // namespace orveld::profile
