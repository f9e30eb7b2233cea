// Whole-file reading and errno texts, shared by every package from the INI
// reader up. Stateless; callable from any thread.
#pragma once

#include <string>

#include "common/base/error.h"

namespace orveld {

// Text of an errno value in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Whole content of a file; errors read "open PATH: reason" / "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

}  // namespace orveld
