// Errno texts, the error of a failed call on a path, and whole-file reading,
// shared by every package from the INI reader up. Stateless; callable from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace orveld {

/// How an errno text begins: most error texts quote it in lower case; some
/// keep the C library's capital, which their readers expect.
enum class ErrnoCase {
  kLower,    // "no such file or directory"; "errno N" for an unknown value
  kCapital,  // "No such file or directory"; "Unknown error N"
};

std::string ErrnoText(int err, ErrnoCase letter = ErrnoCase::kLower);

/// "OP PATH: REASON", the error of a failed system call on a path.
Error PathError(std::string_view op, std::string_view path, int err, ErrnoCase letter = ErrnoCase::kLower);

/// Writes all of `data` to `fd`, going on after EINTR. Errors read
/// "write PATH: reason", or "short write" when the file takes no more bytes.
Result<> WriteAll(int fd, std::string_view data, std::string_view path, ErrnoCase letter = ErrnoCase::kLower);

/// Replaces `out` with the file's bytes, reusing its memory. Returns 0, or the
/// errno of the failed step (`out` is then empty); `failed_step` (when given)
/// is set to "open" or "read".
int ReadFileInto(const std::string& path, std::string& out, std::string_view* failed_step = nullptr);

/// Whole content of a file; errors read "open PATH: reason" / "read PATH: reason".
Result<std::string> ReadFile(const std::string& path, ErrnoCase letter = ErrnoCase::kLower);

/// Removes the file `path` when the scope ends; a failed removal is ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

 private:
  std::string path_;
};

}  // namespace orveld
