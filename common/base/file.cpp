/*
 * Builds errno texts and path errors, writes whole buffers, and reads whole files into a reused
 * string.
 */
#include "common/base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/base/fd.h"
#include "common/base/text.h"

namespace orveld {

std::string ErrnoText(int err, ErrnoCase letter) {
  // strerrordesc_np returns null for a number it does not know, which picks the fallback texts.
  const char* text = strerrordesc_np(err);
  if (letter == ErrnoCase::kCapital) return text != nullptr ? text : fmt::format("Unknown error {}", err);
  if (text == nullptr) return fmt::format("errno {}", err);
  std::string out(text);
  // Only the first letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!out.empty()) out[0] = AsciiLower(out[0]);
  return out;
}

Error PathError(std::string_view op, std::string_view path, int err, ErrnoCase letter) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err, letter)));
}

Result<> WriteAll(int fd, std::string_view data, std::string_view path, ErrnoCase letter) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(PathError("write", path, errno, letter));
    }
    // Ends the loop when the file takes no bytes; without this it would retry forever.
    if (n == 0) return Err("short write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

int ReadFileInto(const std::string& path, std::string& out, std::string_view* failed_step) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (failed_step != nullptr) *failed_step = "open";
    return errno;
  }
  std::size_t used = 0;
  if (out.capacity() < 4096) out.reserve(4096);
  // The string is grown to its full capacity so read can fill it directly. It doubles whenever it
  // is full: 4096, 8192, and so on.
  out.resize(out.capacity());
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      if (failed_step != nullptr) *failed_step = "read";
      return err;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Trims the unused tail that was grown ahead of the read.
  out.resize(used);
  return 0;
}

Result<std::string> ReadFile(const std::string& path, ErrnoCase letter) {
  std::string data;
  std::string_view step;
  if (const int err = ReadFileInto(path, data, &step); err != 0) return Err(PathError(step, path, err, letter));
  return data;
}

// Ignores the unlink result, as the header promises.
RemoveOnExit::~RemoveOnExit() { (void)::unlink(path_.c_str()); }

}  // namespace orveld
