#include "common/profile/index.h"

#include <sys/stat.h>
#include <time.h>

#include <map>
#include <utility>

#include "common/utils/path.h"

namespace orveld::profile {
namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds Nanos(const struct timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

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

ProfileIndex::ProfileIndex(std::string root, std::chrono::nanoseconds settle)
    : root_(utils::StripTrailingSlashes(root)), settle_(settle) {}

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
  for (const DirStamp& old : state.dirs) {
    const DirStamp now = Stamp(old.path);
    if (now.present != old.present || now.dev != old.dev || now.ino != old.ino || !SameTime(now.ctime, old.ctime) ||
        !SameTime(now.mtime, old.mtime)) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const ProfileIndex::State> ProfileIndex::Walk(std::uint64_t generation) const {
  // File systems stamp changes with the coarse clock; a directory whose
  // change time is not older than the walk's start by `settle` may change
  // again without a new stamp.
  struct timespec start = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &start);
  auto state = std::make_shared<State>();
  state->generation = generation;
  std::vector<LibraryFile> files;
  Result<> status = WalkProfileTree(
      root_, [&](const std::string& dir) { state->dirs.push_back(Stamp(dir)); },
      [&](const std::string& path, const std::string& name) -> Result<> {
        files.push_back(LibraryFile{path, name});
        return {};
      });
  bool trusted = status.has_value();
  for (const DirStamp& d : state->dirs) {
    if (!d.present || Nanos(d.ctime) + settle_ >= Nanos(start)) trusted = false;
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

ProfileIndex& IndexOf(std::string_view root) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ProfileIndex>, std::less<>> indexes;
  const std::string key = utils::StripTrailingSlashes(root);
  std::lock_guard lock(mu);
  auto it = indexes.find(key);
  if (it == indexes.end()) it = indexes.emplace(key, std::make_unique<ProfileIndex>(key)).first;
  return *it->second;
}

}  // namespace orveld::profile
