#include "common/profile/index.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <utility>

#include "common/base/path_name.h"

namespace orveld::profile {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds Nanos(const struct timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// What changes a walk's answer: a directory's entries, a directory moved,
// removed or made (un)listable. File contents are not part of the index.
constexpr std::uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ATTRIB | IN_DONT_FOLLOW | IN_ONLYDIR;
// An ancestor of the root changes what the root's path names only by being
// moved or removed.
constexpr std::uint32_t kAncestorMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

int AddWatch(int fd, const char* path, std::uint32_t mask) { return inotify_add_watch(fd, path, mask); }

}  // namespace

LibrarySnapshot::LibrarySnapshot(std::vector<LibraryFile> files, Result<> status)
    : files_(std::move(files)), status_(std::move(status)) {
  for (const LibraryFile& f : files_) by_name_[f.name].push_back(&f);
}

std::span<const LibraryFile* const> LibrarySnapshot::Find(std::string_view name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return {};
  return it->second;
}

ProfileIndex::ProfileIndex(std::string root, std::chrono::nanoseconds settle, AddWatchFn add_watch)
    : root_(StripTrailingSlashes(root)), settle_(settle), add_watch_(add_watch ? add_watch : AddWatch) {}

ProfileIndex::DirStamp ProfileIndex::Stamp(const std::string& dir) {
  DirStamp s;
  s.path = dir;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.ctime = st.st_ctim;
    s.mtime = st.st_mtim;
  }
  return s;
}

bool ProfileIndex::Fresh(const State& state) const {
  {
    std::lock_guard lock(mu_);
    if (!state.trusted || state.generation != generation_) return false;
  }
  if (state.watch.valid()) {
    // Anything queued (a change, an overflow, a watch gone) or a failed poll
    // means walk again.
    struct pollfd fds[2] = {{state.watch.get(), POLLIN, 0}, {state.mounts.get(), POLLPRI, 0}};
    return poll(fds, 2, 0) == 0;
  }
  for (const DirStamp& old : state.dirs) {
    const DirStamp now = Stamp(old.path);
    if (now.present != old.present || now.dev != old.dev || now.ino != old.ino || !SameTime(now.ctime, old.ctime) ||
        !SameTime(now.mtime, old.mtime)) {
      return false;
    }
  }
  return true;
}

// Watches the root's ancestors; false when the root's path is not the
// plain absolute path of a directory (relative, through a link, or missing),
// which the ancestors' watches would not cover.
bool ProfileIndex::WatchAncestors(int fd) const {
  if (root_.empty() || root_.front() != '/') return false;
  for (size_t slash = root_.find('/', 1); slash != std::string::npos; slash = root_.find('/', slash + 1)) {
    if (add_watch_(fd, root_.substr(0, slash).c_str(), kAncestorMask) < 0) return false;
  }
  // Resolved after the watches are set, so a link put in later is seen.
  std::unique_ptr<char, decltype(&free)> real(realpath(root_.c_str(), nullptr), &free);
  return real && root_ == real.get();
}

std::shared_ptr<const ProfileIndex::State> ProfileIndex::Walk(std::uint64_t generation) const {
  // File systems stamp changes with the coarse clock; a directory whose
  // change time is not older than the walk's start by `settle` may change
  // again without a new stamp.
  struct timespec start = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &start);
  auto state = std::make_shared<State>();
  state->generation = generation;
  // Everything is watched before it is looked at, so a change made during
  // the walk is reported after it.
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  UniqueFd mounts(open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
  bool watching = watch.valid() && mounts.valid() && WatchAncestors(watch.get());
  std::vector<DirStamp> dirs;
  std::vector<LibraryFile> files;
  Result<> status = WalkProfileTree(
      root_,
      [&](const std::string& dir) {
        if (watching && add_watch_(watch.get(), dir.c_str(), kTreeMask) < 0) watching = false;
        dirs.push_back(Stamp(dir));
      },
      [&](const std::string& path, const std::string& name) -> Result<> {
        files.push_back(LibraryFile{path, name});
        return {};
      });
  bool trusted = status.has_value();
  if (watching) {
    state->watch = std::move(watch);
    state->mounts = std::move(mounts);
  } else {
    for (const DirStamp& d : dirs) {
      if (!d.present || Nanos(d.ctime) + settle_ >= Nanos(start)) trusted = false;
    }
    state->dirs = std::move(dirs);
  }
  if (!trusted) {
    state->watch.reset();
    state->mounts.reset();
  }
  state->trusted = trusted;
  state->library = std::make_shared<const LibrarySnapshot>(std::move(files), std::move(status));
  return state;
}

std::shared_ptr<const LibrarySnapshot> ProfileIndex::Get() {
  std::shared_ptr<const State> seen;
  {
    std::lock_guard lock(mu_);
    seen = state_;
  }
  if (seen && Fresh(*seen)) return seen->library;

  // Callers that find the snapshot stale wait for one walk instead of each
  // making its own.
  std::lock_guard walking(walk_mu_);
  std::shared_ptr<const State> current;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    current = state_;
    generation = generation_;
  }
  if (current && current != seen && Fresh(*current)) return current->library;
  auto next = Walk(generation);
  std::lock_guard lock(mu_);
  ++walks_;
  if (generation == generation_) state_ = next;
  return next->library;
}

void ProfileIndex::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  state_.reset();
}

std::uint64_t ProfileIndex::walks() const {
  std::lock_guard lock(mu_);
  return walks_;
}

bool ProfileIndex::watched() const {
  std::lock_guard lock(mu_);
  return state_ && state_->watch.valid();
}

ProfileIndex& IndexOf(std::string_view root) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ProfileIndex>, std::less<>> indexes;
  const std::string key(StripTrailingSlashes(root));
  std::lock_guard lock(mu);
  auto it = indexes.find(key);
  if (it == indexes.end()) it = indexes.emplace(key, std::make_unique<ProfileIndex>(key)).first;
  return *it->second;
}

}  // namespace orveld::profile
