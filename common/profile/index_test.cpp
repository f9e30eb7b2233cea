/*
 * Exercises ProfileIndex, a cached view of the profiles tree: each test builds a tree in a
 * temporary directory, takes a snapshot with Get and compares it with a fresh walk by
 * WalkProfileFiles. The counters walks() and watched() show whether a Get reused the last snapshot
 * or walked again, and whether inotify watches or stat checks guard it. An injected add-watch
 * function (RefuseWatch, RefuseWatchOnB) forces the stat fallback, and the second constructor
 * argument is the time within which a change counts as too recent to trust. The tests cover kinds
 * of change, a root path that comes to name another directory, mounts, failed walks, concurrent
 * readers and the per-root registry IndexOf.
 */
#include "common/profile/index.h"

#include <errno.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include "common/base/temp_dir_testing.h"

namespace orveld::profile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cuts the root and its one separating slash, so `path` must start with root + "/": root
// "/t/profiles" and path "/t/profiles/a/b.conf" give "a/b.conf".
std::string Rel(const std::string& root, const std::string& path) { return path.substr(root.size() + 1); }

// "name=relative path" of every file, in the order given.
std::vector<std::string> Lines(const std::string& root, const std::vector<LibraryFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name + "=" + Rel(root, f.path));
  return out;
}

// What a walk of the tree sees now.
std::vector<std::string> Walked(const std::string& root) {
  // The walk's Result is discarded, so a missing root gives an empty list rather than a failure.
  std::vector<LibraryFile> files;
  (void)WalkProfileFiles(root, [&](const std::string& path, const std::string& name) -> Result<> {
    files.push_back({path, name});
    return {};
  });
  return Lines(root, files);
}

// Watches refused as when the watch limit is reached: the index falls back
// to checking the directories' stat.
int RefuseWatch(int, const char*, std::uint32_t) {
  errno = ENOSPC;
  return -1;
}

// Refused for one directory halfway through the walk.
int RefuseWatchOnB(int fd, const char* path, std::uint32_t mask) {
  // Only the path ending in "/b" is refused. The walk order is root, a, b, c, so the refusal comes
  // after some watches have already succeeded.
  if (std::string_view(path).ends_with("/b")) return RefuseWatch(fd, path, mask);
  return inotify_add_watch(fd, path, mask);
}

class ProfileIndexTest : public ::testing::Test {
 protected:
  // No trailing slash here; some tests add one to check that the index strips it.
  std::string Root() const { return tmp_.Path("profiles"); }
  void Put(const std::string& rel, const std::string& text = "") { tmp_.Write("profiles/" + rel, text); }
  // Lets the coarse clock that stamps directory changes move past the last change.
  static void Settle() { std::this_thread::sleep_for(30ms); }

  testutil::TempDir tmp_{"profile-index"};
};

