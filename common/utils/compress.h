// Packs a directory (or a single file) into a gzip-compressed tar archive for
// upload to the engine service. Stateless; callable from any thread, and two
// calls never share an archive.
#pragma once

#include <ctime>
#include <string>

#include "common/base/error.h"

namespace orveld::utils {

/// Archive base name for `dir`: the text after its last "/" (all of it when
/// there is none, empty when it ends with "/"), "-", the four-digit year, the
/// two-digit month twice, ".tar.gz".
std::string CompressFileName(const std::string& dir, const std::tm& local_now);

/// Packs `dir` with every entry named below the packed directory's own name
/// ("data/a.txt", "data/sub/b.txt"; a single file packs as one entry named
/// after it; directories themselves get no entry). The archive, named by
/// CompressFileName, is created with mode 0600 in a fresh private directory
/// below the working directory (below `parent` for the second form), and its
/// absolute path is returned. On failure nothing is left behind. Remove the
/// result with RemoveCompressFile.
Result<std::string> CreateCompressFile(const std::string& dir);
Result<std::string> CreateCompressFileIn(const std::string& dir, const std::string& parent);

/// Removes an archive made by CreateCompressFile and its private directory;
/// failures are ignored.
void RemoveCompressFile(const std::string& archive);

}  // namespace orveld::utils
