#include "common/utils/callers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace orveld::utils {

Result<CallerSocket> JudgeCallerSocket(const TcpEnd& caller, const TcpEnd& served, const SockSource& source) {
  auto entries = source(SockQuery{SockQuery::Kind::kConnections, caller, served});
  if (!entries) return Err(std::move(entries.error()));
  CallerSocket out;
  bool other = false;
  for (const SockEntry& e : *entries) {
    // A socket that no open file holds (TIME_WAIT, orphaned) is nobody's.
    if (e.local != caller || e.remote != served || e.inode == 0) continue;
    if (!out.owner || *out.owner == 0) out.owner = e.uid;
    if (e.state != kTcpEstablished || e.uid != 0) other = true;
  }
  out.root = out.owner && !other;
  return out;
}

Share ShareOf(const CallerSocket& socket, bool host_caller) {
  if (socket.owner) {
    if (*socket.owner == 0) return std::nullopt;
    return static_cast<std::int64_t>(*socket.owner);
  }
  // A socket of this host that the lookup cannot find (bound to a device,
  // closed already) is some account's all the same.
  if (host_caller) return kUnnamedAccount;
  return std::nullopt;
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

std::atomic<const CallerTable*> g_daemon_callers{nullptr};

}  // namespace

std::size_t CallerTable::EndHash::operator()(const TcpEnd& e) const {
  std::size_t h = e.port;
  for (unsigned char b : e.ip) h = h * 131 + b;
  return h;
}

bool CallerTable::FileHeld(int fd, dev_t dev, ino_t ino) {
  dev_t now_dev;
  ino_t now_ino;
  return FileOf(fd, now_dev, now_ino) && now_dev == dev && now_ino == ino;
}

std::size_t CallerTable::Limit() const {
  if (limit_ != 0) return limit_;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t CallerTable::ShareLimit() const { return std::max<std::size_t>(Limit() / 16, 16); }

bool CallerTable::AtBound(const Share& share) const {
  if (open_ >= Limit()) return true;
  if (!share) return false;
  auto it = shares_.find(*share);
  return it != shares_.end() && it->second >= ShareLimit();
}

void CallerTable::StartClosing(const TcpEnd& caller, Entry& e, Clock::time_point now) {
  e.gone_since = now;
  --open_;
  if (e.share) {
    auto it = shares_.find(*e.share);
    if (--it->second == 0) shares_.erase(it);
  }
  closing_.emplace_back(now, caller);
}

bool CallerTable::EndFree(const TcpEnd& caller, Clock::time_point now) {
  auto it = entries_.find(caller);
  if (it == entries_.end()) return true;
  Entry& e = it->second;
  if (!e.gone_since) {
    if (FileHeld(e.fd, e.dev, e.ino)) return false;
    std::lock_guard lock(mu_);
    StartClosing(caller, e, now);
  }
  if (now - *e.gone_since < kGrace) return false;
  std::lock_guard lock(mu_);
  entries_.erase(it);
  return true;
}

CallerTable::Admission CallerTable::Admit(const TcpEnd& caller, const TcpEnd& served, int fd, const Judge& judge,
                                          Clock::time_point now) {
  if (!EndFree(caller, now)) return Admission::kEndHeld;
  dev_t dev;
  ino_t ino;
  if (!FileOf(fd, dev, ino)) return Admission::kBadDescriptor;
  // At a bound, connections let go since the last sweep are first counted
  // out, so that only open ones keep a new one out.
  auto at_bound = [&](const Share& share) {
    if (AtBound(share) && (!last_sweep_ || now - *last_sweep_ >= kEarlySweepGap)) Sweep(now);
    return AtBound(share);
  };
  if (at_bound(std::nullopt)) return Admission::kFull;
  const std::optional<Judgement> verdict = judge();
  if (!verdict) return Admission::kCannotJudge;
  if (at_bound(verdict->share)) return verdict->share ? Admission::kShareUsed : Admission::kFull;
  std::lock_guard lock(mu_);
  entries_.emplace(caller, Entry{verdict->root, verdict->share, served, fd, dev, ino, std::nullopt});
  ++open_;
  if (verdict->share) ++shares_[*verdict->share];
  return Admission::kAdmitted;
}

std::optional<CallerTable::Clock::time_point> CallerTable::Sweep(Clock::time_point now) {
  last_sweep_ = now;
  // The descriptors are asked without the lock: this thread alone writes
  // the map, so it may read it while readers hold the lock.
  std::vector<std::pair<const TcpEnd*, Entry*>> gone;
  for (auto& [caller, e] : entries_) {
    if (!e.gone_since && !FileHeld(e.fd, e.dev, e.ino)) gone.emplace_back(&caller, &e);
  }
  std::lock_guard lock(mu_);
  for (auto [caller, e] : gone) StartClosing(*caller, *e, now);
  while (!closing_.empty() && now - closing_.front().first >= kGrace) {
    // An end may have been taken again since (EndFree dropped its entry).
    auto it = entries_.find(closing_.front().second);
    if (it != entries_.end() && it->second.gone_since == closing_.front().first) entries_.erase(it);
    closing_.pop_front();
  }
  if (entries_.empty()) return std::nullopt;
  return now + kSweepPeriod;
}

std::optional<CallerTable::Entry> CallerTable::OpenEntry(const TcpEnd& caller) const {
  std::optional<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(caller);
    if (it == entries_.end() || it->second.gone_since) return std::nullopt;
    e = it->second;
  }
  // The descriptor is asked again: once gRPC has let it go, no call of the
  // connection is vouched for, even before a sweep sees it.
  if (!FileHeld(e->fd, e->dev, e->ino)) return std::nullopt;
  return e;
}

bool CallerTable::IsRoot(const TcpEnd& caller) const {
  const std::optional<Entry> e = OpenEntry(caller);
  return e && e->root;
}

std::optional<TcpEnd> CallerTable::ServedEnd(const TcpEnd& caller) const {
  const std::optional<Entry> e = OpenEntry(caller);
  if (!e) return std::nullopt;
  return e->served;
}

std::size_t CallerTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t CallerTable::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void SetDaemonCallers(const CallerTable* table) { g_daemon_callers.store(table); }

const CallerTable* DaemonCallers() { return g_daemon_callers.load(); }

}  // namespace orveld::utils
