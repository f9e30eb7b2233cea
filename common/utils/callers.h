// The plain-TCP connections the daemon holds, one entry per connection, by
// the caller's end (address and port), which is all gRPC names of a call:
// the verdict the listener made when it accepted the connection, and the
// descriptor that tells when gRPC has let the connection go. One thread (the
// listener's) admits and sweeps; any thread may read verdicts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/base/error.h"
#include "common/utils/locality.h"
#include "common/utils/sockowner.h"

namespace orveld::utils {

/// Whether the caller's socket of the connection from `caller` to the
/// daemon's end `served` is root's, by one exact lookup of its four ends:
/// true only when the socket is found, an open file holds it (inode), it is
/// established and its uid is 0. Not found, inode 0 or any other state:
/// false. A failed lookup is the error.
Result<bool> CallerSocketIsRoot(const TcpEnd& caller, const TcpEnd& served, const SockSource& source = KernelSockets);

class CallerTable {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long an entry whose descriptor is gone still holds its caller end
  /// ("closing": no verdict, no new connection from that end).
  static constexpr Clock::duration kGrace = std::chrono::seconds(1);
  /// How often the entries are checked while there are any.
  static constexpr Clock::duration kSweepPeriod = std::chrono::seconds(1);

  enum class Admission {
    kAdmitted,
    /// Another connection from that caller end is held or closing.
    kEndHeld,
    /// The table holds as many entries as it may.
    kFull,
    /// The descriptor cannot be examined.
    kBadDescriptor,
  };

  /// `limit`: the most entries held at once; 0 follows the process's soft
  /// limit on descriptors (one entry per held connection).
  explicit CallerTable(std::size_t limit = 0) : limit_(limit) {}
  CallerTable(const CallerTable&) = delete;
  CallerTable& operator=(const CallerTable&) = delete;

  /// Whether a new connection from `caller` may be admitted: no entry holds
  /// that end, after the entry that holds it was checked once more (so a
  /// client that reconnects from the end of a connection already let go is
  /// not refused for it longer than the grace).
  bool EndFree(const TcpEnd& caller, Clock::time_point now);

  /// Records the connection on descriptor `fd` from `caller` to `served`,
  /// with its verdict, before gRPC is handed the descriptor. The entry lasts
  /// until that descriptor is closed (or names another file) and the grace
  /// after it has passed.
  Admission Admit(const TcpEnd& caller, const TcpEnd& served, int fd, bool root, Clock::time_point now);

  /// Checks every entry's descriptor: an entry whose descriptor is gone
  /// starts closing, one closing longer than the grace is dropped. Returns
  /// when the next sweep is due; nullopt when no entry is left.
  std::optional<Clock::time_point> Sweep(Clock::time_point now);

  /// The verdict for a call from `caller`: true only while the connection
  /// from that end is held (its descriptor still names the socket, not
  /// closing) and was judged root's.
  bool IsRoot(const TcpEnd& caller) const;

  /// The daemon's end of the connection held from `caller`; nullopt when
  /// none is held.
  std::optional<TcpEnd> ServedEnd(const TcpEnd& caller) const;

  std::size_t size() const;

 private:
  struct Entry {
    bool root = false;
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

  // Whether the descriptor of `e` still names its socket and was never
  // seen gone.
  static bool Open(const Entry& e);
  // Whether `e` still holds its caller end at `now`; marks it closing when
  // its descriptor is gone. Called with mu_ held.
  static bool Holds(Entry& e, Clock::time_point now);
  std::size_t Limit() const;

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<TcpEnd, Entry, EndHash> entries_;
};

/// The daemon's table: the listener fills it, the locality check reads it.
CallerTable& HeldCallers();

}  // namespace orveld::utils
