// Reading numbers from text: the one rule every reader of a number shares.
//
// The whole text must be the number; nothing may stand before or after it,
// white space included (callers trim where their format allows blanks).
// Signed integers and floating-point numbers take one optional leading '+'
// or '-'; unsigned integers take digits only. Floating-point text is what
// std::from_chars takes in general form ("1.5", "2e3", "inf", "nan").
// Pure functions, callable from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/base/error.h"

namespace orveld {

enum class NumberFault { kNone, kSyntax, kRange };

/// Converts the whole of `text` into `out` (decimal unless `base` says
/// otherwise; integers only). `out` is unchanged unless kNone is returned.
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
NumberFault ScanNumber(std::string_view text, T& out, int base = 10) {
  std::string_view body = text;
  if (body.starts_with('+')) {
    if constexpr (std::is_unsigned_v<T>) return NumberFault::kSyntax;
    body.remove_prefix(1);
    if (body.starts_with('+') || body.starts_with('-')) return NumberFault::kSyntax;
  }
  if (body.empty()) return NumberFault::kSyntax;
  T value{};
  const char* last = body.data() + body.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(body.data(), last, value);
  } else {
    r = std::from_chars(body.data(), last, value, base);
  }
  if (r.ptr != last) return NumberFault::kSyntax;
  if (r.ec == std::errc::result_out_of_range) return NumberFault::kRange;
  if (r.ec != std::errc()) return NumberFault::kSyntax;
  out = value;
  return NumberFault::kNone;
}

/// The number `text` holds, or nullopt for a text that is not one of type T.
template <class T>
std::optional<T> ToNumber(std::string_view text, int base = 10) {
  T value{};
  if (ScanNumber(text, value, base) != NumberFault::kNone) return std::nullopt;
  return value;
}

/// true when `text` is a number of type T, which is then stored in `out`;
/// `out` is unchanged otherwise.
template <class T>
bool ToNumber(std::string_view text, T& out, int base = 10) {
  return ScanNumber(text, out, base) == NumberFault::kNone;
}

/// The number `text` holds; otherwise the error "parsing "<text>": invalid
/// syntax" or "parsing "<text>": value out of range".
template <class T>
Result<T> ParseNumber(std::string_view text, int base = 10) {
  T value{};
  switch (ScanNumber(text, value, base)) {
    case NumberFault::kNone:
      return value;
    case NumberFault::kRange:
      return Errf("parsing \"{}\": value out of range", text);
    case NumberFault::kSyntax:
      break;
  }
  return Errf("parsing \"{}\": invalid syntax", text);
}

}  // namespace orveld
