// Process-wide logging facade. Every record carries a "file" field naming the
// caller's source file and line. One root logger exists, in the executable;
// the plug-in writes through it. Safe to call from any thread; InitLogger runs
// once, on the main thread, before other threads exist.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/error.h"

namespace orveld::ini {
class Document;
}

namespace orveld::log {

// Most severe first; a record is written when its level <= the logger's level.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// Name carried by records: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Level of a name, letter case ignored: panic, fatal, error, warn, warning,
// info, debug, trace.
Result<Level> ParseLevel(std::string_view name);

// Replaces the root logger's level; an unrecognised name changes nothing.
void SetLevel(Level level);
Result<> SetLevel(std::string_view name);

// Current root level.
Level CurrentLevel();

// A format string checked at compile time, plus the location of the call.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// A plain message plus the location of the call.
struct TextAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  TextAt(const S& s, std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}
  std::string_view text;
  std::source_location location;
};

using Fields = std::map<std::string, std::string>;

// Text of a field value: strings as they are, anything else as fmt's "{}".
template <class V>
std::string FieldText(V&& value) {
  if constexpr (std::is_convertible_v<V&&, std::string>) {
    return std::string(std::forward<V>(value));
  } else {
    return fmt::format("{}", value);
  }
}

// Writes one record through the root logger. `fields` excludes "file".
void Write(Level level, std::string_view message, const Fields& fields,
           const std::source_location& location);
[[noreturn]] void WriteFatal(std::string_view message, const Fields& fields,
                             const std::source_location& location);

// Logger with extra fields; cheap to copy, shares the root logger.
class Logger {
 public:
  Logger() = default;
  explicit Logger(Fields fields) : fields_(std::move(fields)) {}

  // A logger with one more field; a field of the same key is replaced.
  Logger With(std::string key, std::string value) const;
  template <class V>
    requires(!std::is_convertible_v<V &&, std::string>)
  Logger With(std::string key, V&& value) const {
    return With(std::move(key), FieldText(std::forward<V>(value)));
  }
  // Parses a level name (case ignored) and sets the root logger's level.
  Result<> SetLevel(std::string_view name) const;

  // Print and line forms take one text, so both write it unchanged.
  void Debug(TextAt m) const { Write(Level::Debug, m.text, fields_, m.location); }
  void Debugln(TextAt m) const { Write(Level::Debug, m.text, fields_, m.location); }
  void Info(TextAt m) const { Write(Level::Info, m.text, fields_, m.location); }
  void Infoln(TextAt m) const { Write(Level::Info, m.text, fields_, m.location); }
  void Warn(TextAt m) const { Write(Level::Warn, m.text, fields_, m.location); }
  void Warnln(TextAt m) const { Write(Level::Warn, m.text, fields_, m.location); }
  void Error(TextAt m) const { Write(Level::Error, m.text, fields_, m.location); }
  void Errorln(TextAt m) const { Write(Level::Error, m.text, fields_, m.location); }
  // The fatal forms write at fatal level (when the level lets it through) and
  // then end the process with status 1.
  [[noreturn]] void Fatal(TextAt m) const { WriteFatal(m.text, fields_, m.location); }
  [[noreturn]] void Fatalln(TextAt m) const { WriteFatal(m.text, fields_, m.location); }

  template <class... A>
  void Debugf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    Write(Level::Debug, fmt::format(f.format, std::forward<A>(a)...), fields_, f.location);
  }
  template <class... A>
  void Infof(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    Write(Level::Info, fmt::format(f.format, std::forward<A>(a)...), fields_, f.location);
  }
  template <class... A>
  void Warnf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    Write(Level::Warn, fmt::format(f.format, std::forward<A>(a)...), fields_, f.location);
  }
  template <class... A>
  void Errorf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    Write(Level::Error, fmt::format(f.format, std::forward<A>(a)...), fields_, f.location);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    WriteFatal(fmt::format(f.format, std::forward<A>(a)...), fields_, f.location);
  }

  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

// Package functions, writing through the base entry (no extra fields).
inline void Debug(TextAt m) { Write(Level::Debug, m.text, {}, m.location); }
inline void Info(TextAt m) { Write(Level::Info, m.text, {}, m.location); }
inline void Warnln(TextAt m) { Write(Level::Warn, m.text, {}, m.location); }
inline void Error(TextAt m) { Write(Level::Error, m.text, {}, m.location); }

template <class... A>
void Debugf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Debug, fmt::format(f.format, std::forward<A>(a)...), {}, f.location);
}
template <class... A>
void Infof(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Info, fmt::format(f.format, std::forward<A>(a)...), {}, f.location);
}
template <class... A>
void Warnf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Warn, fmt::format(f.format, std::forward<A>(a)...), {}, f.location);
}
template <class... A>
void Errorf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  Write(Level::Error, fmt::format(f.format, std::forward<A>(a)...), {}, f.location);
}
template <class... A>
[[noreturn]] void Fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... a) {
  WriteFatal(fmt::format(f.format, std::forward<A>(a)...), {}, f.location);
}

inline Logger WithField(std::string key, std::string value) {
  Fields fields;
  fields.emplace(std::move(key), std::move(value));
  return Logger(std::move(fields));
}
template <class V>
  requires(!std::is_convertible_v<V &&, std::string>)
Logger WithField(std::string key, V&& value) {
  return WithField(std::move(key), FieldText(std::forward<V>(value)));
}

// Reads [log] of the configuration (level, default "info", stored back into
// the document when absent) and applies the output modes ("syslog", "console").
// Fails with the reader's error when the document has no "log" section.
Result<> InitLogger(const std::vector<std::string>& modes, ini::Document& doc);

// Formats one record line (no trailing newline): time, level, msg, then the
// fields sorted by key, values quoted when needed. Exposed for tests.
std::string FormatRecord(std::string_view time, Level level, std::string_view message,
                         const Fields& fields);

// `text` in double quotes, as record values and error texts quote it: a
// backslash before " and \, the C escapes (\n \t \r ...), \xNN for other
// controls and for bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for
// invisible code points.
std::string Quote(std::string_view text);

// RFC 3339 time with seconds and zone offset ("Z" for offset zero) of a
// broken-down local time (tm_gmtoff gives the offset).
std::string FormatTimestamp(const std::tm& local);

// Test hooks: redirect the output (default standard error; the sink gets each
// line without its newline) and the system-log socket path (default
// "/dev/log"). ResetForTesting drops the sink and the hooks, sets the output
// back to standard error and the level to info.
void SetOutputForTesting(std::function<void(std::string_view line)> sink);
void SetSyslogPathForTesting(std::string path);
void ResetForTesting();

}  // namespace orveld::log
