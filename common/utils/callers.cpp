#include "common/utils/callers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

namespace orveld::utils {

Result<bool> CallerSocketIsRoot(const TcpEnd& caller, const TcpEnd& served, const SockSource& source) {
  auto entries = source(SockQuery{SockQuery::Kind::kConnections, caller, served});
  if (!entries) return Err(std::move(entries.error()));
  bool found = false;
  for (const SockEntry& e : *entries) {
    // A socket that no open file holds (TIME_WAIT, orphaned) is nobody's.
    if (e.local != caller || e.remote != served || e.inode == 0) continue;
    if (e.state != kTcpEstablished || e.uid != 0) return false;
    found = true;
  }
  return found;
}

namespace {

// The file behind descriptor number `fd`. Asked by the raw system call: the
// number is gRPC's, which may close it and have another file opened under
// it at any moment on its own threads; that is the very thing asked, and
// the kernel answers it atomically.
bool FileOf(int fd, dev_t& dev, ino_t& ino) {
  struct statx stx;
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &stx) != 0) return false;
  dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  ino = stx.stx_ino;
  return true;
}

}  // namespace

std::size_t CallerTable::EndHash::operator()(const TcpEnd& e) const {
  std::size_t h = e.port;
  for (unsigned char b : e.ip) h = h * 131 + b;
  return h;
}

bool CallerTable::Open(const Entry& e) {
  dev_t dev;
  ino_t ino;
  return !e.gone_since && FileOf(e.fd, dev, ino) && dev == e.dev && ino == e.ino;
}

bool CallerTable::Holds(Entry& e, Clock::time_point now) {
  if (Open(e)) return true;
  if (!e.gone_since) e.gone_since = now;
  return now - *e.gone_since < kGrace;
}

std::size_t CallerTable::Limit() const {
  if (limit_ != 0) return limit_;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

bool CallerTable::EndFree(const TcpEnd& caller, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(caller);
  if (it == entries_.end()) return true;
  if (Holds(it->second, now)) return false;
  entries_.erase(it);
  return true;
}

CallerTable::Admission CallerTable::Admit(const TcpEnd& caller, const TcpEnd& served, int fd, bool root,
                                          Clock::time_point now) {
  dev_t dev;
  ino_t ino;
  if (!FileOf(fd, dev, ino)) return Admission::kBadDescriptor;
  std::lock_guard lock(mu_);
  auto it = entries_.find(caller);
  if (it != entries_.end()) {
    if (Holds(it->second, now)) return Admission::kEndHeld;
    entries_.erase(it);
  }
  if (entries_.size() >= Limit()) return Admission::kFull;
  entries_.emplace(caller, Entry{root, served, fd, dev, ino, std::nullopt});
  return Admission::kAdmitted;
}

std::optional<CallerTable::Clock::time_point> CallerTable::Sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Holds(it->second, now) ? std::next(it) : entries_.erase(it);
  }
  if (entries_.empty()) return std::nullopt;
  return now + kSweepPeriod;
}

bool CallerTable::IsRoot(const TcpEnd& caller) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(caller);
  // The descriptor is asked again: once gRPC has let it go, no call of the
  // connection is vouched for, even before a sweep sees it.
  return it != entries_.end() && it->second.root && Open(it->second);
}

std::optional<TcpEnd> CallerTable::ServedEnd(const TcpEnd& caller) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(caller);
  if (it == entries_.end() || !Open(it->second)) return std::nullopt;
  return it->second.served;
}

std::size_t CallerTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CallerTable& HeldCallers() {
  static CallerTable* table = new CallerTable;
  return *table;
}

}  // namespace orveld::utils
