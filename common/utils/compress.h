// Packs a directory (or a single file) into a gzip-compressed tar archive for
// upload to the engine service. Stateless; callable from any thread, and two
// calls never share an archive.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace orveld::utils {

/// Archive base name for `dir`: the text after its last "/" (all of it when
/// there is none, empty when it ends with "/"), "-", the four-digit year, the
/// two-digit month twice, ".tar.gz".
std::string CompressFileName(const std::string& dir, const std::tm& local_now);

/// Name prefix of the private directories that hold archives.
inline constexpr std::string_view kArchiveDirPrefix = ".orveld-archive-";

/// Most bytes of file content (plus 512 per entry) one archive packs.
inline constexpr std::uint64_t kMaxArchiveInput = 104857600;  // 100 MiB
/// Deepest directory nesting below the packed directory.
inline constexpr int kMaxArchiveDepth = 64;

/// Packs `dir` with every entry named below the packed directory's own name
/// ("data/a.txt", "data/sub/b.txt"; a single file packs as one entry named
/// after it; directories themselves get no entry). `dir` itself may be a
/// link; links inside it are packed as links, never followed, and a FIFO,
/// device or socket anywhere is refused. More than `max_input` bytes, deeper
/// nesting than kMaxArchiveDepth or a NUL in `dir` is refused. The archive,
/// named by CompressFileName, is created with mode 0600 in a fresh private
/// directory below the working directory (below `parent` for the second
/// form), which is never packed into itself, and its absolute path is
/// returned. On failure nothing is left behind. Remove the result with
/// RemoveCompressFile.
Result<std::string> CreateCompressFile(const std::string& dir);
Result<std::string> CreateCompressFileIn(const std::string& dir, const std::string& parent,
                                         std::uint64_t max_input = kMaxArchiveInput);

/// Removes an archive made by CreateCompressFile and its private directory;
/// failures are ignored.
void RemoveCompressFile(const std::string& archive);

}  // namespace orveld::utils
