// Small file, pipe, interface, disk and number helpers shared across the
// daemon and the plug-in. None keeps state; any thread may call any of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base/error.h"
#include "common/base/fd.h"

namespace orveld::utils {

/// Root of the process file system ("/proc/"), read by the load and system
/// samplers. Set once at start (tests point it elsewhere), read afterwards.
extern std::string ProcDir;

/// Opens `path` with exactly `flags` (close-on-exec added), creating it with
/// `mode` when the flags ask for creation, writes `data` and closes. Fails
/// with "short write" when the file takes fewer bytes than given.
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode, int flags);

/// Makes `dst` hold exactly the bytes of `src` (created with mode 0640 when
/// missing). Refuses to copy a file onto itself, which would truncate it.
Result<> CopyFile(const std::string& dst, const std::string& src);
/// Opens a new file at `path` for writing, created with `mode`; fails when
/// anything already stands at the name, a link included, so that nothing
/// planted there is ever written through.
Result<UniqueFd> CreateNewFile(const std::string& path, mode_t mode);
/// Makes `dst` a new file (mode 0640) that holds exactly the bytes of `src`.
/// What stood at `dst` (an earlier copy, a link, a file of another account)
/// is taken away unread and never written through; fails when something
/// keeps taking the name back, or when `dst` is `src` itself.
Result<> CopyToNewFile(const std::string& dst, const std::string& src);
/// Copies what `src_fd` holds from its offset to its end into `dst_fd`;
/// `dst` and `src` name the two files in error texts.
Result<> CopyBytes(int dst_fd, int src_fd, std::string_view dst, std::string_view src);

/// What the names of the daemon's named pipes start with, so that the sweep
/// after a restart knows them from any other FIFO in the directory.
inline constexpr std::string_view kNamedPipePrefix = "orveld-analysis-";

/// Creates a FIFO of mode 0600 in /run under a name no other call uses (the
/// prefix, then the time in seconds, the process id and a sequence number)
/// and returns its path. The caller removes it when done.
Result<std::string> CreateNamedPipe();
Result<std::string> CreateNamedPipeIn(const std::string& dir);
/// Creates a FIFO of mode 0600 at `path`; fails, removing nothing, when
/// anything already exists there.
Result<> CreateNamedPipeAt(const std::string& path);
/// Whether `name` is one that CreateNamedPipeIn gives its pipes.
bool IsNamedPipeName(std::string_view name);
/// Removes the FIFOs in `dir` that CreateNamedPipeIn named; other entries,
/// links among them, stay. Returns the paths removed.
std::vector<std::string> RemoveNamedPipes(const std::string& dir);

/// Each text once, in the order of first occurrence.
std::vector<std::string> RemoveDuplicateElement(const std::vector<std::string>& items);

/// No error when the interface exists and is up; else "interface %s is not
/// exist" or "interface %s may be down".
Result<> InterfaceByName(const std::string& name);

/// No error when a line of <proc_root>/diskstats names the disk in its
/// device-name column; else "disk %s is not exist".
Result<> DiskByName(const std::string& name, const std::string& proc_root = "/proc");

/// The number after the "=" of a "name=value" text, parsed strictly (no
/// blanks). "evaluation format error" unless the text holds exactly one "=".
Result<double> CalculateBenchMark(std::string_view text);

struct Pair {
  std::string Name;
  double Score = 0;
};

/// Pairs ordered by descending absolute score (parameter importances).
struct SortedPair {
  std::vector<Pair> pairs;

  std::size_t Len() const { return pairs.size(); }
  /// Pair i has the larger absolute score.
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j);
  /// Sorts by Less, keeping equal scores in their present order.
  void Sort();
};

}  // namespace orveld::utils

/// "{Name:a Score:-3}", the record form used in log lines.
template <>
struct fmt::formatter<orveld::utils::Pair> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const orveld::utils::Pair& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{{Name:{} Score:{}}}", p.Name, p.Score);
  }
};
