// Error value and Result type used across the daemon and the plug-in.
// An Error is an immutable message text; its text is part of the interface
// (clients and logs see it verbatim). Safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orveld {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Makes a failed Result from a plain text (never used as a format string).
inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Err(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Makes a failed Result from a compile-time checked format.
template <class... Args>
std::unexpected<Error> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace orveld

template <>
struct fmt::formatter<orveld::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orveld::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
