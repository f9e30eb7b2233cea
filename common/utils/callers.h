// The plain-TCP connections the daemon holds, one entry per connection, by
// the caller's end (address and port), which is all gRPC names of a call:
// the verdict the listener made when it accepted the connection, whose share
// of the descriptors it counts toward, and the descriptor that tells when
// gRPC has let the connection go. One thread (the listener's) admits and
// sweeps, and is the only one that writes the table; any thread may read
// verdicts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/base/error.h"
#include "common/utils/locality.h"
#include "common/utils/sockowner.h"

namespace orveld::utils {

/// What one exact lookup of the caller's socket (by its four ends) says.
struct CallerSocket {
  /// Root's call: the socket is found, an open file holds it (inode), it is
  /// established and its uid is 0; false for anything else.
  bool root = false;
  /// The uid of the socket as an open file holds it (inode != 0), whatever
  /// its state; where entries of several accounts match, one that is not
  /// root's. nullopt: no such socket is found.
  std::optional<uid_t> owner;
};

/// Looks up the caller's socket of the connection from `caller` to the
/// daemon's end `served`. A failed lookup is the error.
Result<CallerSocket> JudgeCallerSocket(const TcpEnd& caller, const TcpEnd& served,
                                       const SockSource& source = KernelSockets);

/// Whose share of the descriptors a connection counts toward: an account of
/// this host other than root (its uid), kUnnamedAccount for a caller of this
/// host whose socket cannot be named, nullopt for none (root's, another
/// host's: bounded by descriptors alone).
using Share = std::optional<std::int64_t>;
inline constexpr std::int64_t kUnnamedAccount = -1;

/// The share of a judged caller; `host_caller`: its address is this host's.
Share ShareOf(const CallerSocket& socket, bool host_caller);

class CallerTable {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long an entry whose descriptor is gone still holds its caller end
  /// ("closing": no verdict, no new connection from that end).
  static constexpr Clock::duration kGrace = std::chrono::seconds(1);
  /// How often the entries are checked while there are any.
  static constexpr Clock::duration kSweepPeriod = std::chrono::seconds(1);
  /// How soon after a sweep an admission that finds a bound reached may
  /// sweep again, so that connections let go since count no more.
  static constexpr Clock::duration kEarlySweepGap = std::chrono::milliseconds(100);

  enum class Admission {
    kAdmitted,
    /// Another connection from that caller end is held or closing.
    kEndHeld,
    /// The judging step failed (it keeps its error).
    kCannotJudge,
    /// As many open connections are held as there are descriptors.
    kFull,
    /// The caller's account holds its whole share of the descriptors.
    kShareUsed,
    /// The descriptor cannot be examined (errno says why).
    kBadDescriptor,
  };

  /// What the judging step of an admission yields: the verdict and the
  /// share the connection counts toward; nullopt when it cannot judge.
  struct Judgement {
    bool root = false;
    Share share;
  };
  using Judge = std::function<std::optional<Judgement>()>;

  /// `limit`: the most open connections held at once; 0 follows the
  /// process's soft limit on descriptors (one entry per held connection).
  explicit CallerTable(std::size_t limit = 0) : limit_(limit) {}
  CallerTable(const CallerTable&) = delete;
  CallerTable& operator=(const CallerTable&) = delete;

  /// Whether no entry holds `caller`'s end at `now`; the entry that holds
  /// it is checked once more (it starts closing when its descriptor is gone,
  /// and is dropped once its grace is over). Listener thread only.
  bool EndFree(const TcpEnd& caller, Clock::time_point now);

  /// Decides whether the connection on descriptor `fd` from `caller` to
  /// `served` is admitted, and records it (before gRPC is handed the
  /// descriptor) when it is. `judge` runs only when the caller end is free
  /// (EndFree) and the limit is not reached. Only open connections count
  /// toward the bounds: the limit for all, and for an account other than
  /// root its share. The entry lasts until the descriptor is closed (or
  /// names another file) and the grace after it has passed.
  Admission Admit(const TcpEnd& caller, const TcpEnd& served, int fd, const Judge& judge, Clock::time_point now);

  /// Checks the descriptor of every open entry (without holding the lock
  /// that readers take): an entry whose descriptor is gone starts closing,
  /// one closing longer than the grace is dropped. Returns when the next
  /// sweep is due; nullopt when no entry is left.
  std::optional<Clock::time_point> Sweep(Clock::time_point now);

  /// The verdict for a call from `caller`: true only while the connection
  /// from that end is held (its descriptor still names the socket, not
  /// closing) and was judged root's.
  bool IsRoot(const TcpEnd& caller) const;

  /// The daemon's end of the open (not closing) connection held from
  /// `caller`; nullopt otherwise.
  std::optional<TcpEnd> ServedEnd(const TcpEnd& caller) const;

  /// Entries held, closing ones included.
  std::size_t size() const;
  /// Open connections held.
  std::size_t open() const;
  /// The most open connections an account other than root may hold: a
  /// sixteenth of the limit, at least 16.
  std::size_t ShareLimit() const;

 private:
  struct Entry {
    bool root = false;
    Share share;
    TcpEnd served;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    /// When the descriptor was first seen gone.
    std::optional<Clock::time_point> gone_since;
  };
  struct EndHash {
    std::size_t operator()(const TcpEnd& e) const;
  };

  // Whether `e`'s descriptor still names its socket.
  static bool FileHeld(int fd, dev_t dev, ino_t ino);
  // A copy of the open entry from `caller` whose descriptor still names its
  // socket; the copy is taken under the lock and checked after it.
  std::optional<Entry> OpenEntry(const TcpEnd& caller) const;
  // Marks `e` (open) closing from `now`. Called with mu_ held.
  void StartClosing(const TcpEnd& caller, Entry& e, Clock::time_point now);
  // Whether `share` (when there is one) or the limit is reached.
  bool AtBound(const Share& share) const;
  std::size_t Limit() const;

  const std::size_t limit_;
  mutable std::mutex mu_;
  // Written under mu_ by the listener thread only, which may read them
  // without it.
  std::unordered_map<TcpEnd, Entry, EndHash> entries_;
  std::size_t open_ = 0;
  std::unordered_map<std::int64_t, std::size_t> shares_;
  // The closing entries' ends in the order they started closing.
  std::deque<std::pair<Clock::time_point, TcpEnd>> closing_;
  std::optional<Clock::time_point> last_sweep_;
};

/// The table the daemon's listener fills, for the handlers' locality check:
/// set by the server before it serves (null: none, as with mutual TLS).
void SetDaemonCallers(const CallerTable* table);
const CallerTable* DaemonCallers();

}  // namespace orveld::utils
