// The text forms of a project's tuning log: times, the escaping of line
// fields and the file names below the tuning directory. Pure functions,
// callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace orveld::tuning {

/// "2024-05-01 13:45:09" in the daemon's local time.
std::string FormatLogTime(std::time_t t);
/// Seconds since the epoch of a FormatLogTime text, the text read as UTC
/// (so the difference of two texts is their wall-clock distance). Exactly
/// that form is accepted.
Result<std::time_t> ParseLogTime(std::string_view text);

/// A field of an iteration line. "|", line ends and the escape character
/// itself are escaped ("\x7c", "\n", "\r", "\\"), so a client's text can
/// neither add fields nor end the line; other text is written unchanged.
std::string EscapeField(std::string_view text);
/// The inverse of EscapeField; an unknown escape stays as it is.
std::string UnescapeField(std::string_view text);

/// One iteration line: the six fields escaped, joined by "|", ended by "\n".
std::string IterationLine(const std::array<std::string_view, 6>& fields);

/// "<dir>/<project>_tuning.log" and "<dir>/<project>-tuning-restore.conf".
/// The project name must be a single path element.
Result<std::string> TuningLogPath(std::string_view dir, std::string_view project);
Result<std::string> RestorePath(std::string_view dir, std::string_view project);

/// The shortest decimal text without exponent that reads back to `value`.
std::string FloatText(double value);

}  // namespace orveld::tuning
