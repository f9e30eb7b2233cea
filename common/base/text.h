// Small text helpers every package shares: ASCII letter case, trimming,
// splitting and joining, percent-decoding, and the one routine that makes
// text from outside fit for a record, a call status or a log line.
// Locale-independent pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orveld {

/// The white space of C's isspace in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\r\v\f";

constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

/// true when the texts are equal but for the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);

/// `text` without the leading and trailing characters found in `chars`.
std::string_view Trim(std::string_view text, std::string_view chars = kSpace);

/// The pieces between the separators: "" gives one empty piece, "a,,b" three.
std::vector<std::string> Split(std::string_view text, char sep);

/// The pieces separated by runs of white space (kSpace); none for blank text.
std::vector<std::string_view> Fields(std::string_view text);

/// The first such piece of `text` ("" when none is left), consumed from its
/// front together with the white space before it.
std::string_view NextField(std::string_view& text);

/// The items with `sep` between them.
template <class Range>
std::string Join(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += item;
  }
  return out;
}

/// Replaces each "%XX" (two hex digits, either case) by its byte; a '%' not
/// followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

/// Longest text that a record or a log line carries whole: a name, a path or
/// a reply quoted in it is cut beyond this. It equals the longest line read
/// from a child's output or an analysis pipe, so such a line passes whole.
inline constexpr std::size_t kOutsideTextLimit = 64 * 1024;

/// `text` with every byte that is not part of a well-formed UTF-8 sequence
/// replaced by U+FFFD, as protobuf string fields require.
std::string ValidUtf8(std::string_view text);

/// `text` whole when it has at most `limit` bytes; else its first bytes up to
/// `limit` (never half a UTF-8 character) followed by "... (N bytes)" with
/// the whole size. Bytes are kept as they are.
std::string ClipText(std::string_view text, std::size_t limit = kOutsideTextLimit);

/// Text from outside (a client field, a file name, a peer's reply) as a
/// record or a status carries it: ClipText of its ValidUtf8 form, the size
/// said being that of `text`.
std::string OutsideText(std::string_view text, std::size_t limit = kOutsideTextLimit);

/// Hash for string-keyed unordered maps that are looked up by string_view
/// (with std::equal_to<>), so a lookup builds no key.
struct StringViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace orveld
