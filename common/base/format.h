// Formatting helpers: renders lists and maps the way the daemon's texts show
// them ("[1 2]", "map[8:true]") and cuts client-supplied text that error texts
// quote. Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/base/text.h"

namespace orveld {

namespace detail {
template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace detail

// "[a b c]": elements separated by single blanks.
template <class Range>
std::string ListText(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    detail::AppendValue(out, item);
  }
  out += ']';
  return out;
}

// "map[k1:v1 k2:v2]": entries in key order.
template <class K, class V, class C, class A>
std::string MapText(const std::map<K, V, C, A>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    detail::AppendValue(out, k);
    out += ':';
    detail::AppendValue(out, v);
  }
  out += ']';
  return out;
}

/// Longest client-supplied name or path that an error text quotes whole.
inline constexpr std::size_t kQuoteLimit = 256;

/// A client-supplied name or path as an error text quotes it: OutsideText
/// with kQuoteLimit. Keeps an error about a huge name small enough to reach
/// the client.
inline std::string Clip(std::string_view text) { return OutsideText(text, kQuoteLimit); }

}  // namespace orveld
