// In-memory index of the profile library: every profile file below a root with
// its profile name, in walk order, kept until a directory of the tree changes.
// Thread-safe: any thread may call every member at once; snapshots are immutable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/base/fd.h"
#include "common/profile/profile.h"

namespace orveld::profile {

/// One profile file of the library.
struct LibraryFile {
  std::string path;
  std::string name;
};

/// The profile files below a root as one walk (WalkProfileFiles) saw them.
class LibrarySnapshot {
 public:
  LibrarySnapshot(std::vector<LibraryFile> files, Result<> status);
  LibrarySnapshot(const LibrarySnapshot&) = delete;
  LibrarySnapshot& operator=(const LibrarySnapshot&) = delete;

  /// Every file in walk order.
  const std::vector<LibraryFile>& files() const { return files_; }
  /// The files that carry `name`, in walk order; empty when none does.
  std::span<const LibraryFile* const> Find(std::string_view name) const;
  /// The walk's error; `files` then holds what the walk saw before it.
  const Result<>& status() const { return status_; }

 private:
  std::vector<LibraryFile> files_;
  std::unordered_map<std::string_view, std::vector<const LibraryFile*>> by_name_;
  Result<> status_;
};

/// Keeps the snapshot of one root. Every directory of the tree is watched
/// with inotify from before it is listed, the root's ancestors for being
/// moved or removed and the mount table for changes; the snapshot is reused
/// while none of them has reported anything (one poll per Get, no stat).
/// When inotify cannot be used (no instance, a watch refused, a root reached
/// through a link) the snapshot is reused while every directory of the tree
/// has the device, inode and change times it had when it was listed; a
/// directory changed within `settle` of that walk is not trusted, since its
/// next change could carry the same time stamp. A failed walk is never reused.
/// Idle, an index holds its snapshot, one inotify descriptor and one
/// descriptor on the mount table.
class ProfileIndex {
 public:
  /// Adds an inotify watch as inotify_add_watch does; replaceable so tests
  /// can refuse watches.
  using AddWatchFn = int (*)(int fd, const char* path, std::uint32_t mask);

  explicit ProfileIndex(std::string root, std::chrono::nanoseconds settle = std::chrono::seconds(1),
                        AddWatchFn add_watch = nullptr);
  ProfileIndex(const ProfileIndex&) = delete;
  ProfileIndex& operator=(const ProfileIndex&) = delete;

  /// The library as it is now.
  std::shared_ptr<const LibrarySnapshot> Get();
  /// Makes the next Get walk the tree again; called after changing it.
  void Invalidate();

  const std::string& root() const { return root_; }
  /// How many walks Get has made.
  std::uint64_t walks() const;
  /// Whether the current snapshot is checked by its watches rather than by
  /// stat; false before the first walk.
  bool watched() const;

 private:
  struct DirStamp {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime = {};
    struct timespec mtime = {};
  };
  // Immutable once published; the descriptors are only polled, never read,
  // so any number of threads may check one state at once.
  struct State {
    std::shared_ptr<const LibrarySnapshot> library;
    UniqueFd watch;   // inotify; readable once anything watched changed
    UniqueFd mounts;  // the mount table; signals once it changed
    std::vector<DirStamp> dirs;  // checked when there are no watches
    std::uint64_t generation = 0;
    bool trusted = false;
  };

  static DirStamp Stamp(const std::string& dir);
  bool Fresh(const State& state) const;
  bool WatchAncestors(int fd) const;
  std::shared_ptr<const State> Walk(std::uint64_t generation) const;

  const std::string root_;
  const std::chrono::nanoseconds settle_;
  const AddWatchFn add_watch_;
  mutable std::mutex mu_;  // guards state_, generation_ and walks_
  std::shared_ptr<const State> state_;
  std::uint64_t generation_ = 0;
  std::uint64_t walks_ = 0;
  std::mutex walk_mu_;  // one walk at a time
};

/// The index of the library below `root` (trailing "/" ignored), made on
/// first use and kept for the life of the process.
ProfileIndex& IndexOf(std::string_view root = kProfilesRoot);

}  // namespace orveld::profile
