// Path names as text: trailing slashes, the last element, the directory part,
// joining, and the part below a root. Nothing here touches the file system.
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orveld {

/// `path` without trailing slashes; a path of slashes only stays "/", and ""
/// stays "".
std::string_view StripTrailingSlashes(std::string_view path);

/// The text after the last '/': the whole path when it holds none, "" when it
/// ends with '/'.
std::string_view PathTail(std::string_view path);

/// The last element, trailing slashes ignored: "/" for a path of slashes
/// only, "." for "".
std::string_view BaseName(std::string_view path);

/// Everything before the last element, without its trailing slashes: "/" when
/// that is the root, "." when the path holds no '/'.
std::string_view DirName(std::string_view path);

/// `name` below `dir`, with one '/' between them: `name` alone when `dir` is
/// "", and "/name" when `dir` is the root.
std::string JoinPath(std::string_view dir, std::string_view name);

/// `path` with `root` (trailing slashes ignored) and the '/' after it cut from
/// its front, or "" when nothing is left. It cuts by length: callers pass
/// paths they found below `root`.
std::string_view BelowRoot(std::string_view root, std::string_view path);

}  // namespace orveld