TEST_F(ProfileIndexTest, SnapshotHoldsTheFilesInWalkOrder) {
  Put("a/b.conf", "1");
  Put("a-b.ini", "2");
  Put("web/a.conf");
  Put("web-a.conf");
  Put("include/base.conf");
  Put(".conf");
  fs::create_directories(Root() + "/empty");
  fs::create_symlink(Root() + "/web", Root() + "/link");

  // The trailing slash must not reach the stored paths, or Rel would cut one character too many.
  ProfileIndex index(Root() + "/");
  auto library = index.Get();
  ASSERT_TRUE(library->status());
  // Bytewise order puts ".conf" first, and "a" before "a-b.ini", so a/b.conf precedes a-b.ini. The
  // link is listed as a file because links are not followed, and ".conf" loses its whole base name
  // to the extension, leaving the empty name.
  EXPECT_EQ(Lines(Root(), library->files()), Walked(Root()));
  EXPECT_EQ(Lines(Root(), library->files()),
            (std::vector<std::string>{"=.conf", "a-b=a/b.conf", "a-b=a-b.ini", "include-base=include/base.conf",
                                      "link=link", "web-a=web/a.conf", "web-a=web-a.conf"}));

  // Find is case sensitive ("A-B" finds nothing), a directory carries no name ("empty"), and
  // several files with one name come back in walk order.
  struct {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"a-b", {"a/b.conf", "a-b.ini"}},
      {"web-a", {"web/a.conf", "web-a.conf"}},
      {"", {".conf"}},
      {"link", {"link"}},
      {"A-B", {}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const LibraryFile* f : library->Find(c.name)) got.push_back(Rel(Root(), f->path));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Whether by its watches or by stat, the index is reused while nothing
// changed and walked again after any change that alters a walk.
class ProfileIndexModeTest : public ProfileIndexTest, public ::testing::WithParamInterface<bool> {};

// The cases run in order and build on each other: top.ini from the rename is removed by the next
// case, and the root replacement leaves only z/only.conf, which is what the final check expects.
TEST_P(ProfileIndexModeTest, ReusedUntilADirectoryOfTheTreeChanges) {
  const bool watched = GetParam();
  Put("top.conf");
  Put("web/nginx/default.conf");
  Put("web/http.conf");
  fs::create_directories(Root() + "/spare/deep");
  // A null add-watch function leaves the index its own watches; RefuseWatch makes every watch
  // fail, so only stat checks remain.
  ProfileIndex index(Root(), 0ns, watched ? nullptr : RefuseWatch);

  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a file added three levels down", [&] { Put("web/nginx/extra/new.conf"); }},
      {"a file added in an empty directory", [&] { Put("spare/deep/x.conf"); }},
      {"a file removed", [&] { fs::remove(Root() + "/web/http.conf"); }},
      {"a file renamed", [&] { fs::rename(Root() + "/top.conf", Root() + "/top.ini"); }},
      {"a directory renamed", [&] { fs::rename(Root() + "/web/nginx", Root() + "/web/apache"); }},
      {"a file replaced by a directory",
       [&] {
         fs::remove(Root() + "/top.ini");
         Put("top.ini/inner.conf");
       }},
      {"a subtree removed", [&] { fs::remove_all(Root() + "/spare"); }},
      {"the root replaced",
       [&] {
         const std::string other = tmp_.Path("other");
         fs::create_directories(other + "/z");
         tmp_.Write("other/z/only.conf", "");
         // The old root is moved aside before the new directory takes its path, so the index must
         // notice that the path now names another directory.
         fs::rename(Root(), tmp_.Path("old"));
         fs::rename(other, Root());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settle();
    index.Get();  // walks when the last change was too recent to trust
    const auto walks = index.walks();
    EXPECT_EQ(Lines(Root(), index.Get()->files()), Walked(Root()));
    EXPECT_EQ(index.walks(), walks) << "an unchanged tree is not walked";
    EXPECT_EQ(index.watched(), watched);
    c.change();
    EXPECT_EQ(Lines(Root(), index.Get()->files()), Walked(Root()));
    // Exactly one more walk: the change is noticed, and the snapshot checked above is not rebuilt
    // twice.
    EXPECT_EQ(index.walks(), walks + 1);
  }
  EXPECT_EQ(Walked(Root()), std::vector<std::string>{"z-only=z/only.conf"});
}
INSTANTIATE_TEST_SUITE_P(Check, ProfileIndexModeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Watched" : "Stat"; });

// The sequence runs three indexes over one tree: stat mode inside a settling hour, watched mode
// with the same hour, and stat mode with no settling time followed by an explicit Invalidate.
TEST_F(ProfileIndexTest, ChangesTooRecentToTrustAreWalkedAgain) {
  Put("a.conf");
  // A second change within the same clock tick keeps the directory's time
  // stamp; without watches a tree changed within the settling time is walked
  // every time.
  ProfileIndex index(Root(), 1h, RefuseWatch);
  index.Get();
  index.Get();
  // Both Gets fall within the hour, so each one walks.
  EXPECT_EQ(index.walks(), 2u);

  // Watches report every change after them, however soon.
  ProfileIndex watched(Root(), 1h);
  watched.Get();
  watched.Get();
  EXPECT_EQ(watched.walks(), 1u);
  Put("b.conf");
  EXPECT_EQ(watched.Get()->Find("b").size(), 1u);
  Put("c.conf");
  EXPECT_EQ(watched.Get()->Find("c").size(), 1u);
  // One walk at the start plus one for each of the two Puts, each seen right away despite the
  // hour.
  EXPECT_EQ(watched.walks(), 3u);

  ProfileIndex settled(Root(), 0ns, RefuseWatch);
  Settle();
  settled.Get();
  settled.Get();
  EXPECT_EQ(settled.walks(), 1u);
  // Forces the next Get to walk although the stat check would allow reuse.
  settled.Invalidate();
  settled.Get();
  EXPECT_EQ(settled.walks(), 2u);
}

TEST_F(ProfileIndexTest, AWatchRefusedMidWalkFallsBackToStat) {
  Put("a/x.conf");
  Put("b/x.conf");
  Put("c/x.conf");
  // No settling time; the Settle before the first Get lets that snapshot be trusted.
  ProfileIndex index(Root(), 0ns, RefuseWatchOnB);
  Settle();
  index.Get();
  // One refused watch turns the whole index to stat mode, yet the second Get still reuses the
  // snapshot.
  EXPECT_FALSE(index.watched());
  index.Get();
  EXPECT_EQ(index.walks(), 1u);
  for (const char* rel : {"a/y.conf", "b/y.conf", "c/y.conf"}) {
    SCOPED_TRACE(rel);
    Put(rel);
    EXPECT_EQ(Lines(Root(), index.Get()->files()), Walked(Root()));
    // Moves the clock past this change so the next round's Get trusts the stat.
    Settle();
  }
}

// Changes above the root that make its path name another directory.
TEST_F(ProfileIndexTest, TheRootsPathNamingAnotherDirectoryIsSeen) {
  const std::string lib = tmp_.Path("lib");
  const std::string root = lib + "/profiles";
  auto make = [&](const std::string& rel) { tmp_.Write(rel, ""); };
  make("lib/profiles/first.conf");
  ProfileIndex index(root, 0ns);
  EXPECT_EQ(index.Get()->files().size(), 1u);
  EXPECT_TRUE(index.watched());

  struct Case {
    const char* what;
    std::function<void()> change;
    // False where the root's path passes through a symbolic link.
    bool watched;  // the new root can be watched
  } cases[] = {
      {"a parent replaced",
       [&] {
         make("lib2/profiles/second.conf");
         fs::rename(lib, tmp_.Path("lib-old"));
         fs::rename(tmp_.Path("lib2"), lib);
       },
       true},
      {"an empty root replaced by another directory",
       [&] {
         fs::remove_all(root);
         fs::create_directories(root);
         // Gets a snapshot of the empty directory first, so the replacement that follows is a
         // change to an already indexed root.
         EXPECT_EQ(index.Get()->files().size(), 0u);
         make("third/third.conf");
         fs::rename(tmp_.Path("third"), root);
       },
       true},
      {"a parent replaced by a link",
       [&] {
         make("target/profiles/linked.conf");
         fs::rename(lib, tmp_.Path("lib-older"));
         fs::create_directory_symlink(tmp_.Path("target"), lib);
       },
       false},
      {"the link retargeted",
       [&] {
         make("target2/profiles/relinked.conf");
         fs::create_directory_symlink(tmp_.Path("target2"), tmp_.Path("lib-new"));
         // Renaming a new link over the old one retargets it in one step.
         fs::rename(tmp_.Path("lib-new"), lib);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settle();
    index.Get();
    c.change();
    EXPECT_EQ(Lines(root, index.Get()->files()), Walked(root));
    EXPECT_EQ(index.watched(), c.watched);
  }
}

// A file system mounted over a directory of the tree changes no watched
// directory; the index sees it in the mount table. Run in a child with its
// own mount namespace, so nothing outside sees the mount.
TEST_F(ProfileIndexTest, AMountOverADirectoryIsSeen) {
  Put("top.conf");
  Put("spare/hidden.conf");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A private, recursive mount namespace keeps the tmpfs from reaching the parent. Exit code 77
    // means this is unavailable, and the parent skips the test; _exit leaves the parent's atexit
    // handlers and buffers alone.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    ProfileIndex index(Root(), 0ns);
    if (index.Get()->files().size() != 2 || !index.watched()) _exit(1);
    if (mount("tmpfs", (Root() + "/spare").c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
    // The tmpfs hides spare/hidden.conf, so only top.conf may remain. Exit codes 1 and 2 tell
    // which check failed.
    _exit(Lines(Root(), index.Get()->files()) == std::vector<std::string>{"top=top.conf"} ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProfileIndexTest, FailedWalksAreNotKept) {
  // The root is never created, so the first walk fails at its initial stat.
  ProfileIndex index(Root(), 0ns);
  auto library = index.Get();
  ASSERT_FALSE(library->status());
  // rfind at position 0 is a starts-with check against WalkProfileTree's "stat <root>:" prefix.
  EXPECT_EQ(library->status().error().message().rfind("stat " + Root() + ":", 0), 0u)
      << library->status().error().message();
  EXPECT_TRUE(library->files().empty());

  Put("late.conf");
  // The failed snapshot was not kept, so this Get walks again and sees the new file.
  library = index.Get();
  ASSERT_TRUE(library->status());
  EXPECT_EQ(library->Find("late").size(), 1u);
}

TEST_F(ProfileIndexTest, ConcurrentCallersSeeWholeSnapshots) {
  Put("base.conf");
  ProfileIndex index(Root(), 0ns);
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  // Six readers call Get in a loop while the main thread adds files and invalidates every tenth
  // round; each snapshot must contain base once and find every file it lists by that file's name.
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto library = index.Get();
        // Files are only added, so a snapshot always holds base.
        if (library->Find("base").size() != 1) ++bad;
        for (const auto& f : library->files()) {
          if (library->Find(f.name).empty()) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    // Names such as d3-p10 are unique, spread over seven directories.
    Put("d" + std::to_string(i % 7) + "/p" + std::to_string(i) + ".conf");
    if (i % 10 == 0) index.Invalidate();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  Settle();
  // 100 added files plus base.conf; Settle lets this Get trust the final state.
  EXPECT_EQ(index.Get()->files().size(), 101u);
}

TEST_F(ProfileIndexTest, OneIndexPerRoot) {
  // Repeated trailing slashes map to the same index object, and root() keeps the path without
  // them.
  EXPECT_EQ(&IndexOf(Root()), &IndexOf(Root() + "//"));
  EXPECT_NE(&IndexOf(Root()), &IndexOf(tmp_.Path("other")));
  EXPECT_EQ(IndexOf(Root() + "/").root(), Root());
  EXPECT_EQ(&IndexOf(), &IndexOf(kProfilesRoot));
}

}  // namespace
}  // namespace orveld::profile
