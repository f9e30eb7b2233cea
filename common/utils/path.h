// Path checks used across the system, and the wait for the local analysis
// service. Stateless; callable from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// Waits until host:port (the analysis service's) accepts a TCP connection: a
// try every 2 s (the first after 2 s), "waiting for pyservice timeout" after 120 s.
Result<> WaitForPyservice(const std::string& host, const std::string& port);
// Same with the address, period and deadline given (tests).
Result<> WaitForPyserviceAt(const std::string& host, const std::string& port,
                            std::chrono::milliseconds period, std::chrono::milliseconds deadline);

}  // namespace orveld::utils
