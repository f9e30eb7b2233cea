// Path checks used across the system, and the wait for the local analysis
// service. Stateless; callable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace orveld::utils {

inline constexpr std::uintmax_t kMaxFileSize = 104857600;  // 100 MiB

// true when the path exists (links followed). Fails with the lookup error,
// or with "the size of %s exceeds the maximum value which is %d" (base name)
// for a non-directory larger than kMaxFileSize.
Result<bool> PathExist(const std::string& path);

// Creates the directory and its missing parents with `mode` unless the path
// exists (as anything).
Result<> CreateDir(const std::string& path, mode_t mode);

// Creates the directory and every missing parent with `mode`; success when it
// already is a directory. Errors read "mkdir <path>: <reason>".
Result<> MkdirAll(const std::string& path, mode_t mode);

// Makes a directory of mode 0700 below `parent`, named `prefix` and six
// characters that mkdtemp picks: a place for the files of one call that no
// other account can pre-create, read or swap. Returns its path.
Result<std::string> MakePrivateDir(const std::string& parent, std::string_view prefix);

// Whether `name` is `prefix` and six characters as MakePrivateDir names.
bool IsPrivateDirName(std::string_view name, std::string_view prefix);

// Removes a directory made by MakePrivateDir with every entry in it that is
// not a directory. A file that a late writer creates in it meanwhile goes
// too, and once the directory is gone nothing can be created in it again.
// Failures are ignored.
void RemovePrivateDir(const std::string& dir);

// Removes the directories below `parent` that MakePrivateDir made with
// `prefix` (links and other entries stay); returns the paths removed.
std::vector<std::string> RemovePrivateDirs(const std::string& parent, std::string_view prefix);

// Waits until host:port (the analysis service's) accepts a TCP connection: a
// try every 2 s (the first after 2 s), "waiting for pyservice timeout" after 120 s.
Result<> WaitForPyservice(const std::string& host, const std::string& port);
// Same with the address, period and deadline given (tests).
Result<> WaitForPyserviceAt(const std::string& host, const std::string& port,
                            std::chrono::milliseconds period, std::chrono::milliseconds deadline);

}  // namespace orveld::utils
