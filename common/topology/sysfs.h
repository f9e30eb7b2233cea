// Small whole-file reads of sysfs and procfs texts into a caller's buffer, so
// that repeated reads reuse its memory. Stateless; any thread may call them.
#pragma once

#include <string>

#include "common/base/error.h"

namespace orveld::topology {

/// Replaces `out` with the file's bytes. Returns 0 or the errno of the
/// failed open or read.
int ReadFileInto(const std::string& path, std::string& out);

/// "open <path>: <reason>" for an errno returned by ReadFileInto.
std::string ReadErrorText(const std::string& path, int err);

}  // namespace orveld::topology
